// Decoder of the addon info block layout: integers are 32-bit little-endian,
// texts run to a zero byte, a file list ends with an empty text, a text
// ending in a backslash opens a folder whose own list follows.
#include "infoblock/layoutread.h"
#include <cstdio>
#include <cstring>
#include "base/le.h"
#include "package/fentry.h"

bool layoutreader::fail(const char* why)
{
    if (error.length() > 0) return false;
    char msg[96];
    snprintf(msg, sizeof msg, "%s (at byte %u)", why, pos);
    error = msg;
    return false;
}

bool layoutreader::ended(const char* what)
{
    if (error.length() > 0) return false;
    char msg[64];
    snprintf(msg, sizeof msg, "ends early, inside %s", what);
    truncated = true;
    return fail(msg);
}

bool layoutreader::u32(uint32_t& v)
{
    if (failed()) return false;
    if (size - pos < 4) return ended("a number");
    v = getle32(data + pos);
    pos += 4;
    return true;
}

bool layoutreader::text(NSTR& t)
{
    if (failed()) return false;
    if (pos >= size) return ended("a text");
    const void* nul = memchr(data + pos, 0, size - pos);
    if (!nul) return ended("a text");
    t = reinterpret_cast<const char*>(data + pos);
    pos = static_cast<uint32_t>(static_cast<const unsigned char*>(nul) - data) + 1;
    return true;
}

bool layoutreader::entrylist(narray<autoptr<layoutentry> >& list, int depth, int& files)
{
    if (depth > a_fentry::maxdepth) return fail("folders nested too deep");
    for (;;) {
        autoptr<layoutentry> e(new layoutentry);
        if (!text(e->name)) return false;
        if (e->name.length() == 0) return true;
        if (e->isdir()) {
            if (!entrylist(e->sub, depth + 1, files)) return false;
        } else {
            if (!u32(e->size) || !u32(e->crc)) return false;
            files++;
        }
        list[list.count()] = e;
    }
}

bool layoutreader::package(layoutpackage& p)
{
    uint32_t prio = 0;
    bool ok = text(p.url) && u32(p.archivesize) && text(p.name) && text(p.infourl) &&
              text(p.reserved1) && text(p.reserved2) && u32(prio);
    p.prio = static_cast<int32_t>(prio);
    return ok && entrylist(p.files, 0, p.filecount);
}

bool layoutreader::block(layoutblock& b)
{
    uint32_t v = 0;
    if (!u32(v)) return false;
    b.version = static_cast<int32_t>(v);
    if (b.version != 1) return fail("format version is not 1");
    for (int i = 0; i < layoutblock::textcount; i++)
        if (!text(b.texts[i])) return false;
    if (!u32(v)) return false;
    b.declared = static_cast<int32_t>(v);
    if (b.declared < 0) return fail("package count is negative");
    // No room is reserved from the count: a false count runs into the end.
    for (int i = 0; i < b.declared; i++) {
        autoptr<layoutpackage> p(new layoutpackage);
        if (!package(*p)) return false;
        b.packages[i] = p;
    }
    if (!atend()) return fail("has bytes after the last package");
    return true;
}

bool layoutreader::onepackage(layoutpackage& p)
{
    if (!package(p)) return false;
    if (!atend()) return fail("has bytes after the package record");
    return true;
}
