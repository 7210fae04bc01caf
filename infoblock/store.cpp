// The block id and the store file. A loaded store is checked against its
// real length, each chunk's index and CRC, and the block its payloads
// inflate to, because a damaged store would otherwise be served to every
// client until the next rebuild.
#include "infoblock/store.h"
#include <cstdarg>
#include <cstdio>
#include "base/filenames.h"
#include "base/le.h"
#include "base/nstream.h"
#include "base/shims.h"
#include "infoblock/atomicfile.h"
#include "infoblock/packed.h"

NSTR blocklabel(uint64_t id)
{
    char buf[17];
    return NSTR(_ui64toa(id, buf, 16));
}

// The largest store there can be: every chunk full.
static const uint32_t maxstore = 12 + uint32_t(chunkpart::maxcount) * (4 + chunkpart::maxsize);

// The whole file, read until its real end whatever its fields claim; a file
// longer than any store can be is not read further.
static bool slurp(FILE* f, nmemfile& into)
{
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        into.write(buf, static_cast<long>(n));
        if (into.getsize() > maxstore) return false;
    }
    return !ferror(f);
}

static bool refuse(NSTR& why, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

static bool refuse(NSTR& why, const char* fmt, ...)
{
    char msg[128];
    va_list args;
    va_start(args, fmt);
    vsnprintf(msg, sizeof msg, fmt, args);
    va_end(args);
    why = msg;
    return false;
}

// One chunk at pos: its size field and its bytes, which must be chunk i of
// count. pos moves past it.
static bool parsechunk(const unsigned char* p, uint32_t len, uint32_t& pos, int i, int count, chunklist& got,
                       NSTR& why)
{
    if (len - pos < 4) return refuse(why, "truncated: chunk %d of %d is missing", i, count);
    uint32_t size = getle32(p + pos);
    pos += 4;
    if (size < uint32_t(chunkpart::minsize) || size > uint32_t(chunkpart::maxsize))
        return refuse(why, "chunk %d has the impossible size %u", i, size);
    if (len - pos < size)
        return refuse(why, "truncated: chunk %d of %d needs %u bytes, %u are left", i, count, size, len - pos);
    int index;
    if (!chunkintact(p + pos, static_cast<int>(size), count, index) || index != i)
        return refuse(why, "chunk %d is damaged (index %d, CRC-32 or size wrong)", i, index);
    got[i] = autoptr<chunkpart>(new chunkpart(p + pos, static_cast<int>(size)));
    pos += size;
    return true;
}

// Whether the payloads of intact chunks, joined, are a whole compressed
// block; the block goes to out when out is not null.
static bool inflates(const chunklist& chunks, nstream* out, NSTR& why)
{
    nmemfile joined(uint32_t(chunks.count()) * chunkpart::maxpayload);
    joinchunks(chunks, joined);
    return inflateblock(joined.getbuf(), joined.getsize(), out, why);
}

bool parsestore(const unsigned char* p, uint32_t len, uint64_t& id, chunklist& chunks, NSTR& why, nstream* block)
{
    if (len < 12) return refuse(why, "shorter than the 12 bytes of its head");
    int32_t count = static_cast<int32_t>(getle32(p + 8));
    if (count < 0 || count > chunkpart::maxcount) return refuse(why, "the chunk count %d is impossible", count);
    if (count == 0) return refuse(why, "it holds no chunks, so no block");
    chunklist got;
    uint32_t pos = 12;
    for (int i = 0; i < count; i++)
        if (!parsechunk(p, len, pos, i, count, got, why)) return false;
    if (pos != len) return refuse(why, "%u bytes follow the last chunk", len - pos);
    if (!inflates(got, block, why)) return false;
    id = getle32(p) | static_cast<uint64_t>(getle32(p + 4)) << 32;
    for (int i = 0; i < count; i++) chunks[chunks.count()] = got[i];
    return true;
}

int readstore(const char* path, uint64_t& id, chunklist& chunks, NSTR* why)
{
    FILE* f = fopen(path, "rb");
    if (!f) return storemissing;
    nmemfile content(65536);
    bool read = slurp(f, content);
    fclose(f);
    NSTR reason;
    if (!read) reason = "cannot be read whole, or is larger than any store can be";
    if (read && parsestore(content.getbuf(), content.getsize(), id, chunks, reason)) return storeloaded;
    if (why) *why = reason;
    return storedamaged;
}

static bool writeall(atomicfile& out, uint64_t id, const chunklist& chunks)
{
    unsigned char head[12];
    putle32(head, static_cast<uint32_t>(id));
    putle32(head + 4, static_cast<uint32_t>(id >> 32));
    putle32(head + 8, static_cast<uint32_t>(chunks.count()));
    if (!out.write(head, 12)) return false;
    for (int i = 0; i < chunks.count(); i++) {
        const chunkpart& c = *chunks.data[i];
        unsigned char size[4];
        putle32(size, static_cast<uint32_t>(c.size));
        if (!out.write(size, 4) || !out.write(c.data, c.size)) return false;
    }
    return true;
}

bool writestore(const char* path, uint64_t id, const chunklist& chunks)
{
    atomicfile out;
    return out.open(path) && writeall(out, id, chunks) && out.commit();
}

bool storeblock(const unsigned char* cblock, uint32_t len, uint64_t& seed, chunklist& chunks, uint64_t& id)
{
    bool fits = len >= 4 && getle32(cblock) <= unpacklimit;
    int total = fits ? cutblock(cblock, len, chunks) : -1;
    if (total < 0) {
        printf("Error: Addon info block too large\n");
        return false;
    }
    seed = (seed & 0xFFFFFFFF00000000ull) | static_cast<uint32_t>(GetTickCount());
    id = seed;
    printf("    chunk labeled %s and split into %d packages\n    total size of %d bytes\n",
           static_cast<const char*>(blocklabel(id)), chunks.count(), total);
    if (!writestore(storename, id, chunks)) printf("Warning: Could not write %s\n", storename);
    return true;
}
