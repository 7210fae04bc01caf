// How the settings differ from the stored block that a start without
// -renew goes on serving. The start-up warning and the configuration check
// both take their differences from here, so they never disagree.
#pragma once
#include "base/narray.h"
#include "base/nstr.h"
#include "infoblock/chunk.h"

enum { pkgadded, pkgremoved, urlchanged, priochanged, textchanged };

// One difference: its kind, and the package's archive name or the settings
// key of the header text.
struct driftitem {
    int kind = pkgadded;
    NSTR name;
};

// Compares the settings globals with the block the chunks carry: the header
// texts from servername to deactivate, and the packages, matched by archive
// name since that is what names their cache files. Settings order first,
// then the stored packages the settings lack. False when the chunks do not
// unpack to a readable block.
bool settingsdrift(const chunklist& chunks, narray<driftitem>& out);

// A short phrase for one difference: "added a.zip", "new URL for b.zip".
NSTR driftphrase(const driftitem& d);

// The phrases joined by ", ", the first few only, then how many more.
NSTR driftsummary(const narray<driftitem>& items);
