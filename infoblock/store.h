// The block as it is served and kept: the chunk list, the 64-bit block id
// that labels it, and the store file that keeps both from one start to the
// next.
//
// Store file, little-endian throughout:
//   0   8  block id (low 32 bits first)
//   8   4  number of chunks, signed 32-bit
//   12  …  per chunk in index order: its size (signed 32-bit), then its bytes
// Its length is therefore exactly 12 + 4 * count + the sum of the sizes. The
// count is 1 to chunkpart::maxcount, and the payloads joined are one
// compressed block (infoblock/packed.h) that inflates to its length field:
// a client accepts nothing less.
#pragma once
#include <cstdint>
#include "base/nstr.h"
#include "infoblock/chunk.h"

// The block id as text: lowercase hexadecimal without leading zeros.
NSTR blocklabel(uint64_t id);

enum { storemissing = 0, storeloaded = 1, storedamaged = -1 };

// Reads the bytes of a store file. Every chunk must be intact and stand at
// its own index, the chunks must end exactly where the bytes do, and their
// payloads must inflate to the block. Gives true with id and the chunks
// (appended to an empty list), and the block written to *block when block
// is not null; or false with why, a short reason such as "chunk 3 is
// damaged (...)", and no chunk appended (*block may hold a part).
bool parsestore(const unsigned char* d, uint32_t n, uint64_t& id, chunklist& chunks, NSTR& why,
                nstream* block = nullptr);

// Reads a store file. A file that cannot be read whole or fails parsestore
// gives storedamaged (with the reason in *why when why is not null); id and
// chunks are changed only when the result is storeloaded.
int readstore(const char* path, uint64_t& id, chunklist& chunks, NSTR* why = nullptr);

// Writes a store file through a temporary file in the same folder that is
// renamed over it, so the old store stays whole until the new one is.
bool writestore(const char* path, uint64_t id, const chunklist& chunks);

// The last steps of a build: cuts the compressed block into chunks (an empty
// list), sets the low half of seed to the tick and takes seed as the block
// id, prints the label and sizes and writes the store file. False only when
// the block is too large: longer than unpacklimit or needing more than
// maxcount chunks. A store that cannot be written is only warned about,
// since the block can still be served.
bool storeblock(const unsigned char* cblock, uint32_t len, uint64_t& seed, chunklist& chunks, uint64_t& id);
