// Number formatting and reading, the millisecond tick and a steady
// microsecond clock, under the names the rest of the code calls them by.
#pragma once
#include <cstdint>

// Digits of value in radix 2..18 ("0123456789abcdefgh"), most significant
// first, no sign or prefix. Buffer: 11 bytes for 32-bit radix 10, 17 for
// 64-bit radix 16, 65 for radix 2. _ultoa formats the low 32 bits of value.
char* _ultoa(unsigned long value, char* buffer, int radix);
char* _ui64toa(unsigned long long value, char* buffer, int radix);

// The number at the start of a text the way strtol reads it in base 10
// (blanks and a sign allowed, no digits gives 0), clamped to 32 bits.
int32_t textnumber(const char* text);

// Wall-clock milliseconds truncated to 32 bits: it wraps every ~49.7 days
// and jumps with the clock, so only ever compare ticks by their unsigned
// 32-bit difference now - then.
unsigned long GetTickCount();

// Microseconds since some fixed point, from a clock that never jumps: for
// timing a piece of work, where the tick's jumps would mislead.
uint64_t steadyus();
