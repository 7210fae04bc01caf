// The three kinds of file the client can show: the server's store file
// (block id, chunk count, the chunks), an uncompressed block as fetch writes
// it, and a package cache file (content checksum, one package record). The
// bytes decide the kind, not the file name.
#pragma once
#include <cstdint>
#include "base/nstr.h"
#include "infoblock/layoutread.h"

class blockfile {
public:
    enum { none, store, block, cache };

    int kind = none;
    NSTR error;              // why the file was refused; empty when it was read
    uint32_t filesize = 0;
    // store
    uint64_t blockid = 0;
    int chunks = 0;
    uint32_t compressed = 0; // the compressed block, its length field included
    // store and block
    uint32_t blocksize = 0;
    layoutblock blk;
    // cache
    uint32_t checksum = 0;
    layoutpackage pkg;

    bool load(const char* path);
    bool parse(const unsigned char* d, uint32_t n, bool cachename);
    // An uncompressed block in memory, as fetch has it.
    bool parseblock(const unsigned char* d, uint32_t n);

private:
    bool storesigned(const unsigned char* d, uint32_t n) const;
    bool parsestore(const unsigned char* d, uint32_t n);
    bool parsecache(const unsigned char* d, uint32_t n, bool& looks);
    bool refuse(const char* what, const NSTR& why);
};

const char* kindname(int kind);
