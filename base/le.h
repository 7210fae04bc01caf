// Little-endian integers in byte buffers: every number on the wire and in
// the server's files is stored least significant byte first, whatever the
// machine's own order.
#pragma once
#include <cstdint>

inline uint32_t getle16(const unsigned char* p)
{
    return p[0] | static_cast<uint32_t>(p[1]) << 8;
}

inline uint32_t getle32(const unsigned char* p)
{
    return getle16(p) | getle16(p + 2) << 16;
}

inline void putle16(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

inline void putle32(unsigned char* p, uint32_t v)
{
    putle16(p, v);
    putle16(p + 2, v >> 16);
}
