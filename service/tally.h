// The UDP service's running totals and its summary line. An operator of a
// long-running server reads them to see what it has done since it started,
// every few minutes or on request; nothing in the service steers by them.
#pragma once
#include <cstdint>
#include "base/nstr.h"

class tally {
public:
    // Totals since the service started; each only ever grows. 64 bits, so
    // no count wraps within the life of any server.
    // - queries: queries answered with the block's id and chunk count (no
    //   password asked, or the right one given);
    // - wrongpasswords: queries answered with the wrong-password reply;
    // - chunkrequests: requests for the whole block or for one chunk again
    //   that were queued for sending (a dropped request counts under
    //   dropped instead; one without a pass, or for a chunk the block lacks,
    //   under neither);
    // - datagrams: datagrams to clients the system took whole: query and
    //   wrong-password replies and chunks, not the service's own status
    //   queries and announcements;
    // - bytes: the UDP payload bytes of those datagrams;
    // - dropped: requests refused at the client limits.
    uint64_t queries = 0;
    uint64_t wrongpasswords = 0;
    uint64_t chunkrequests = 0;
    uint64_t datagrams = 0;
    uint64_t bytes = 0;
    uint64_t dropped = 0;

    // ms the service has run: the sum of the gaps between the ticks it was
    // given, in 64 bits so it outlasts the tick's wrap every ~49.7 days.
    uint64_t runms = 0;
    uint32_t lasttick = 0;      // the tick runms is counted up to
    bool ticking = false;       // false until the first tick is seen
    uint64_t linesdue = 0;      // whole summary intervals already reported

    // ms: the service's wakes come at most about 100 ms apart, so a longer
    // gap is a stopped process or a wall clock that was set; such a gap,
    // forward or back, counts as one ordinary wake (gapstep) and leaves
    // the uptime as it was.
    static constexpr uint32_t longestgap = 10000;
    static constexpr uint32_t gapstep = 100;

    // Counts the time up to tick now into runms; the first call only
    // starts the count.
    void advance(uint32_t now);
    // True when runms has reached a multiple of everyms (ms, 0: never) not
    // yet reported; each multiple is reported once, so after a gap that
    // spans several intervals one line comes, and the next at the next
    // multiple.
    bool due(uint64_t everyms);
    // One sent datagram of len bytes (a negative len, a failed send, is
    // not counted).
    void sent(int len);
    // n datagrams of `total` bytes in all, sent as one batch or several.
    void sentmany(uint64_t n, uint64_t total);

    // The summary line, without its newline; jobs is the number of client
    // jobs at this moment. Fields, always in this order:
    // "Stats: up Dd HH:MM:SS, Q queries, C chunk requests, G datagrams,
    // SIZE sent, J active jobs, R dropped requests, W wrong passwords",
    // each noun singular when its number is 1. SIZE is "N bytes" below
    // 1 KiB ("1 byte"), else the bytes in KiB, MiB, GiB, TiB, PiB or EiB with one
    // decimal.
    NSTR line(int jobs) const;
};

// ms in a given number of minutes (0 or fewer: 0, the summary is off); any
// int fits, which 32-bit ms would not past about 71 582 minutes.
uint64_t minutesms(int minutes);
// "N bytes" ("1 byte") below 1 KiB, else the size in the largest binary
// unit that keeps it at least 1, with one decimal ("4.8 MiB").
NSTR sizetext(uint64_t bytes);
// "Dd HH:MM:SS" of a span in ms, the days unbounded.
NSTR spantext(uint64_t ms);
