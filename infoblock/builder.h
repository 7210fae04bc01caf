// The interactive builder of the addon info block: asks about every
// package, downloads and indexes it or reuses its cache file, then
// compresses the block and hands it to the store.
#pragma once
#include <cstdint>
#include "base/narray.h"
#include "base/nstr.h"
#include "infoblock/chunk.h"
#include "infoblock/layout.h"

// Who answers the questions: the console, or yesAll or nOall given in
// advance for a build without anyone watching.
enum { askconsole, answeryes, answerno };

// Index of an earlier package whose archive name (filenamefromurl) is the
// same as that of urls[i], or -1. Such packages would share one local file
// and one cache file, so a build refuses them.
int sharesarchive(const narray<NSTR>& urls, int i);

// Builds the block from the header texts and the packages (urls[i] has the
// priority prios[i]), fills chunks (an empty list) and id, and writes the
// store file. The package checksums are folded into seed's high half by XOR
// and its low half becomes the tick; id is then seed. Gives false when two
// packages share an archive name, or a package could not be fetched or
// read; the reason has been printed.
bool buildchunk(const char* const texts[headertexts], const narray<NSTR>& urls, const narray<int>& prios,
                uint64_t& seed, chunklist& chunks, uint64_t& id, int answers = askconsole);
