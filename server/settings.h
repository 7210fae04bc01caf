// The settings file "quillsync.ini": read once at start-up into the
// process-wide globals and the service object. It is never written.
#pragma once
#include <cstdint>
#include <cstdio>
#include "base/nstr.h"

// The keys the reader knows, in the order a line's first word is compared
// with them, without regard to case; a line with any other key is ignored.
enum {
    keypassword, keyport, keyservername, keyserverinfo, keyserveradmin, keyteamspeak, keycomserver,
    keypackage, keyannounce, keysenddelay, keystats, keydeactivate, keycount
};
extern const char* const settingkeys[keycount];
// The value words each key uses; later words on its line are ignored.
extern const int settingvalues[keycount];

// A senddelay line of this many ms or less is ignored, so the delay in force
// (200 ms unless an earlier line changed it) stays.
const int ignoreddelay = 10;

// Index of a key in settingkeys, or -1 when the reader ignores it.
int settingkey(const char* word);

// Applies every line of "quillsync.ini" in the working directory; false,
// with nothing changed, when the file cannot be opened.
bool readsettings();

// Applies every line of an open settings file.
void applysettings(FILE* file);

// Reads one line into `line` (emptied first). A newline ends the line and is
// dropped; the end of the file or a 0 byte also ends it. False only when no
// byte was stored and no newline was met.
bool readline(FILE* file, NSTR& line);

