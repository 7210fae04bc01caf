// The server's block: loaded from the store file, or built from the
// packages in the settings, into the service object. These hand the
// settings globals, seed and srv to the block functions below them.
#pragma once
#include <cstdint>

// Loads the store file into srv; false when it is missing or damaged (the
// damage is warned about).
bool loadchunk();

// Cuts a compressed block into srv's chunks, labels it from seed and writes
// the store file; false when the block is too large.
bool storeblock(const unsigned char* cblock, uint32_t len);

// Builds the block from the settings into srv, with the questions answered
// as the builder's answer modes say; false when a package could not be
// fetched or read, after its message.
bool buildchunk(int answers);
