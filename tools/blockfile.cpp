// Tells the kind of a file by trying each layout in full, store first. When
// none fits, the error named is that of the first kind whose start matched
// (a store's first chunk, a block's version 1, a cache record's fixed
// fields in a file named like a cache file); else the file is of no kind.
#include "tools/blockfile.h"
#include <cstdio>
#include "base/narray.h"
#include "base/nstream.h"
#include "infoblock/blockunpack.h"
#include "infoblock/chunkcollect.h"

const char* kindname(int kind)
{
    switch (kind) {
    case blockfile::store: return "store file";
    case blockfile::block: return "fetched block";
    case blockfile::cache: return "package cache file";
    }
    return "file";
}

static uint32_t le32at(const unsigned char* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool blockfile::refuse(const char* what, const NSTR& why)
{
    error = NSTR(what) + ": " + why;
    return false;
}

// A store begins with id, a count of at most 65536 chunks and, unless the
// count is 0, a first chunk of 7 to 262 bytes whose index is 0.
bool blockfile::storesigned(const unsigned char* d, uint32_t n) const
{
    if (n < 12) return false;
    int32_t count = static_cast<int32_t>(le32at(d + 8));
    if (count < 0 || count > 65536) return false;
    if (count == 0) return n == 12;
    if (n < 18) return false;
    uint32_t first = le32at(d + 12);
    return first >= 7 && first <= 262 && d[16] == 0 && d[17] == 0;
}

bool blockfile::parsestore(const unsigned char* d, uint32_t n)
{
    blockid = le32at(d) | (static_cast<uint64_t>(le32at(d + 4)) << 32);
    chunks = static_cast<int32_t>(le32at(d + 8));
    if (chunks == 0) return refuse("store file", "it holds no chunks, so no block");
    chunkcollect got(chunks, 0, 0);
    uint32_t pos = 12;
    char msg[128];
    for (int i = 0; i < chunks; i++) {
        if (n - pos < 4) {
            snprintf(msg, sizeof msg, "truncated: chunk %d of %d is missing", i, chunks);
            return refuse("store file", msg);
        }
        uint32_t size = le32at(d + pos);
        pos += 4;
        if (size < 7 || size > 262) {
            snprintf(msg, sizeof msg, "chunk %d has the impossible size %u", i, size);
            return refuse("store file", msg);
        }
        if (n - pos < size) {
            snprintf(msg, sizeof msg, "truncated: chunk %d of %d needs %u bytes, %u are left", i, chunks, size,
                     n - pos);
            return refuse("store file", msg);
        }
        int index;
        if (!chunkcollect::intact(d + pos, static_cast<int>(size), chunks, index) || index != i) {
            snprintf(msg, sizeof msg, "chunk %d is damaged (index %d, CRC-32 or size wrong)", i, index);
            return refuse("store file", msg);
        }
        got.take(d + pos, static_cast<int>(size), 0);
        pos += size;
    }
    if (pos != n) {
        snprintf(msg, sizeof msg, "%u bytes follow the last chunk", n - pos);
        return refuse("store file", msg);
    }
    nmemfile joined(4096);
    got.join(joined);
    compressed = joined.getsize();
    nmemfile plain(4096);
    NSTR why;
    if (!unpackblock(joined.getbuf(), joined.getsize(), plain, why)) return refuse("store file", why);
    if (!parseblock(plain.getbuf(), plain.getsize())) {
        NSTR inner = error;
        return refuse("store file", inner);
    }
    return true;
}

bool blockfile::parseblock(const unsigned char* d, uint32_t n)
{
    blocksize = n;
    layoutreader r(d, n);
    if (r.block(blk)) return true;
    return refuse("block", r.error);
}

bool blockfile::parsecache(const unsigned char* d, uint32_t n, bool& looks)
{
    looks = false;
    if (n < 4) return false;
    checksum = le32at(d);
    layoutreader head(d + 4, n - 4);
    layoutpackage probe;
    uint32_t v;
    looks = head.text(probe.url) && head.u32(v) && head.text(probe.name) && head.text(probe.infourl) &&
              head.text(probe.reserved1) && head.text(probe.reserved2) && head.u32(v);
    layoutreader r(d + 4, n - 4);
    if (r.onepackage(pkg)) return true;
    return refuse("package cache file", r.error);
}

bool blockfile::parse(const unsigned char* d, uint32_t n, bool cachename)
{
    filesize = n;
    NSTR first;
    if (storesigned(d, n)) {
        kind = store;
        if (parsestore(d, n)) return true;
        first = error;
    }
    bool isblock = n >= 4 && le32at(d) == 1;
    if (isblock) {
        blk.packages.count(0);
        kind = block;
        if (parseblock(d, n)) {
            error = NSTR();
            return true;
        }
        if (first.length() == 0) first = error;
    }
    bool cachelike;
    kind = cache;
    if (parsecache(d, n, cachelike)) {
        error = NSTR();
        return true;
    }
    if (first.length() == 0 && cachelike && cachename) first = error;
    kind = none;
    error = first.length() == 0 ? NSTR("not a store file, a fetched block or a package cache file") : first;
    return false;
}

bool blockfile::load(const char* path)
{
    FILE* f = fopen(path, "rb");
    if (!f) {
        error = "cannot open the file";
        return false;
    }
    nmemfile bytes(65536);
    unsigned char piece[65536];
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, f)) > 0) {
        if (bytes.getsize() + n > (256u << 20)) {
            fclose(f);
            error = "the file is larger than 256 MiB, not a file of the three kinds";
            return false;
        }
        bytes.write(piece, static_cast<long>(n));
    }
    bool bad = ferror(f);
    fclose(f);
    if (bad) {
        error = "cannot read the file";
        return false;
    }
    NSTR p = path;
    int len = p.length();
    static const char tail[] = "-package.tmp";
    const int tl = sizeof tail - 1;
    bool cachename = len >= tl && NSTR::ncmpcard(static_cast<const char*>(p) + len - tl, tail);
    return parse(bytes.getbuf(), bytes.getsize(), cachename);
}
