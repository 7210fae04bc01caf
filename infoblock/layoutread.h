// Reads the uncompressed addon info block back into a small tree: the header
// texts, then per package its record and file list. Used by the client tool
// to show a block; every read is checked against the end of the bytes, so
// a cut or damaged block is refused instead of read past its end.
#pragma once
#include <cstdint>
#include "base/autoptr.h"
#include "base/narray.h"
#include "base/nstr.h"
#include "infoblock/layout.h"
#include "package/fentry.h"

// One record of a file list: a directory (its name ends in a backslash and
// its own list is in sub) or a listed file (size and CRC-32).
class layoutentry {
public:
    NSTR name;
    uint32_t size = 0;
    uint32_t crc = 0;
    narray<autoptr<layoutentry> > sub;
    bool isdir() const { return name.lastchar() == '\\'; }
};

class layoutpackage {
public:
    NSTR url;
    uint32_t archivesize = 0;
    NSTR name;
    NSTR infourl;
    NSTR reserved1;
    NSTR reserved2;
    int32_t prio = 0;
    narray<autoptr<layoutentry> > files;
    int filecount = 0;   // listed files in the whole tree
};

class layoutblock {
public:
    enum { servername, serverinfo, serveradmin, voiceserver, deactivate, reserved6, textcount = headertexts };
    int32_t version = 0;
    NSTR texts[textcount];   // server name .. deactivation list, then five reserved texts
    int32_t declared = 0;    // the package count as written
    narray<autoptr<layoutpackage> > packages;
};

// A cursor over bytes that never reads past their end. The first failure
// sets `error` (what was wrong) and leaves `pos` where it was found; every
// later read then fails too.
class layoutreader {
public:
    // Folders nest at most as deep as in a package's tree.
    static const int maxdepth = a_fentry::maxdepth;

    const unsigned char* data;
    uint32_t size;
    uint32_t pos = 0;
    NSTR error;
    bool truncated = false;   // the failure was the end of the bytes

    layoutreader(const void* data, uint32_t size) : data(static_cast<const unsigned char*>(data)), size(size) {}

    bool failed() const { return error.length() > 0; }
    bool atend() const { return pos == size; }
    bool u32(uint32_t& v);
    bool text(NSTR& t);
    bool entrylist(narray<autoptr<layoutentry> >& list, int depth, int& files);
    bool package(layoutpackage& p);
    // The whole of the bytes must be one block, nothing after it.
    bool block(layoutblock& b);
    // A package record that ends exactly at the end of the bytes.
    bool onepackage(layoutpackage& p);

private:
    bool fail(const char* why);
    bool ended(const char* what);
};
