// The counted string: copy-on-write blocks grown to length + 33 bytes.
#include "base/nstr.h"
#include <cassert>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// The count 0x7FFFFFFF makes shared() true for the empty block, so every writer copies out of it
// instead of writing in; capacity 1 holds only its NUL.
NSTR::emptyblock NSTR::_empty = {{0x7FFFFFFF, 0, 1}, {0, 0, 0, 0}};

char* _strlwr(char* text)
{
    if (!text) return text;
    for (char* p = text; *p; p++) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return text;
}

// Sets the count to 1 and writes a NUL at the start of a block that may be freshly grown, so the
// length 0 / text[0] == 0 invariant holds even before the caller copies text in.
NSTR::head* NSTR::alloc(int capacity)
{
    head* h = static_cast<head*>(malloc(sizeof(head) + capacity));
    if (!h) abort();
    h->count = 1;
    h->length = 0;
    h->capacity = capacity;
    reinterpret_cast<char*>(h + 1)[0] = 0;
    return h;
}

// A null pointer gives the empty string, the same as the default constructor.
NSTR::NSTR(const char* s) : blk(&_empty.h)
{
    if (!s) return;
    int n = static_cast<int>(strlen(s));
    blk = alloc(n + 1 + spare);
    memcpy(chars(), s, n + 1);
    blk->length = n;
}

void NSTR::deref()
{
    if (blk != &_empty.h && --blk->count == 0) free(blk);
    blk = &_empty.h;
}

// The new block is counted before the old one is dropped. When both strings share one block, the
// early return keeps the count from going down and then up again.
NSTR& NSTR::operator=(const NSTR& s)
{
    if (s.blk == blk) return *this;
    head* old = blk;
    blk = s.blk;
    ref();
    if (old != &_empty.h && --old->count == 0) free(old);
    return *this;
}

NSTR& NSTR::operator=(const char* s)
{
    if (!s) {
        deref();
        return *this;
    }
    int n = static_cast<int>(strlen(s)) + 1;
    // memmove rather than memcpy: s may point into this very block, for example at a later part of
    // its own text. The shared _empty block never takes this path because its count marks it
    // shared.
    if (!shared() && blk->capacity >= n) {
        memmove(chars(), s, n);
        blk->length = n - 1;
        return *this;
    }
    head* h = alloc(n + spare);
    memcpy(reinterpret_cast<char*>(h + 1), s, n);
    h->length = n - 1;
    deref();
    blk = h;
    return *this;
}

void NSTR::own(int newlen, int keep)
{
    if (shared()) {
        head* h = alloc(newlen + 1 + spare);
        memcpy(reinterpret_cast<char*>(h + 1), chars(), keep);
        h->length = keep;
        // A count above 1 drops to at least 1 here, so this block always still has another owner.
        if (blk != &_empty.h) blk->count--;   // shared, so never freed here
        blk = h;
    } else if (newlen + 1 > blk->capacity) {
        blk->capacity = newlen + 1 + spare;
        blk = static_cast<head*>(realloc(blk, sizeof(head) + blk->capacity));
        if (!blk) abort();
    }
}

NSTR& NSTR::append(const char* s, int n)
{
    int len = blk->length;
    // A source inside this block (s += s, or a pointer into the own text)
    // would dangle once realloc moves the block: take it from the new place.
    uintptr_t src = reinterpret_cast<uintptr_t>(s), own0 = reinterpret_cast<uintptr_t>(chars());
    // The end is inclusive so a pointer at the NUL still counts as inside. Example: length 5 with
    // s = chars() + 5 and n = 0.
    bool inside = src >= own0 && src <= own0 + len;
    size_t at = src - own0;
    own(len + n, len);
    if (inside) s = chars() + at;
    memmove(chars() + len, s, n);
    blk->length = len + n;
    chars()[len + n] = 0;
    return *this;
}

NSTR& NSTR::operator+=(char ch)
{
    // A NUL byte is refused, since appending it would leave the length disagreeing with strlen.
    if (!ch) return *this;
    return append(&ch, 1);
}

NSTR& NSTR::operator+=(const char* s)
{
    if (!s) return *this;
    return append(s, static_cast<int>(strlen(s)));
}

NSTR& NSTR::operator+=(const NSTR& s)
{
    return append(s.chars(), s.blk->length);
}

char* NSTR::lower()
{
    // Copies a shared text first, so other strings on the same block keep their letter case.
    own(blk->length, blk->length);
    chars()[blk->length] = 0;
    return _strlwr(chars());
}

