// The memory file: grows by at least doubling (from 256 bytes when empty),
// or exactly to the end of a write that doubling would not cover.
#include "base/nstream.h"
#include <cassert>
#include <cstring>

// The base stream refuses every positioning.
long long nstream::setpos(long long, unsigned long) { return -1; }

nmemfile::nmemfile(unsigned long cap)
    : buffer(new unsigned char[cap]), size(0), capacity(static_cast<uint32_t>(cap)), position(0),
      owns(true)
{
}

nmemfile::~nmemfile()
{
    if (owns) delete[] buffer;
}

long nmemfile::write(const void* data, long n)
{
    assert(n >= 0);
    // Wraps in 32 bits when position + n passes 4 GiB.
    uint32_t end = position + static_cast<uint32_t>(n);
    if (end > capacity) {
        // Grows by the current capacity, doubling it, or by 256 when empty. Example: capacity 256,
        // position 200, n 1000 give end 1200; 944 bytes more are needed, which beats 256, so
        // capacity becomes 1200.
        uint32_t more = capacity ? capacity : 256;
        if (end - capacity > more) more = end - capacity;
        unsigned char* nb = new unsigned char[capacity + more];
        // Only the first size bytes are copied, since bytes past size mean nothing.
        if (size) memcpy(nb, buffer, size);
        if (owns) delete[] buffer;
        buffer = nb;
        // A buffer that was not owned is left alone, but the new one is owned from here on.
        owns = true;
        capacity += more;
    }
    if (n) memcpy(buffer + position, data, n);
    position = end;
    if (end > size) size = end;
    return n;
}

long nmemfile::read(void* data, long n)
{
    // position <= size keeps this unsigned difference from wrapping.
    long k = static_cast<long>(size - position);
    if (n < k) k = n;
    if (k <= 0) return 0;
    memcpy(data, buffer + position, k);
    position += static_cast<uint32_t>(k);
    return k;
}

long long nmemfile::setpos(long long offset, unsigned long mode)
{
    long long target;
    if (mode == 0) target = offset;
    else if (mode == 1) target = position + offset;
    else if (mode == 2) target = size + offset;
    else return -1;
    // Positions past size are refused, so a read never sees bytes beyond the content.
    if (target < 0 || target > size) return -1;
    position = static_cast<uint32_t>(target);
    return target;
}
