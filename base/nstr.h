// The one text type: a counted byte string shared by copy.
// A block whose count is above 1 is shared and never written; every empty
// string points at the one static block `_empty`, which is never counted,
// written or freed.
#pragma once
#include <cstdint>

// Lower-cases the bytes A..Z of a NUL-terminated text in place; null stays null.
char* _strlwr(char* text);

class NSTR {
public:
    // Block layout: this header, then `capacity` bytes of characters.
    // Invariant: length + 1 <= capacity and text[length] == 0.
    struct head {
        int32_t count;    // strings pointing here; 0x7FFFFFFF marks _empty
        int32_t length;   // characters before the terminating NUL
        int32_t capacity; // character storage, the NUL's byte included
    };
    struct emptyblock {
        head h;
        char text[4];
    };
    static emptyblock _empty;

    // A new or grown block gets the text, its NUL and this many spare bytes,
    // so appending a byte at a time reallocates once every 33 bytes.
    static const int spare = 32;

    NSTR() : blk(&_empty.h) {}
    NSTR(const char* s);
    NSTR(const NSTR& s) : blk(s.blk) { ref(); }
    ~NSTR() { deref(); }
    void deref();

    NSTR& operator=(const NSTR& s);
    NSTR& operator=(const char* s);

    operator const char*() const { return chars(); }
    int length() const { return blk->length; }
    char lastchar() const { return blk->length ? chars()[blk->length - 1] : 0; }
    int capacity() const { return blk->capacity; }
    int refcount() const { return blk->count; }
    bool isempty() const { return blk == &_empty.h; }
    const void* block() const { return blk; }

    NSTR& operator+=(char ch);
    NSTR& operator+=(const char* s);
    NSTR& operator+=(const NSTR& s);
    char* lower();

    // Writable storage for up to n characters (n = -1: the current capacity).
    // The text and length stay until releasebuf(n) fixes the length at n
    // (n = -1: up to the first NUL).
    char* lockbuf(int n);
    void releasebuf(int n);

    NSTR operator+(const NSTR& s) const;
    NSTR operator+(const char* s) const;
    NSTR left(int n) const;
    NSTR mid(int start, int count) const;

    // Searches give the index of the match, or -1.
    int find(char ch, int from) const;
    int find(const char* sub, int from) const;
    int findi(const char* sub, int from) const;   // ignores letter case; "" is never found
    int rfind(char ch, int from) const;           // from = -1: from the NUL at length
    // Whole-text wildcard match: '*' any run, '?' one byte, others caseless
    // (A..Z only). Costs about len(s) + len(pattern) steps; a run of
    // pattern bytes between stars that holds a '?' costs up to len(s) times
    // its own length / 64 (base/wildcard.cpp).
    static bool ncmpcard(const char* s, const char* pattern);

private:
    head* blk;
    char* chars() const { return reinterpret_cast<char*>(blk + 1); }
    bool shared() const { return static_cast<uint32_t>(blk->count) > 1; }
    void ref() { if (blk != &_empty.h) blk->count++; }
    static head* alloc(int capacity);
    // Makes the block this string's own with room for newlen characters,
    // keeping the first `keep` characters; the caller writes the rest.
    void own(int newlen, int keep);
    NSTR& append(const char* s, int n);
};
