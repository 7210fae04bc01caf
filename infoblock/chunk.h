// One chunk of the compressed addon info block, exactly the payload of the
// datagram that carries it:
//   0       2  chunk index, unsigned 16-bit little-endian
//   2       n  the next n (1..256) bytes of the compressed block
//   2 + n   4  CRC-32 of bytes 0 .. n + 1 (index and payload), little-endian
// So a chunk is 7 to 262 bytes long. A block is cut front to back, so every
// chunk but the last carries a full payload, and it has at most 65 535
// chunks: the server announces the count in a 16-bit field, where 65 536
// would read as 0.
#pragma once
#include <cstdint>
#include "base/autoptr.h"
#include "base/narray.h"

class nstream;

struct chunkpart {
    static constexpr int headsize = 2;      // bytes: the index
    static constexpr int tailsize = 4;      // bytes: the CRC-32
    static constexpr int maxpayload = 256;  // bytes of the block in one chunk
    static constexpr int minsize = headsize + 1 + tailsize;
    static constexpr int maxsize = headsize + maxpayload + tailsize;
    static constexpr int maxcount = 65535;  // chunks in one block, the most a 16-bit count can announce

    unsigned char* data = nullptr;   // owned, new[]; may be null
    int32_t size = 0;

    chunkpart() {}
    // A chunk holding a copy of the n bytes at bytes.
    chunkpart(const unsigned char* bytes, int n);
    ~chunkpart() { delete[] data; }
    // The buffer is owned, so a copy would free it twice.
    chunkpart(const chunkpart&) = delete;
    chunkpart& operator=(const chunkpart&) = delete;

    int payload() const { return size - headsize - tailsize; }
};

// The chunks of one block, in index order.
typedef narray<autoptr<chunkpart> > chunklist;

// Whether the n bytes at d are an intact chunk of a block of `total`
// chunks: 7 to 262 bytes long, its CRC-32 matching, its index below total,
// and a full payload unless it is the last. index gets the index it claims,
// or -1 when the bytes are too short to claim one.
bool chunkintact(const unsigned char* d, int n, int total, int& index);

// Cuts a compressed block into chunks appended to an empty list. Gives the
// sum of the chunk sizes, or -1 (nothing appended) when the block would need
// more than maxcount chunks.
int cutblock(const unsigned char* cblock, uint32_t len, chunklist& chunks);

// Writes the payloads of a whole chunk list in index order: the compressed
// block again.
void joinchunks(const chunklist& chunks, nstream& out);
