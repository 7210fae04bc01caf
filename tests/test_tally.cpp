// The service's totals and its summary line: the line's text, the uptime
// kept across the tick's wrap and clock jumps, the interval in minutes up to
// the largest setting, and the counts of a real session against what the
// clients received. Real sockets on 127.0.0.1; the tick is passed in.
#include <gtest/gtest.h>
#include <climits>
#include <sstream>
#include "servicekit.h"

using namespace servicekit;
using testkit::udppeer;

namespace {

// Sizes below 1024 print as whole bytes with a plural only when not one. Larger sizes print with
// one decimal in the largest unit that stays under 1024.0 after rounding. For example, 5033165
// bytes is about 4.80000019 MiB and prints as 4.8 MiB. UINT64_MAX is just under 16 EiB and rounds
// up to 16.0.
TEST(tally, sizes_and_spans_read_in_whole_units)
{
    const struct {
        uint64_t bytes;
        const char* text;
    } sizes[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {1023, "1023 bytes"},
        {1024, "1.0 KiB"},
        {1048524, "1023.9 KiB"},   // 1023.949 KiB
        {1048525, "1.0 MiB"},      // 1023.950 KiB would print as 1024.0 KiB
        {5033165, "4.8 MiB"},
        {3ull << 40, "3.0 TiB"},
        {UINT64_MAX, "16.0 EiB"},
    };
    for (const auto& r : sizes) {
        SCOPED_TRACE(r.bytes);
        EXPECT_STREQ(sizetext(r.bytes), r.text);
    }
    // Spans drop the milliseconds rather than round them, so 999 ms still reads 0 seconds. Worked:
    // 274329000 ms is 274329 s, that is 3 days (259200 s) plus 15129 s, which is 4 h 12 min 9 s.
    const struct {
        uint64_t ms;
        const char* text;
    } spans[] = {
        {0, "0d 00:00:00"},
        {999, "0d 00:00:00"},
        {86399999, "0d 23:59:59"},
        {274329000, "3d 04:12:09"},
        {1ull << 32, "49d 17:02:47"},               // past the tick's wrap
        {UINT64_MAX, "213503982334d 14:25:51"},
    };
    for (const auto& r : spans) {
        SCOPED_TRACE(r.ms);
        EXPECT_STREQ(spantext(r.ms), r.text);
    }
}

TEST(tally, the_line_names_every_count_in_a_fixed_order)
{
    tally t;
    t.runms = 274329000;
    t.queries = 120;
    t.chunkrequests = 3400;
    t.datagrams = 5012;
    t.bytes = 5033165;
    t.dropped = 0;
    t.wrongpasswords = 1;
    EXPECT_STREQ(t.line(3), "Stats: up 3d 04:12:09, 120 queries, 3400 chunk requests, 5012 datagrams, "
                            "4.8 MiB sent, 3 active jobs, 0 dropped requests, 1 wrong password");
    // Every count set to 1 checks that each noun in the line switches to its singular form on its
    // own.
    tally one;
    one.queries = one.chunkrequests = one.datagrams = one.bytes = one.dropped = one.wrongpasswords = 1;
    EXPECT_STREQ(one.line(1), "Stats: up 0d 00:00:00, 1 query, 1 chunk request, 1 datagram, 1 byte sent, "
                              "1 active job, 1 dropped request, 1 wrong password");
    tally most;
    most.queries = UINT64_MAX;
    EXPECT_NE(NSTR(most.line(0)).find("18446744073709551615 queries", 0), -1);
}

// Each advance adds the unsigned difference from the previous tick, so a wrap still gives the true
// gap. For example, 0xFFFFFF00 to 0x100 is 0x200. A gap over 10 s, or a tick earlier than the last
// one, adds a single 100 ms wake instead. The very first tick only records where counting starts.
TEST(tally, uptime_adds_the_gaps_between_ticks)
{
    struct row {
        const char* name;
        std::vector<uint32_t> ticks;
        uint64_t runms;
    };
    const row rows[] = {
        {"the first tick only starts the count", {123456}, 0},
        {"ordinary wakes", {1000, 1100, 1200, 11200}, 10200},
        {"across the tick's wrap", {0xFFFFFF00u, 0x100}, 0x200},
        {"a gap over 10 s counts as one wake", {5000, 15001}, 100},
        {"a clock set back counts as one wake", {50000, 40000, 40100}, 200},
        {"the same tick twice adds nothing", {7, 7}, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tally t;
        for (uint32_t now : r.ticks) t.advance(now);
        EXPECT_EQ(t.runms, r.runms);
    }
}

TEST(tally, lines_fall_due_once_per_interval_up_to_the_largest_setting)
{
    // Zero and negative settings turn the lines off. The product is kept in 64 bits: 71583 × 60000
    // is 4294980000, above 2^32, and INT_MAX × 60000 is 128849018820000.
    EXPECT_EQ(minutesms(0), 0u);
    EXPECT_EQ(minutesms(-5), 0u);
    EXPECT_EQ(minutesms(1), 60000u);
    EXPECT_EQ(minutesms(71583), 4294980000ull);   // past 32 bits
    EXPECT_EQ(minutesms(INT_MAX), 128849018820000ull);

    struct row {
        const char* name;
        uint64_t every;
        std::vector<uint64_t> at;   // runms at each check
        std::vector<bool> due;
    };
    const uint64_t most = minutesms(INT_MAX);
    // A line falls due once for each multiple of the interval that runms reaches. After a jump,
    // the next line waits for the next multiple above the current runms. For example, after 250000
    // the next line is due at 300000, not at 120000 or 180000.
    const row rows[] = {
        {"off", 0, {0, 60000, most}, {false, false, false}},
        {"each multiple once", 60000, {0, 59999, 60000, 60000, 119999, 120000},
         {false, false, true, false, false, true}},
        {"a span over several intervals gives one line", 60000, {60000, 250000, 299999, 300000},
         {true, true, false, true}},
        {"the largest setting", most, {most - 1, most, most + 1, 2 * most}, {false, true, false, true}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tally t;
        for (size_t i = 0; i < r.at.size(); i++) {
            SCOPED_TRACE(r.at[i]);
            t.runms = r.at[i];
            EXPECT_EQ(t.due(r.every), r.due[i]);
        }
    }
}

// The lines of the output that start with "Stats: ".
std::vector<std::string> statslines(const std::string& out)
{
    std::vector<std::string> got;
    std::istringstream in(out);
    // `rfind` with a start position of 0 only matches at the front, so it tests for the prefix.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Stats: ", 0) == 0) got.push_back(line);
    return got;
}

// A service with a made-up block on a real socket, its totals read back.
class tallyservice : public ::testing::Test {
protected:
    qsserver srv;
    int port = 0;

    void SetUp() override
    {
        // A positive port means the service is bound on a real socket.
        port = bindservice(srv);
        ASSERT_GT(port, 0);
        // Four chunks, so chunk indices run 0 to 3 and resend(4) lies past the block.
        fillchunks(srv, 4);
    }
    // Each datagram is read by the server before the next is sent. This keeps the session's steps
    // in the order the test lists them.
    void feed(udppeer& p, const std::string& d, uint32_t now)
    {
        ASSERT_TRUE(p.send(port, d));
        srv.fd_read(now);
    }
};

TEST_F(tallyservice, a_session_is_counted_as_the_clients_saw_it)
{
    srv.password = "pw";
    srv.book.maxaddressjobs = 1;
    udppeer a, b, nopass;
    stdoutlog out;
    const uint32_t t = 5000;
    feed(a, query(1040, "wrong"), t);               // wrong password
    feed(a, query(1040, "pw"), t);                  // query, 18 bytes
    feed(a, chunkrequest(), t);                     // 4 chunks
    feed(a, resend(2), t);                          // 1 chunk
    feed(a, resend(4), t);                          // past the block: neither
    feed(nopass, chunkrequest(), t);                // no pass: neither
    feed(b, query(1039, "pw"), t);                  // query, 12 bytes
    feed(b, chunkrequest(), t);                     // one job per address: dropped
    // This line is printed before any chunk has streamed, so it counts only the three replies.
    // Their bytes are 34: 18 and 12 for the two queries, leaving 4 for the wrong-password reply.
    srv.saystats(t);
    while (srv.book.jobs.count() > 0) srv.slowstream();
    // 1500 ms later reads as 00:00:01, because the seconds are truncated.
    srv.saystats(t + 1500);

    uint64_t bytes = 0;
    size_t datagrams = 0;
    for (udppeer* p : {&a, &b, &nopass})
        for (const std::string& d : drain(*p)) {
            bytes += d.size();
            datagrams++;
        }
    EXPECT_EQ(datagrams, 8u);   // 3 replies, 5 chunks
    EXPECT_EQ(srv.counts.datagrams, datagrams);
    EXPECT_EQ(srv.counts.bytes, bytes);
    EXPECT_EQ(srv.counts.queries, 2u);
    EXPECT_EQ(srv.counts.wrongpasswords, 1u);
    EXPECT_EQ(srv.counts.chunkrequests, 2u);
    EXPECT_EQ(srv.counts.dropped, 1u);

    std::vector<std::string> lines = statslines(out.text());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Stats: up 0d 00:00:00, 2 queries, 2 chunk requests, 3 datagrams, 34 bytes sent, "
                        "1 active job, 1 dropped request, 1 wrong password");
    EXPECT_EQ(lines[1], "Stats: up 0d 00:00:01, 2 queries, 2 chunk requests, 8 datagrams, " +
                            std::string(sizetext(bytes)) + " sent, 0 active jobs, 1 dropped request, 1 wrong password");
}

// The wake count plus one polls are made, and the first poll only starts the uptime.
TEST(tally, the_duties_print_a_line_every_interval_on_the_tick)
{
    struct row {
        const char* name;
        uint64_t every;
        uint32_t step;   // ms between two wakes
        int wakes;
        std::vector<std::string> ups;   // the uptime of each line
    };
    const row rows[] = {
        {"off", 0, 1000, 200, {}},
        {"every minute, across the tick's wrap", minutesms(1), 1000, 185,
         {"0d 00:01:00", "0d 00:02:00", "0d 00:03:00"}},
        {"wakes 9 s apart: the first wake past each minute", minutesms(1), 9000, 30,
         {"0d 00:01:03", "0d 00:02:06", "0d 00:03:00", "0d 00:04:03"}},
        {"a stopped clock", minutesms(1), 0, 100, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        qsserver s;
        s.statsevery = r.every;
        // This start leaves 65536 ms before the tick wraps, so the one-second rows cross the wrap
        // about a minute in.
        uint32_t now = 0xFFFF0000u;
        stdoutlog out;
        for (int i = 0; i <= r.wakes; i++, now += r.step) s.poll(now);
        std::vector<std::string> lines = statslines(out.text());
        ASSERT_EQ(lines.size(), r.ups.size());
        // "Stats: up " is 10 characters and the uptime is 11, so 21 characters cover both.
        for (size_t i = 0; i < lines.size(); i++)
            EXPECT_EQ(lines[i].substr(0, 21), "Stats: up " + r.ups[i]);
    }
}

}
