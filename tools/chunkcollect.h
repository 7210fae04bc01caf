// The receiving side of a chunk transfer: which chunks of a block came in
// intact, which came damaged, when the sender has gone quiet and which
// chunks to ask for again, with a bounded number of fruitless rounds. Pure
// logic on ticks passed in by the caller; the socket lives elsewhere.
#pragma once
#include <cstdint>
#include "base/narray.h"
#include "infoblock/chunk.h"

class nmemfile;

class chunkcollect {
public:
    enum { isnew = 1, isduplicate = 0, isdamaged = -1 };

    int total;                          // chunks in the block, as the query answer gave it
    int quiet;                          // ms without a new chunk before asking again
    int tries;                          // rounds in a row without a new chunk before giving up
    chunklist got;                      // by index; empty until that chunk came intact
    narray<int> damaged;                // by index: damaged arrivals while still missing
    int have = 0;                       // intact chunks in got
    int fruitless = 0;                  // rounds asked since the last new chunk
    int rounds = 0;                     // rounds asked in all
    uint32_t lastnew = 0;               // tick of the last new chunk or of the start

    chunkcollect(int total, int quiet, int tries);

    void start(uint32_t now) { lastnew = now; }
    // Takes one datagram: isnew, isduplicate, or isdamaged when it is no
    // intact chunk of this block (see chunkintact).
    int take(const unsigned char* d, int n, uint32_t now);
    bool complete() const { return have == total; }
    // Milliseconds until the quiet interval runs out (0 when it has).
    uint32_t wait(uint32_t now) const;
    // Starts the next round after a quiet interval: fills missing with the
    // indexes still wanted (at most max) and gives true, or gives false when
    // the tries are used up.
    bool nextround(uint32_t now, narray<int>& missing, int max);
    // First missing index, and whether it only ever came damaged.
    int firstmissing(bool& wasdamaged) const;
    // The payloads joined in index order: the compressed block.
    bool join(nmemfile& out) const;
};
