// Queued sends of all client jobs. A queued request is a run of chunk
// indexes, sent in index order, so a request for the whole block costs one
// record whatever the block's size; the chunks themselves never change after
// start-up, so nothing is copied. The records of all jobs share one pool and
// are linked per job, first to go first; a spent record goes on a free list,
// so sending never moves any other record.
#pragma once
#include <cstdint>
#include "base/narray.h"

struct quesend {
    int32_t next = 0;    // chunk index to send next; next <= last while queued
    int32_t last = 0;    // last chunk index of the run
    int32_t link = -1;   // following record of the same job (or of the free list); -1 ends
};

class quepool {
public:
    narray<quesend> slots;   // grows to the most records ever queued at once, never shrinks
    int freelist = -1;
    int used = 0;            // records now in some job's queue

    // Takes a record for the run first..last and gives its index.
    int take(int first, int last);
    void give(int i);
    quesend& at(int i) { return slots.data[i]; }
};
