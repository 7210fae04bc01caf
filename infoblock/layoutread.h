// Reads the uncompressed addon info block record by record and keeps none of
// them: a walk checks a block or one package record, and can tell a visitor
// of each record on the way. Every read is checked against the end of the
// bytes, so a cut or damaged block is refused instead of read past its end.
#pragma once
#include <cstdint>
#include "base/nstr.h"
#include "infoblock/layout.h"

// The fixed fields of a package record. Texts point into the bytes read.
class layoutpackage {
public:
    const char* url = "";
    uint32_t archivesize = 0;
    const char* name = "";
    const char* infourl = "";
    const char* reserved1 = "";
    const char* reserved2 = "";
    int32_t prio = 0;
    int filecount = 0;   // listed files in the whole tree
};

// The head of a block. Texts point into the bytes read.
class layoutblock {
public:
    enum { servername, serverinfo, serveradmin, voiceserver, deactivate, reserved6, textcount = headertexts };
    int32_t version = 0;
    const char* texts[textcount];   // server name .. deactivation list, then five reserved texts
    int32_t declared = 0;           // the package count as written

    layoutblock()
    {
        for (const char*& t : texts) t = "";
    }
};

// What a walk tells of each package record, in block order. depth counts
// the folders around a record: 0 in the package's own list.
class layoutvisitor {
public:
    virtual ~layoutvisitor() {}
    // The fixed fields, the file count included, before the file list.
    virtual void package(const layoutpackage& p) = 0;
    // A folder; its own list follows, up to the matching folderend.
    virtual void folder(const char* name, int depth) = 0;
    virtual void folderend(int depth) = 0;
    virtual void file(const char* name, uint32_t size, uint32_t crc, int depth) = 0;
    virtual void packageend() = 0;
};

// A cursor over bytes that never reads past their end. The first failure
// sets `error` (what was wrong) and leaves `pos` where it was found; every
// later read then fails too.
class layoutreader {
public:
    const unsigned char* data;
    uint32_t size;
    uint32_t pos = 0;
    NSTR error;
    bool truncated = false;   // the failure was the end of the bytes
    // Told of a package record once the whole record has been read, yet a
    // later record may still fail: a walk that must show all or nothing
    // visits bytes that a walk without a visitor found good.
    layoutvisitor* visitor;

    layoutreader(const void* data, uint32_t size, layoutvisitor* visitor = nullptr)
        : data(static_cast<const unsigned char*>(data)), size(size), visitor(visitor)
    {
    }

    bool failed() const { return error.length() > 0; }
    bool atend() const { return pos == size; }
    bool u32(uint32_t& v);
    // A text up to its zero byte, which t then points at the start of.
    bool text(const char*& t);
    bool package(layoutpackage& p);
    // The whole of the bytes must be one block, nothing after it.
    bool block(layoutblock& b);
    // A package record that ends exactly at the end of the bytes.
    bool onepackage(layoutpackage& p);

private:
    bool entrylist(int depth, int& files, layoutvisitor* v);
    bool fail(const char* why);
    bool ended(const char* what);
};
