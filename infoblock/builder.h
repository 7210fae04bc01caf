// The interactive builder of the addon info block: asks about every
// package, downloads and indexes it or reuses its cache file, then
// compresses the block and hands it to the store.
#pragma once
#include <cstdint>
#include "base/narray.h"
#include "base/nstr.h"
#include "infoblock/chunk.h"
#include "infoblock/layout.h"

// Builds the block from the header texts and the packages (urls[i] has the
// priority prios[i]), fills chunks (an empty list) and id, and writes the
// store file. The package checksums are folded into seed's high half by XOR
// and its low half becomes the tick; id is then seed. Gives false when a
// package could not be fetched or read; the reason has been printed.
bool buildchunk(const char* const texts[headertexts], const narray<NSTR>& urls, const narray<int>& prios,
                uint64_t& seed, chunklist& chunks, uint64_t& id);
