// One chunk of the compressed addon info block, exactly the payload of the
// datagram that carries it:
//   0       2  chunk index, unsigned 16-bit little-endian
//   2       n  the next n (1..256) bytes of the compressed block
//   2 + n   4  CRC-32 of bytes 0 .. n + 1 (index and payload), little-endian
// So a chunk is 7 to 262 bytes long.
#pragma once
#include <cstdint>

struct chunkpart {
    unsigned char* data = nullptr;   // owned, new[]; may be null
    int32_t size = 0;
    ~chunkpart() { delete[] data; }
};
