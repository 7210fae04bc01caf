// The block as it is served: the compressed block cut into numbered,
// checksummed chunks, the 64-bit block id that labels it, and the store file
// "addoninfoblock.udp" that keeps both from one start to the next.
//
// Store file, little-endian throughout:
//   0   8  block id (low 32 bits first)
//   8   4  number of chunks, signed 32-bit
//   12  …  per chunk in index order: its size (signed 32-bit), then its bytes
// Its length is therefore exactly 12 + 4 * count + the sum of the sizes.
#pragma once
#include <cstdint>
#include "base/autoptr.h"
#include "base/narray.h"
#include "base/nstr.h"
#include "infoblock/chunk.h"

typedef narray<autoptr<chunkpart> > chunklist;

// The chunk index is 16 bits wide, and a chunk carries at most 256 bytes of
// the compressed block.
const int maxchunks = 65536;
const int maxpayload = 256;

// Cuts a compressed block into chunks appended to an empty list. Gives the
// sum of the chunk sizes, or -1 (nothing appended) when the block would need
// more than maxchunks chunks.
int cutblock(const unsigned char* cblock, uint32_t len, chunklist& chunks);

// The block id as text: lowercase hexadecimal without leading zeros.
NSTR blocklabel(uint64_t id);

enum { storemissing = 0, storeloaded = 1, storedamaged = -1 };

// Reads a store file. Anything that does not fit the file's real length or
// fails a chunk's own checks gives storedamaged; id and chunks are changed
// only when the result is storeloaded.
int readstore(const char* path, uint64_t& id, chunklist& chunks);

// Writes a store file through a temporary file in the same folder that is
// renamed over it, so the old store stays whole until the new one is.
bool writestore(const char* path, uint64_t id, const chunklist& chunks);

// Loads "addoninfoblock.udp" into srv; false when it is missing or damaged.
bool loadchunk();

// The last steps of a build: cuts the compressed block into srv's chunks,
// labels it from seed and the tick, prints the label and sizes and writes
// the store. False only when the block is too large to be cut.
bool storeblock(const unsigned char* cblock, uint32_t len);
