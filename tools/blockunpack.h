// Turns a compressed block (a 4-byte little-endian length, then the block
// as one zlib stream) back into the uncompressed block, checking that the
// stream is whole, ends where the bytes end and yields exactly that length.
#pragma once
#include <cstdint>
#include "base/nstr.h"

class nmemfile;

// A block longer than this is refused rather than inflated: a real one is a
// few kilobytes, and the length field comes from the other side.
const uint32_t unpacklimit = 64u << 20;

// Gives true and the block in out, or false and the reason in why.
bool unpackblock(const unsigned char* data, uint32_t size, nmemfile& out, NSTR& why);
