// Tells the kind of a file by trying each layout in full, store first. When
// none fits, the error named is that of the first kind whose start matched
// (a store's first chunk, a block's version 1, a cache record's fixed
// fields in a file named like a cache file); else the file is of no kind.
#include "tools/blockfile.h"
#include <cstdio>
#include "base/filenames.h"
#include "base/le.h"
#include "base/nstream.h"
#include "infoblock/store.h"

// Kinds other than the three named ones, including none, are printed as "file".
const char* kindname(int kind)
{
    switch (kind) {
    case blockfile::store: return "store file";
    case blockfile::block: return "fetched block";
    case blockfile::cache: return "package cache file";
    }
    return "file";
}

// This sets error to "what: why" and returns false, so a failing step can be ended with a single
// return.
bool blockfile::refuse(const char* what, const NSTR& why)
{
    error = NSTR(what) + ": " + why;
    return false;
}

// A store begins with id, a count of at most chunkpart::maxcount chunks
// and, unless the count is 0, a first chunk of 7 to 262 bytes whose index
// is 0.
bool blockfile::storesigned(const unsigned char* d, uint32_t n) const
{
    // Bytes 8–11 hold the chunk count. A count of 0 means the file is exactly 12 bytes; otherwise
    // bytes 12–15 give the first chunk's size and bytes 16–17 its index.
    if (n < 12) return false;
    int32_t count = static_cast<int32_t>(getle32(d + 8));
    if (count < 0 || count > chunkpart::maxcount) return false;
    if (count == 0) return n == 12;
    if (n < 18) return false;
    uint32_t first = getle32(d + 12);
    return first >= uint32_t(chunkpart::minsize) && first <= uint32_t(chunkpart::maxsize) && getle16(d + 16) == 0;
}

bool blockfile::parsestore(const unsigned char* d, uint32_t n)
{
    chunklist got;
    NSTR why;
    inflated.setsize(0);
    // On success, inflated holds the store's unpacked contents, and body points into it until the
    // next parse.
    if (!::parsestore(d, n, blockid, got, why, &inflated)) return refuse("store file", why);
    chunks = got.count();
    compressed = 0;
    for (int i = 0; i < chunks; i++) compressed += static_cast<uint32_t>(got.data[i]->payload());
    if (!parseblock(inflated.getbuf(), inflated.getsize())) {
        // error is copied out first because refuse assigns error from a string built with it. A
        // failing inner block then reads as "store file: block: …".
        NSTR inner = error;
        return refuse("store file", inner);
    }
    return true;
}

bool blockfile::parseblock(const unsigned char* d, uint32_t n)
{
    // body and bodysize are kept so that walk can read the same bytes again later. blk is reset so
    // that no earlier parse leaves values behind.
    blocksize = n;
    body = d;
    bodysize = n;
    blk = layoutblock();
    layoutreader r(d, n);
    if (r.block(blk)) return true;
    return refuse("block", r.error);
}

bool blockfile::parsecache(const unsigned char* d, uint32_t n, bool& looks)
{
    looks = false;
    if (n < 4) return false;
    checksum = getle32(d);
    body = d + 4;
    bodysize = n - 4;
    layoutreader head(body, bodysize);
    layoutpackage probe;
    uint32_t v;
    // looks is true when just the fixed leading fields read cleanly, even if the full record then
    // fails. parse uses it to decide whether this error is worth naming.
    looks = head.text(probe.url) && head.u32(v) && head.text(probe.name) && head.text(probe.infourl) &&
              head.text(probe.reserved1) && head.text(probe.reserved2) && head.u32(v);
    layoutreader r(body, bodysize);
    if (r.onepackage(pkg)) return true;
    return refuse("package cache file", r.error);
}

void blockfile::walk(layoutvisitor& v) const
{
    // walk re-reads the body with the visitor attached. The reader is chosen by kind, and the
    // parsed p or b is thrown away.
    layoutreader r(body, bodysize, &v);
    layoutpackage p;
    layoutblock b;
    if (kind == cache) r.onepackage(p);
    else r.block(b);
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
    // A file counts as a block candidate when its first little-endian word is 1; failing that,
    // only the cache layout is tried.
    bool isblock = n >= 4 && getle32(d) == 1;
    if (isblock) {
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
    // A cache error is kept only when no earlier kind matched, the fixed fields read cleanly and
    // the path ends like a cache file.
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
    filebytes.setsize(0);
    unsigned char piece[65536];
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, f)) > 0) {
        // The check comes before each append, so filebytes never grows past 256 << 20 =
        // 268,435,456 bytes.
        if (filebytes.getsize() + n > (256u << 20)) {
            fclose(f);
            error = "the file is larger than 256 MiB, not a file of the three kinds";
            return false;
        }
        filebytes.write(piece, static_cast<long>(n));
    }
    bool bad = ferror(f);
    fclose(f);
    if (bad) {
        error = "cannot read the file";
        return false;
    }
    NSTR p = path;
    int len = p.length();
    // sizeof counts the terminating NUL, so tl is the length of the suffix text, which is compared
    // with the last tl bytes of the path.
    const int tl = sizeof cachesuffix - 1;
    bool cachename = len >= tl && NSTR::ncmpcard(static_cast<const char*>(p) + len - tl, cachesuffix);
    return parse(filebytes.getbuf(), filebytes.getsize(), cachename);
}
