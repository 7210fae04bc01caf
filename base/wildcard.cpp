// The whole-text wildcard match behind NSTR::ncmpcard, in time close to the
// text's length plus the pattern's: rule patterns and member names come
// from package archives, so neither may make a match slow.
#include "base/nstr.h"
#include <cstdint>
#include <cstdlib>
#include <cstring>

typedef const unsigned char* bytes;

// Only A..Z fold, so a name compares the same under any locale.
static unsigned char fold(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

// True when the m pattern bytes at p, none of them a star, fit the text at t.
static bool fits(bytes t, bytes p, size_t m)
{
    for (size_t i = 0; i < m; i++)
        if (p[i] != '?' && fold(p[i]) != fold(t[i])) return false;
    return true;
}

// Steps `at` over the stars in p[at..m) and gives the length of the segment
// after them (0 when none is left); q tells whether it holds a '?'.
static size_t nextsegment(bytes p, size_t m, size_t& at, bool& q)
{
    while (at < m && p[at] == '*') at++;
    size_t len = 0;
    q = false;
    for (; at + len < m && p[at + len] != '*'; len++) q = q || p[at + len] == '?';
    return len;
}

// Finds segments in a text, leftmost first. The working memory is sized
// once, for the longest segment of each kind, and serves every segment.
class segfinder {
public:
    segfinder(size_t plainmost, size_t maskedmost);
    ~segfinder();
    segfinder(const segfinder&) = delete;
    segfinder& operator=(const segfinder&) = delete;

    // Finds the m-byte segment p in the n bytes at t; end is set past the
    // leftmost place where it fits.
    bool find(bytes t, size_t n, bytes p, size_t m, bool q, size_t& end);

private:
    // Plain segments: border[i] is the length of the longest proper prefix
    // of the segment's first i + 1 bytes that also ends them (folded).
    size_t* border;
    // Segments with '?': bit j of row c is set where segment byte j is the
    // folded byte c, of anyq where it is '?', of live where the segment's
    // first j + 1 bytes fit the text up to the byte last read. Between two
    // segments every row is all zero. Each holds `words` 64-bit words.
    uint64_t* rows;
    uint64_t* anyq;
    uint64_t* live;
    size_t words;

    bool findplain(bytes t, size_t n, bytes p, size_t m, size_t& end);
    bool findmasked(bytes t, size_t n, bytes p, size_t m, size_t& end);
    void markrows(bytes p, size_t m, bool set);
};

static void* zeroed(size_t count, size_t size)
{
    void* p = calloc(count ? count : 1, size);
    if (!p) abort();
    return p;
}

// A row is the longest masked segment's bits in 64-bit words; the rows,
// one per byte value, are followed by anyq and live in the same block.
segfinder::segfinder(size_t plainmost, size_t maskedmost) : words((maskedmost + 63) / 64)
{
    border = static_cast<size_t*>(zeroed(plainmost, sizeof(size_t)));
    rows = static_cast<uint64_t*>(zeroed(258 * words, sizeof(uint64_t)));
    anyq = rows + 256 * words;
    live = anyq + words;
}

segfinder::~segfinder()
{
    free(border);
    free(rows);
}

bool segfinder::find(bytes t, size_t n, bytes p, size_t m, bool q, size_t& end)
{
    if (m > n) return false;
    return q ? findmasked(t, n, p, m, end) : findplain(t, n, p, m, end);
}

// Knuth-Morris-Pratt: every text byte is read once, and the fall-backs
// along the borders never outnumber the steps forward, so a search costs
// at most 2 (n + m) comparisons.
bool segfinder::findplain(bytes t, size_t n, bytes p, size_t m, size_t& end)
{
    border[0] = 0;
    for (size_t i = 1, k = 0; i < m; i++) {
        while (k && fold(p[i]) != fold(p[k])) k = border[k - 1];
        if (fold(p[i]) == fold(p[k])) k++;
        border[i] = k;
    }
    for (size_t i = 0, k = 0; i < n; i++) {
        while (k && fold(t[i]) != fold(p[k])) k = border[k - 1];
        if (fold(t[i]) == fold(p[k])) k++;
        if (k == m) {
            end = i + 1;
            return true;
        }
    }
    return false;
}

// Sets the segment's bits in the rows and in anyq, or clears those words.
// Clearing whole words is right: outside a search the rows are zero, so a
// word that holds one of the segment's bits holds only the segment's.
void segfinder::markrows(bytes p, size_t m, bool set)
{
    for (size_t j = 0; j < m; j++) {
        uint64_t* word = (p[j] == '?' ? anyq : rows + fold(p[j]) * words) + j / 64;
        *word = set ? *word | uint64_t(1) << (j % 64) : 0;
    }
    memset(live, 0, words * sizeof(uint64_t));
}

// Shift-And: one pass over ceil(m / 64) words per text byte, whatever the
// text and wherever the '?'s are, so a search costs n * ceil(m / 64) word
// steps. (Trying each start in turn would cost n * m byte steps on a
// segment like "?a?a?a...?a" in a text that fails it late at every start.)
bool segfinder::findmasked(bytes t, size_t n, bytes p, size_t m, size_t& end)
{
    size_t w = (m + 63) / 64;
    uint64_t top = uint64_t(1) << ((m - 1) % 64);
    markrows(p, m, true);
    bool found = false;
    for (size_t i = 0; i < n && !found; i++) {
        const uint64_t* row = rows + fold(t[i]) * words;
        uint64_t carry = 1;   // every byte may start the segment
        for (size_t k = 0; k < w; k++) {
            uint64_t out = live[k] >> 63;
            live[k] = (live[k] << 1 | carry) & (row[k] | anyq[k]);
            carry = out;
        }
        found = live[w - 1] & top;
        end = i + 1;
    }
    markrows(p, m, false);
    return found;
}

// The segments between the first star and the last, each taken at its
// leftmost place after the one before. Taking the leftmost never loses a
// match: it leaves the most text for the segments that follow.
static bool findinside(bytes t, size_t n, bytes p, size_t m)
{
    size_t plainmost = 0, maskedmost = 0, len;
    bool q;
    for (size_t at = 0; (len = nextsegment(p, m, at, q)) > 0; at += len) {
        size_t& most = q ? maskedmost : plainmost;
        if (len > most) most = len;
    }
    if (!plainmost && !maskedmost) return true;
    segfinder finder(plainmost, maskedmost);
    size_t from = 0, end = 0;
    for (size_t at = 0; (len = nextsegment(p, m, at, q)) > 0; at += len) {
        if (!finder.find(t + from, n - from, p + at, len, q, end)) return false;
        from += end;
    }
    return true;
}

// Whatever comes before the first star must fit the text's start and
// whatever follows the last star its end; the segments between are searched
// in the text left between those two. Each search starts where the one
// before found its segment, so the text is read about once in all.
bool NSTR::ncmpcard(const char* s, const char* pattern)
{
    bytes t = reinterpret_cast<bytes>(s), p = reinterpret_cast<bytes>(pattern);
    size_t n = strlen(s), m = strlen(pattern);
    const char* first = strchr(pattern, '*');
    if (!first) return n == m && fits(t, p, n);
    size_t head = static_cast<size_t>(first - pattern);
    size_t tail = m - 1 - static_cast<size_t>(strrchr(pattern, '*') - pattern);
    if (n < head + tail) return false;
    if (!fits(t, p, head) || !fits(t + n - tail, p + m - tail, tail)) return false;
    return findinside(t + head, n - head - tail, p + head, m - head - tail);
}
