// Number formatting and reading, the wall-clock tick and the steady clock.
#include "base/shims.h"
#include <cassert>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <sys/time.h>
#include <time.h>

static char* digits(unsigned long long value, char* buffer, int radix)
{
    assert(radix >= 2 && radix <= 18);
    static const char table[] = "0123456789abcdefgh";
    // 64 binary digits is the longest output. The do-while gives "0" for zero instead of an empty
    // text.
    char tmp[65];
    int n = 0;
    do {
        tmp[n++] = table[value % radix];
        value /= radix;
    } while (value);
    for (int i = 0; i < n; i++) buffer[i] = tmp[n - 1 - i];
    buffer[n] = 0;
    return buffer;
}

char* _ultoa(unsigned long value, char* buffer, int radix)
{
    // The cast keeps only the low 32 bits even where long is 64 bits wide.
    return digits(static_cast<uint32_t>(value), buffer, radix);
}

char* _ui64toa(unsigned long long value, char* buffer, int radix)
{
    return digits(value, buffer, radix);
}

int32_t textnumber(const char* text)
{
    // Where long is 64 bits, strtol gives a wider range than int32, so the value is clamped below.
    long v = strtol(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

unsigned long GetTickCount()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    // Seconds times 1000 overflows 32 bits and wraps modulo 2^32. That is why ticks are only
    // compared by their unsigned difference.
    return static_cast<uint32_t>(static_cast<uint32_t>(tv.tv_sec) * 1000u +
                                 static_cast<uint32_t>(tv.tv_usec / 1000));
}

uint64_t steadyus()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // CLOCK_MONOTONIC is not moved by changes to the wall clock.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}
