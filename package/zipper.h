// One package while the addon info block is built: its archive, control
// block, installation rules and file tree; plus the text and path helpers
// the package and settings readers share.
#pragma once
#include <climits>
#include <cstdint>
#include "base/autoptr.h"
#include "base/narray.h"
#include "base/nstr.h"
#include "package/fentry.h"

class zipper {
public:
    // One installation rule; pattern and target hold backslashes only, have
    // passed safepath and are at most maxtext bytes long; a target puts its
    // files under at most a_fentry::maxdepth folders.
    struct autoline {
        enum { install = 0, installpath = 1, extract = 2, extractpath = 3, ignore = 4 };
        // Bytes in a pattern or target. Real ones are a few dozen; a pattern
        // is matched against every member's name, which costs about the two
        // lengths added, or up to 64 times the name's when a '?' lies
        // between two stars.
        static constexpr int maxtext = 4096;
        int32_t kind = 0;
        NSTR pattern;
        NSTR target;   // INSTALL and EXTRACT only
    };

    autoptr<a_fentry> root;
    bool blockfound = false;
    uint32_t filesize = 0;        // archive file size, 0 if it cannot be opened
    NSTR url;                     // set by the builder after construction
    int32_t prio = 0;
    NSTR name;
    NSTR infourl;
    NSTR reserved1;
    NSTR reserved2;
    bool crcerror = false;
    uint32_t crcxor = 0;          // XOR of the recorded CRC-32 of every file member
    narray<autoptr<autoline> > lines;
    void* archive = nullptr;      // unzFile, open from readqsblock until destruction
    NSTR path;
    uint64_t archivesize = 0;     // archive file size at construction, not cut to 32 bits
    int workers = 0;              // threads that verify members; 0: verifyworkers()

    zipper(const char* path, int prio);
    virtual ~zipper();
    zipper(const zipper&) = delete;
    zipper& operator=(const zipper&) = delete;

    bool readqsblock();
    bool buildentrytree();
    // Where the rules place a member of this name (backslashes only), as
    // buildentrytree places it: the first rule that matches decides, flags
    // gets the extract bit of an EXTRACT rule. Empty when no rule takes it.
    NSTR place(const NSTR& name, uint16_t& flags);

    // Text and path helpers; all stop at the first NUL of their text.
    // cutline gives the line that starts at byte `at` of text, its '\n'
    // included, and moves `at` to the next line; after the last line, `at`
    // is text's length. Reading every line costs the text's length once.
    static NSTR cutline(const NSTR& text, int& at);
    // The words of a line, at most `most` of them: the rest of the line is
    // left unsplit.
    static void separate(const NSTR& line, narray<NSTR>& words, int most = INT_MAX);
    static void splitpath(const NSTR& path, narray<NSTR>& parts);
    static NSTR fixslash(NSTR path);
    static NSTR getnamefrompath(const NSTR& path);
    // Folders a file placed at path lies under: the names before the last,
    // or all of them when path ends in a slash or backslash (it then names
    // the folder the file goes in). Empty names do not count.
    static int depth(const NSTR& path);
    static bool safepath(NSTR path);
};
