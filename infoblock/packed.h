// The compressed block, as the builder makes it and the chunks carry it: the
// block's length (4 bytes, little-endian), then the block as one zlib
// stream. Its one inflater serves the store reader and the client alike.
#pragma once
#include <cstdint>
#include "base/nstr.h"

class nstream;

// The longest block a client inflates, in bytes: a real one is a few
// kilobytes, and the length field comes from the other side. No client
// could use a longer block, so none is stored or served either.
const uint32_t unpacklimit = 64u << 20;

// Inflates a compressed block into out, or only counts its bytes when out is
// null. True when the stream is whole, ends where the bytes end and yields
// exactly the length field's bytes; else false with the reason in why.
bool inflateblock(const unsigned char* data, uint32_t size, nstream* out, NSTR& why);
