// Installs a downloaded package into the game folder by its own rules,
// placed as the server's builder placed them in the block. All or nothing:
// every file is written under a temporary name in its own folder, and only
// when all of them match the block are they renamed into place.
#pragma once
#include "base/nstr.h"

class gamedir;
class syncpackage;

// Writes the package's stale listed files and all its extracted files from
// the archive at path; sets p.written and p.extracted. False, with why, when nothing was
// installed: the archive cannot be read, does not match the block, or would
// write outside the game folder.
bool installpackage(gamedir& dir, const char* path, syncpackage& p, NSTR& why);
