// Tests of the number formatting and reading and the millisecond tick.
#include <gtest/gtest.h>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include "base/shims.h"

namespace {

// Formats into a heap buffer of exactly the size a caller would provide, so
// a write past it is caught by the address sanitizer.
std::string ul(unsigned long v, int radix, size_t bufsize)
{
    // The buffer has exactly the size a caller would provide, so a write past it is caught.
    std::unique_ptr<char[]> buf(new char[bufsize]);
    // _ultoa must return the buffer it was given.
    EXPECT_EQ(_ultoa(v, buf.get(), radix), buf.get());
    // The string is taken up to the first NUL, so the digits and their terminator must both fit in
    // bufsize.
    return buf.get();
}

std::string u64(unsigned long long v, int radix, size_t bufsize)
{
    std::unique_ptr<char[]> buf(new char[bufsize]);
    EXPECT_EQ(_ui64toa(v, buf.get(), radix), buf.get());
    return buf.get();
}

TEST(shims, ultoa_formats_in_any_radix_within_the_buffer)
{
    struct row {
        unsigned long value;
        int radix;
        size_t bufsize;
        std::string text;
    };
    // bufsize is the digit count plus one for the NUL, e.g. 4294967295 has 10 decimal digits and a
    // buffer of 11. In radix 18, 35 is 1*18+17, giving "1h".
    const row rows[] = {
        {0, 10, 2, "0"},
        {7, 10, 2, "7"},
        {10, 10, 3, "10"},
        {4294967295ul, 10, 11, "4294967295"},
        {255, 16, 3, "ff"},
        {4294967295ul, 16, 9, "ffffffff"},
        {17, 18, 2, "h"},
        {18, 18, 3, "10"},
        {35, 18, 3, "1h"},
        {5, 2, 4, "101"},
        {4294967295ul, 2, 33, std::string(32, '1')},
        {8, 8, 3, "10"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.value) + " radix " + std::to_string(r.radix));
        EXPECT_EQ(ul(r.value, r.radix, r.bufsize), r.text);
    }
}

TEST(shims, ui64toa_formats_64_bit_values_in_any_radix)
{
    struct row {
        unsigned long long value;
        int radix;
        size_t bufsize;
        std::string text;
    };
    // 0x100000000 has 9 hex digits, so the buffer is 10. In radix 18, 323 is 17*18+17, giving
    // "hh".
    const row rows[] = {
        {0, 16, 2, "0"},
        {18446744073709551615ull, 16, 17, "ffffffffffffffff"},
        {4096, 16, 5, "1000"},
        {0x123456789abcdef0ull, 16, 17, "123456789abcdef0"},
        {0x100000000ull, 16, 10, "100000000"},
        {18446744073709551615ull, 10, 21, "18446744073709551615"},
        {18446744073709551615ull, 2, 65, std::string(64, '1')},
        {323, 18, 3, "hh"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.value) + " radix " + std::to_string(r.radix));
        EXPECT_EQ(u64(r.value, r.radix, r.bufsize), r.text);
    }
}

// Each of the 18 digit values has its own symbol, lowercase past 9.
TEST(shims, each_digit_value_has_its_own_symbol)
{
    const char table[] = "0123456789abcdefgh";
    for (int d = 0; d < 18; d++) {
        SCOPED_TRACE(d);
        EXPECT_EQ(ul(d, 18, 2), std::string(1, table[d]));
        EXPECT_EQ(u64(d, 18, 2), std::string(1, table[d]));
        // Adding 18 gives two digits, a "1" followed by digit d.
        EXPECT_EQ(ul(d + 18, 18, 3), std::string("1") + table[d]);
    }
}

// Milliseconds since the epoch, truncated to 32 bits so it wraps the same way as the tick.
uint32_t wallms()
{
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return static_cast<uint32_t>(ms);
}

// The tick is the wall clock in milliseconds modulo 2^32; it is compared
// only through unsigned 32-bit differences.
TEST(shims, the_tick_follows_the_wall_clock)
{
    uint32_t before = wallms();
    unsigned long tick = GetTickCount();
    uint32_t after = wallms();
    // The tick must fit in 32 bits even where unsigned long is wider.
    EXPECT_LE(tick, 0xFFFFFFFFul);
    // The tick is read between two wall readings. The differences are taken as uint32 so a wrap in
    // between still compares, and the +1 allows for a millisecond of rounding.
    EXPECT_LE(static_cast<uint32_t>(tick - before), static_cast<uint32_t>(after - before) + 1);

    unsigned long t0 = GetTickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint32_t passed = static_cast<uint32_t>(GetTickCount() - t0);
    // A 50 ms sleep must show at least 45 ms, allowing for tick granularity, and under 5 s, which
    // rules out a jump.
    EXPECT_GE(passed, 45u);
    EXPECT_LT(passed, 5000u);
}

}  // namespace

TEST(shims, textnumber_reads_a_leading_number_and_clamps_it)
{
    struct row {
        const char* text;
        int32_t value;
    };
    // Leading blanks and a sign are read, and reading stops at the first non-digit. No digits
    // gives 0, and an out-of-range value is clamped to the nearest int32 limit.
    const row rows[] = {
        {"2400", 2400},      {"  2400", 2400},   {"2400xyz", 2400},          {"+7", 7},
        {"-1", -1},          {"abc", 0},         {"", 0},                    {"\t 12", 12},
        {"99999999999", INT32_MAX},              {"-99999999999", INT32_MIN}, {"50ms", 50},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(textnumber(r.text), r.value);
    }
}
