// Copies a package from its URL or local path to a file in the working
// directory, with a progress line on the console, and names that file after
// the last part of the URL.
#pragma once
#include <cstdint>
#include "base/nstr.h"

// The part of url after its last slash or backslash (all of it if it has
// neither); empty when the URL ends in a separator.
NSTR filenamefromurl(const NSTR& url);

// False for an archive name the server must not write: empty, "." or "..",
// or one of its own files ("quillsync.ini", "addoninfoblock.udp",
// "quillsync.lock", a name ending in "-package.tmp"), compared without
// regard to case.
bool safearchivename(const char* name);

// True when both paths exist and name the very same file. A package given
// as a local path that is already its own download target is left in place
// by download; its caller must then not delete it after indexing either.
bool samefile(const char* a, const char* b);

// The progress of one copy, "Received: N kb". On a terminal the line is
// redrawn in place ("\r") at most once a second; elsewhere (a log, a pipe)
// it is a whole line at most every 5 s, and when there was one, the total
// follows once more as the last. Times are ticks in ms, passed in.
class copyprogress {
public:
    copyprogress(bool tty, uint32_t start) : tty(tty), last(start) {}
    void update(unsigned long long received, uint32_t now);
    void finish(unsigned long long received);

private:
    bool tty;
    uint32_t last;                 // tick of the last report, or of the start
    long long shownkb = -1;        // in the last whole line; -1 before the first
};

// Copies url to file, creating or replacing it, and prints its messages.
// True when the whole source has been copied, or when url already is file
// (samefile), which is then left untouched. False, after its message, when
// the last part of file is not a safe archive name or the source cannot be
// opened ("Error: Bad URL"; no local file is made), when file cannot be
// created, or when the transfer or the writing fails part way (the partial
// file is removed). Each "Error: Bad URL" and "Error: Downloading file" is
// followed by a line indented by two blanks that says why.
bool download(const char* url, const char* file);
