// Collects the chunks of one transfer. The quiet interval counts from the
// last new intact chunk, so damaged, duplicate or stray datagrams never
// keep a hopeless transfer alive.
#include "tools/chunkcollect.h"
#include "base/nstream.h"

chunkcollect::chunkcollect(int total, int quiet, int tries) : total(total), quiet(quiet), tries(tries)
{
    got.count(total);
    damaged.count(total);
    for (int i = 0; i < total; i++) damaged[i] = 0;
}

int chunkcollect::take(const unsigned char* d, int n, uint32_t now)
{
    int index;
    if (!chunkintact(d, n, total, index)) {
        if (index >= 0 && index < total && !got[index]) damaged[index]++;
        return isdamaged;
    }
    if (got[index]) return isduplicate;
    got[index] = autoptr<chunkpart>(new chunkpart(d, n));
    have++;
    fruitless = 0;
    lastnew = now;
    return isnew;
}

uint32_t chunkcollect::wait(uint32_t now) const
{
    uint32_t gone = now - lastnew;
    return gone >= static_cast<uint32_t>(quiet) ? 0 : quiet - gone;
}

bool chunkcollect::nextround(uint32_t now, narray<int>& missing, int max)
{
    missing.count(0);
    if (fruitless >= tries) return false;
    fruitless++;
    rounds++;
    lastnew = now;
    for (int i = 0; i < total && missing.count() < max; i++)
        if (!got[i]) missing[missing.count()] = i;
    return true;
}

int chunkcollect::firstmissing(bool& wasdamaged) const
{
    wasdamaged = false;
    int first = -1;
    for (int i = 0; i < total; i++) {
        if (got.data[i]) continue;
        if (first < 0) first = i;
        // Report a damaged one first: it says more than a lost one.
        if (damaged.data[i]) {
            wasdamaged = true;
            return i;
        }
    }
    return first;
}

bool chunkcollect::join(nmemfile& out) const
{
    if (!complete()) return false;
    joinchunks(got, out);
    return true;
}
