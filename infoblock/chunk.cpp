// Cutting a compressed block into chunks, checking a chunk, and joining the
// payloads back into the block.
#include "infoblock/chunk.h"
#include <cstring>
#include <zlib.h>
#include "base/le.h"
#include "base/nstream.h"

chunkpart::chunkpart(const unsigned char* bytes, int n) : data(new unsigned char[n]), size(n)
{
    memcpy(data, bytes, n);
}

static uint32_t chunkcrc(const unsigned char* data, int n)
{
    return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(n)));
}

bool chunkintact(const unsigned char* d, int n, int total, int& index)
{
    // index is -1 only for fewer than 2 bytes; a chunk that fails a later check still claims its
    // index, so a collector can count damage against it.
    index = -1;
    if (n < chunkpart::headsize) return false;
    index = static_cast<int>(getle16(d));
    if (n < chunkpart::minsize || n > chunkpart::maxsize) return false;
    // The CRC covers index and payload, everything but the last 4 bytes.
    if (chunkcrc(d, n - chunkpart::tailsize) != getle32(d + n - chunkpart::tailsize)) return false;
    if (index >= total) return false;
    // Only the last chunk may have a short payload, since blocks are cut front to back.
    return index == total - 1 || n == chunkpart::maxsize;
}

int cutblock(const unsigned char* cblock, uint32_t len, chunklist& chunks)
{
    const uint32_t most = chunkpart::maxpayload;
    // The chunk count is rounded up in 64 bits, so a len near 2^32 cannot wrap: 513 bytes need
    // (513 + 255) / 256 = 3 chunks.
    if ((len + uint64_t(most) - 1) / most > uint64_t(chunkpart::maxcount)) return -1;
    int total = 0;
    unsigned char c[chunkpart::maxsize];
    for (uint32_t pos = 0; pos < len;) {
        int n = static_cast<int>(len - pos > most ? most : len - pos);
        // Each index is the list's length at that moment, so chunks of an empty list are numbered
        // from 0.
        putle16(c, static_cast<uint32_t>(chunks.count()));
        memcpy(c + chunkpart::headsize, cblock + pos, n);
        int body = chunkpart::headsize + n;
        putle32(c + body, chunkcrc(c, body));
        chunks[chunks.count()] = autoptr<chunkpart>(new chunkpart(c, body + chunkpart::tailsize));
        // For a 300-byte block the total is 262 for the full chunk plus 2 + 44 + 4 = 50 for the
        // rest, 312.
        total += body + chunkpart::tailsize;
        pos += n;
    }
    return total;
}

void joinchunks(const chunklist& chunks, nstream& out)
{
    for (int i = 0; i < chunks.count(); i++) {
        const chunkpart& c = *chunks.data[i];
        // Every list entry must be set, as each is dereferenced.
        out.write(c.data + chunkpart::headsize, c.payload());
    }
}
