// The interactive builder of the addon info block: asks about every
// package, downloads and indexes it or reuses its cache file, then
// compresses the block and hands it to the store.
#pragma once

// Fills srv.chunks and srv.blockid and writes the store file. Gives false
// when a package could not be fetched or read; the reason has been printed.
bool buildchunk();
