// Chunk cutting, the block id and the store file. A loaded store is checked
// against its real length and each chunk's index and CRC, because a damaged
// store would otherwise be served to every client until the next rebuild.
#include "infoblock/store.h"
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include "base/nstream.h"
#include "base/shims.h"
#include "server/globals.h"

static const char storename[] = "addoninfoblock.udp";

static void put16(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

static void put32(unsigned char* p, uint32_t v)
{
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

static uint32_t get16(const unsigned char* p)
{
    return p[0] | static_cast<uint32_t>(p[1]) << 8;
}

static uint32_t get32(const unsigned char* p)
{
    return get16(p) | get16(p + 2) << 16;
}

static uint32_t chunkcrc(const unsigned char* data, int n)
{
    return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(n)));
}

int cutblock(const unsigned char* cblock, uint32_t len, chunklist& chunks)
{
    if ((len + uint64_t(maxpayload) - 1) / maxpayload > uint64_t(maxchunks)) return -1;
    int total = 0;
    for (uint32_t pos = 0; pos < len;) {
        int n = len - pos > uint32_t(maxpayload) ? maxpayload : static_cast<int>(len - pos);
        chunkpart* c = new chunkpart;
        c->size = n + 6;
        c->data = new unsigned char[c->size];
        put16(c->data, static_cast<uint32_t>(chunks.count()));
        memcpy(c->data + 2, cblock + pos, n);
        put32(c->data + 2 + n, chunkcrc(c->data, n + 2));
        total += c->size;
        chunks[chunks.count()] = autoptr<chunkpart>(c);
        pos += n;
    }
    return total;
}

NSTR blocklabel(uint64_t id)
{
    char buf[17];
    return NSTR(_ui64toa(id, buf, 16));
}

// The largest store there can be: every chunk full.
static const uint32_t maxstore = 12 + uint32_t(maxchunks) * (4 + maxpayload + 6);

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

// A chunk as it must be at position `index`: 7..262 bytes, its index field
// equal to its position, and its CRC matching its index and payload.
static bool chunkvalid(const unsigned char* p, int32_t size, int index)
{
    if (size < 7 || size > maxpayload + 6) return false;
    if (get16(p) != static_cast<uint32_t>(index)) return false;
    return chunkcrc(p, size - 4) == get32(p + size - 4);
}

static bool parsestore(const unsigned char* p, uint32_t len, uint64_t& id, chunklist& chunks)
{
    if (len < 12) return false;
    uint64_t sid = get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32;
    int32_t count = static_cast<int32_t>(get32(p + 8));
    // Every chunk takes at least its size field and 7 bytes.
    if (count < 0 || count > maxchunks || uint64_t(count) * 11 > len - 12) return false;
    chunklist got;
    uint32_t pos = 12;
    for (int i = 0; i < count; i++) {
        if (len - pos < 4) return false;
        int32_t size = static_cast<int32_t>(get32(p + pos));
        pos += 4;
        if (size < 0 || uint32_t(size) > len - pos) return false;
        if (!chunkvalid(p + pos, size, i)) return false;
        chunkpart* c = new chunkpart;
        c->size = size;
        c->data = new unsigned char[size];
        memcpy(c->data, p + pos, size);
        got[i] = autoptr<chunkpart>(c);
        pos += size;
    }
    if (pos != len) return false;
    id = sid;
    for (int i = 0; i < count; i++) chunks[chunks.count()] = got[i];
    return true;
}

int readstore(const char* path, uint64_t& id, chunklist& chunks)
{
    FILE* f = fopen(path, "rb");
    if (!f) return storemissing;
    nmemfile content(65536);
    bool read = slurp(f, content);
    fclose(f);
    if (!read || !parsestore(content.getbuf(), content.getsize(), id, chunks)) return storedamaged;
    return storeloaded;
}

static bool writeall(FILE* f, uint64_t id, const chunklist& chunks)
{
    unsigned char head[12];
    put32(head, static_cast<uint32_t>(id));
    put32(head + 4, static_cast<uint32_t>(id >> 32));
    put32(head + 8, static_cast<uint32_t>(chunks.count()));
    if (fwrite(head, 1, 12, f) != 12) return false;
    for (int i = 0; i < chunks.count(); i++) {
        const chunkpart* c = chunks.data[i].get();
        unsigned char size[4];
        put32(size, static_cast<uint32_t>(c->size));
        if (fwrite(size, 1, 4, f) != 4) return false;
        if (fwrite(c->data, 1, c->size, f) != size_t(c->size)) return false;
    }
    return fflush(f) == 0 && fsync(fileno(f)) == 0;
}

bool writestore(const char* path, uint64_t id, const chunklist& chunks)
{
    NSTR temp = NSTR(path) + ".tmp";
    remove(temp);
    // O_EXCL: never write through a link someone left under the temporary name.
    int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return false;
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        remove(temp);
        return false;
    }
    bool ok = writeall(f, id, chunks);
    ok = fclose(f) == 0 && ok;
    ok = ok && rename(temp, path) == 0;
    if (!ok) remove(temp);
    return ok;
}

bool loadchunk()
{
    int r = readstore(storename, srv.blockid, srv.chunks);
    if (r == storedamaged) printf("Warning: Stored addon info block is damaged\n");
    return r == storeloaded;
}

bool storeblock(const unsigned char* cblock, uint32_t len)
{
    int total = cutblock(cblock, len, srv.chunks);
    if (total < 0) {
        printf("Error: Addon info block too large\n");
        return false;
    }
    seed = (seed & 0xFFFFFFFF00000000ull) | static_cast<uint32_t>(GetTickCount());
    srv.blockid = seed;
    printf("    chunk labeled %s and split into %d packages\n    total size of %d bytes\n",
           static_cast<const char*>(blocklabel(srv.blockid)), srv.chunks.count(), total);
    if (!writestore(storename, srv.blockid, srv.chunks))
        printf("Warning: Could not write addoninfoblock.udp\n");
    return true;
}
