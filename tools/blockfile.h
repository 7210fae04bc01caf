// The three kinds of file the client can show: the server's store file
// (block id, chunk count, the chunks), an uncompressed block as fetch writes
// it, and a package cache file (content checksum, one package record). The
// bytes decide the kind, not the file name.
#pragma once
#include <cstdint>
#include "base/nstr.h"
#include "base/nstream.h"
#include "infoblock/layoutread.h"

class blockfile {
public:
    enum { none, store, block, cache };

    int kind = none;
    NSTR error;              // why the file was refused; empty when it was read
    uint32_t filesize = 0;
    // store, and a block that fetch has (fetched)
    bool fetched = false;
    uint64_t blockid = 0;
    int chunks = 0;
    uint32_t compressed = 0; // the compressed block, its length field included
    // store and block
    uint32_t blocksize = 0;
    layoutblock blk;         // the head; its texts point into the block
    // cache
    uint32_t checksum = 0;
    layoutpackage pkg;       // its texts point into the record

    blockfile() {}
    blockfile(const blockfile&) = delete;
    blockfile& operator=(const blockfile&) = delete;

    bool load(const char* path);
    bool parse(const unsigned char* d, uint32_t n, bool cachename);
    // An uncompressed block in memory, as fetch has it; the bytes must stay
    // until the last walk.
    bool parseblock(const unsigned char* d, uint32_t n);
    // Reads the block or the package record of a file that was read once
    // more, telling v of each package record.
    void walk(layoutvisitor& v) const;

private:
    nmemfile filebytes{0};   // what load read
    nmemfile inflated{0};    // a store's block
    const unsigned char* body = nullptr;   // the block, or the cache file's record
    uint32_t bodysize = 0;

    bool storesigned(const unsigned char* d, uint32_t n) const;
    bool parsestore(const unsigned char* d, uint32_t n);
    bool parsecache(const unsigned char* d, uint32_t n, bool& looks);
    bool refuse(const char* what, const NSTR& why);
};

const char* kindname(int kind);
