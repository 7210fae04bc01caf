// The download progress: how often the bar and the plain lines are printed
// and what they say, on ticks passed in.
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include "tools/bytebar.h"

namespace {

// What a bar printed, read back from its temp file.
std::string printed(FILE* f)
{
    std::string s;
    rewind(f);
    for (int c; (c = fgetc(f)) != EOF;) s += static_cast<char>(c);
    return s;
}

}

TEST(bytebar, prints_no_more_often_than_its_pace_and_always_the_end_on_a_terminal)
{
    const uint64_t total = 100 << 20;
    struct row {
        const char* what;
        bool tty;
        uint32_t at;      // ms after the start
        uint64_t have;
        bool prints;
    } rows[] = {
        {"terminal, too soon", true, 99, 1 << 20, false},
        {"terminal, after 100 ms", true, 100, 2 << 20, true},
        {"terminal, too soon after a redraw", true, 150, 3 << 20, false},
        {"terminal, the end at once", true, 160, total, true},
        {"plain, too soon", false, 4999, 10 << 20, false},
        {"plain, after 5 s", false, 5000, 20 << 20, true},
        {"plain, the end is no reason", false, 5100, total, false},
    };
    FILE* f[2] = {tmpfile(), tmpfile()};
    ASSERT_TRUE(f[0] && f[1]);
    // The start tick sits near the wrap of the 32-bit tick.
    const uint32_t start = 0xFFFFFF00u;
    bytebar bars[2] = {bytebar(f[0], false, "pkg", total, 0, start), bytebar(f[1], true, "pkg", total, 0, start)};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(bars[r.tty].update(r.have, start + r.at), r.prints);
    }
    EXPECT_EQ(printed(f[0]), "pkg: 20.0 of 100.0 MiB, 4.0 MiB/s, 20 s left\n");
    bars[1].finish();
    std::string bar = printed(f[1]);
    EXPECT_NE(bar.find("\r[" + std::string(24, '#') + "] 100.0 of 100.0 MiB"), std::string::npos) << bar;
    EXPECT_EQ(bar.back(), '\n');
    fclose(f[0]);
    fclose(f[1]);
}