char* NSTR::lockbuf(int n)
{
    // Asking for less than the current room still gives the whole capacity. Example: capacity 40
    // and n = 10 give n = 39.
    if (n == -1 || n < blk->capacity - 1) n = blk->capacity - 1;
    if (shared()) {
        // No spare bytes here: the caller asked for an exact size, and at least the current
        // capacity was kept above.
        head* h = alloc(n + 1);
        memcpy(reinterpret_cast<char*>(h + 1), chars(), blk->length + 1);
        h->length = blk->length;
        if (blk != &_empty.h) blk->count--;
        blk = h;
    } else if (n + 1 > blk->capacity) {
        blk->capacity = n + 1;
        blk = static_cast<head*>(realloc(blk, sizeof(head) + blk->capacity));
        if (!blk) abort();
    }
    return chars();
}

void NSTR::releasebuf(int n)
{
    if (n == -1) {
        // Writing a NUL in the last byte keeps strlen inside the block even when the caller filled
        // every byte.
        chars()[blk->capacity - 1] = 0;
        blk->length = static_cast<int>(strlen(chars()));
        return;
    }
    assert(n >= 0 && n < blk->capacity);
    chars()[n] = 0;
    blk->length = n;
}

NSTR NSTR::operator+(const NSTR& s) const
{
    NSTR r;
    // Always a new block, even when one side is empty, so r never shares with either operand.
    r.blk = alloc(blk->length + s.blk->length + 1 + spare);
    memcpy(r.chars(), chars(), blk->length);
    memcpy(r.chars() + blk->length, s.chars(), s.blk->length);
    r.blk->length = blk->length + s.blk->length;
    r.chars()[r.blk->length] = 0;
    return r;
}

NSTR NSTR::operator+(const char* s) const
{
    if (!s) return *this;
    int n = static_cast<int>(strlen(s));
    NSTR r;
    r.blk = alloc(blk->length + n + 1 + spare);
    memcpy(r.chars(), chars(), blk->length);
    memcpy(r.chars() + blk->length, s, n + 1);
    r.blk->length = blk->length + n;
    return r;
}

NSTR NSTR::left(int n) const
{
    assert(n >= 0);
    // A left part covering the whole text is the same text, so it shares the block instead of
    // copying.
    if (n >= blk->length) return *this;
    return mid(0, n);
}

NSTR NSTR::mid(int start, int count) const
{
    assert(start >= 0 && count >= 0);
    if (start >= blk->length) return NSTR();
    // Clamped to the text's end. Example: "hello".mid(3, 10) gives count 2, "lo".
    if (count > blk->length - start) count = blk->length - start;
    NSTR r;
    r.blk = alloc(count + 1 + spare);
    memcpy(r.chars(), chars() + start, count);
    r.chars()[count] = 0;
    r.blk->length = count;
    return r;
}

int NSTR::find(char ch, int from) const
{
    if (from >= blk->length) return -1;
    const char* p = strchr(chars() + from, ch);
    // When ch is 0, strchr finds the terminating NUL; the ch test turns that into -1.
    return p && ch ? static_cast<int>(p - chars()) : -1;
}

int NSTR::find(const char* sub, int from) const
{
    if (from >= blk->length) return -1;
    const char* p = strstr(chars() + from, sub);
    return p ? static_cast<int>(p - chars()) : -1;
}

int NSTR::findi(const char* sub, int from) const
{
    assert(from >= 0 && from <= blk->length);
    size_t n = strlen(sub);
    if (!n) return -1;
    char set[3] = {static_cast<char>(tolower(static_cast<unsigned char>(sub[0]))),
                   static_cast<char>(toupper(static_cast<unsigned char>(sub[0]))), 0};
    // strpbrk jumps to each place where the first byte matches in either case, and strncasecmp
    // then checks the whole substring there.
    for (const char* p = strpbrk(chars() + from, set); p; p = strpbrk(p + 1, set))
        if (strncasecmp(p, sub, n) == 0) return static_cast<int>(p - chars());
    return -1;
}

int NSTR::rfind(char ch, int from) const
{
    if (from == -1) from = blk->length;
    assert(from >= 0 && from <= blk->length);
    // Starting at length reads the NUL, so rfind(0, -1) finds the terminator.
    for (int i = from; i >= 0; i--)
        if (chars()[i] == ch) return i;
    return -1;
}
