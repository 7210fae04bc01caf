// The block functions over the process-wide globals.
#include "server/block.h"
#include <cstdio>
#include "base/filenames.h"
#include "infoblock/builder.h"
#include "infoblock/store.h"
#include "server/globals.h"
#include "server/srv.h"

bool loadchunk()
{
    // Reads the store file into srv's block id and chunks; only the result code decides what
    // follows.
    int r = readstore(storename, srv.blockid, srv.chunks);
    if (r == storedamaged) printf("Warning: Stored addon info block is damaged\n");
    // A missing store gives false without a message, so the caller can build a fresh block.
    return r == storeloaded;
}

bool storeblock(const unsigned char* cblock, uint32_t len)
{
    return storeblock(cblock, len, seed, srv.chunks, srv.blockid);
}

bool buildchunk(int answers)
{
    // Header texts in block order: the five settings texts first, then the reserved ones, which
    // are always empty.
    const char* texts[headertexts] = {sname, surl, admin, teamspeak, deactivate, r6, r7, r8, r9, r10};
    return buildchunk(texts, package, packageprio, seed, srv.chunks, srv.blockid, answers);
}
