// Byte streams: the abstract stream the block writers write to, and its one
// implementation, a stream over a growable buffer in memory.
#pragma once
#include <cassert>
#include <cstdint>

class nstream {
public:
    virtual ~nstream() {}
    virtual long write(const void* data, long n) = 0;
    virtual long read(void* data, long n) = 0;
    // mode 0: from the start, 1: from the position, 2: from the end.
    // Gives the new position, or -1 when positioning is refused.
    virtual long long setpos(long long offset, unsigned long mode);
};

// Invariant: position <= size <= capacity; bytes past size mean nothing.
class nmemfile : public nstream {
public:
    unsigned char* buffer;
    uint32_t size;
    uint32_t capacity;
    uint32_t position;
    bool owns;

    explicit nmemfile(unsigned long capacity);
    ~nmemfile() override;
    nmemfile(const nmemfile&) = delete;
    nmemfile& operator=(const nmemfile&) = delete;

    long write(const void* data, long n) override;   // always takes all n bytes
    long read(void* data, long n) override;          // 0 at the end of the content
    long long setpos(long long offset, unsigned long mode) override;   // never past size

    unsigned char* getbuf() const { return buffer; }
    uint32_t getsize() const { return size; }
    // For a buffer filled directly: n must not exceed the capacity.
    void setsize(unsigned long n)
    {
        assert(n <= capacity);
        size = static_cast<uint32_t>(n);
        if (position > size) position = size;
    }
};
