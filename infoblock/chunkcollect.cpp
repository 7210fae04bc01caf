// Collects the chunks of one transfer. The quiet interval counts from the
// last new intact chunk, so damaged, duplicate or stray datagrams never
// keep a hopeless transfer alive.
#include "infoblock/chunkcollect.h"
#include <zlib.h>
#include "base/nstream.h"

// quiet and tries bound the wait: quiet is measured in the units of the now values passed in, and
// tries limits rounds without a new chunk.
chunkcollect::chunkcollect(int total, int quiet, int tries) : total(total), quiet(quiet), tries(tries)
{
    got.count(total);
    damaged.count(total);
    // Each damage counter starts at zero, as take only increments them.
    for (int i = 0; i < total; i++) damaged[i] = 0;
}

static uint32_t le32at(const unsigned char* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool chunkcollect::intact(const unsigned char* d, int n, int total, int& index)
{
    index = -1;
    if (n < 2) return false;
    // The chunk layout's numbers are spelled out here: 2-byte index, 7 to 262 bytes, 4-byte CRC at
    // the end.
    index = d[0] | (d[1] << 8);
    if (n < 7 || n > 262) return false;
    uint32_t crc = static_cast<uint32_t>(crc32(0, d, static_cast<uInt>(n - 4)));
    if (crc != le32at(d + n - 4)) return false;
    if (index >= total) return false;
    return index == total - 1 || n == 262;
}

int chunkcollect::take(const unsigned char* d, int n, uint32_t now)
{
    int index;
    if (!intact(d, n, total, index)) {
        // Damage counts only for an index in range not yet received; a bad copy of a chunk already
        // held changes nothing.
        if (index >= 0 && index < total && !got[index]) damaged[index]++;
        return isdamaged;
    }
    // A duplicate does not move lastnew, so it cannot stretch the quiet interval.
    if (got[index]) return isduplicate;
    chunkpart* c = new chunkpart;
    c->data = new unsigned char[n];
    c->size = n;
    for (int i = 0; i < n; i++) c->data[i] = d[i];
    got[index] = autoptr<chunkpart>(c);
    have++;
    // A new chunk resets fruitless, giving the transfer its full number of tries again.
    fruitless = 0;
    lastnew = now;
    return isnew;
}

uint32_t chunkcollect::wait(uint32_t now) const
{
    // Unsigned subtraction keeps the elapsed time right across a wrap of now; with quiet 500 and
    // lastnew 1000, now 1200 leaves 300 and now 1600 leaves 0.
    uint32_t gone = now - lastnew;
    return gone >= static_cast<uint32_t>(quiet) ? 0 : quiet - gone;
}

bool chunkcollect::nextround(uint32_t now, narray<int>& missing, int max)
{
    missing.count(0);
    // After tries rounds with no new chunk it gives false with missing empty; otherwise the round
    // restarts the quiet interval and lists up to max of the lowest absent indexes.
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
    for (int i = 0; i < total; i++) {
        const chunkpart* c = got.data[i].get();
        // Size minus 6 drops the 2-byte index and 4-byte CRC; complete() guarantees every entry is
        // set.
        out.write(c->data + 2, c->size - 6);
    }
    return true;
}
