// The timed duties of the UDP service: the paced sender's catch-up and
// carry, the order of jobs in a step, the status query and the ageing of
// the game state, announcing, and duties that keep running under steady
// traffic. Real sockets on 127.0.0.1; the tick is passed in.
#include <gtest/gtest.h>
#include <memory>
#include "servicekit.h"

using namespace servicekit;
using testkit::le16;
using testkit::udppeer;

namespace {

const int nchunks = 60;

class pacing : public ::testing::Test {
protected:
    qsserver srv;
    int port = 0;
    udppeer client;

    void SetUp() override
    {
        port = bindservice(srv);
        ASSERT_GT(port, 0);
        fillchunks(srv, nchunks);
    }
    void feed(udppeer& p, const std::string& d, uint32_t now)
    {
        ASSERT_TRUE(p.send(port, d));
        srv.fd_read(now);
    }
    // The client asks for the whole block; the sender's clock is set to t0.
    void start(uint32_t t0)
    {
        stdoutlog quiet;
        feed(client, chunkrequest(), t0);
        srv.streamtime = t0;
    }
};

struct catchuprow {
    int senddelay;
    uint32_t gap;   // ms since the sender last ran
    size_t steps;
};

void PrintTo(const catchuprow& r, std::ostream* os)
{
    *os << "delay " << r.senddelay << " ms, gap " << r.gap << " ms, " << r.steps << " steps";
}

class pacingcatchup : public pacing, public ::testing::WithParamInterface<catchuprow> {};

TEST_P(pacingcatchup, sends_the_missed_steps_after_a_pause)
{
    const catchuprow& r = GetParam();
    srv.senddelay = r.senddelay;
    start(1000000);
    srv.poll(1000000 + r.gap);
    EXPECT_EQ(drain(client).size(), r.steps);
}

INSTANTIATE_TEST_SUITE_P(pauses, pacingcatchup, ::testing::Values(
    catchuprow{200, 1000, 5},
    catchuprow{200, 999, 4},
    catchuprow{200, 10000, 50},
    catchuprow{200, 10001, 0},        // too long a pause counts as 100 ms
    catchuprow{200, 30000, 0},
    catchuprow{100, 30000, 1},
    catchuprow{50, 30000, 2},
    catchuprow{200, 0xFFFFFFFFu, 0},  // the clock went back
    catchuprow{100, 0xFFFFFFFFu, 1},
    catchuprow{10001, 10000, 0},      // such a delay never sends
    catchuprow{11, 100, 9}),
    [](const ::testing::TestParamInfo<catchuprow>& p) {
        const catchuprow& r = p.param;
        std::string gap = r.gap == 0xFFFFFFFFu ? "clock_went_back" : "gap_" + std::to_string(r.gap) + "_ms";
        return "delay_" + std::to_string(r.senddelay) + "_ms_" + gap;
    });

TEST_F(pacing, the_remainder_carries_over)
{
    const uint32_t t0 = 0xFFFFFF00u;   // across the tick wrap
    start(t0);
    const std::pair<uint32_t, size_t> polls[] = {
        {150, 0}, {300, 1}, {399, 0}, {400, 1}, {1400, 5}, {1450, 0}, {1600, 1},
    };
    for (const auto& p : polls) {
        SCOPED_TRACE(p.first);
        srv.poll(t0 + p.first);
        EXPECT_EQ(drain(client, 20).size(), p.second);
    }
}

TEST_F(pacing, the_newest_job_goes_first_and_finished_jobs_leave)
{
    // Three clients on one port of three addresses. Once they have asked,
    // one socket on the wildcard address takes all that is sent to that
    // port, so the order of sending shows.
    int p = testkit::freeudpport();
    {
        udppeer a("127.0.0.2", p), b("127.0.0.3", p), c("127.0.0.4", p);
        ASSERT_GE(a.fd(), 0);
        ASSERT_GE(b.fd(), 0);
        ASSERT_GE(c.fd(), 0);
        stdoutlog quiet;
        feed(a, resend(0), 1000);
        feed(b, resend(1), 1000);
        feed(b, resend(2), 1000);
        feed(c, resend(3), 1000);
        feed(c, resend(4), 1000);
        feed(c, resend(5), 1000);
    }
    udppeer all("0.0.0.0", p);
    ASSERT_GE(all.fd(), 0);
    const int left[] = {2, 1, 0};
    for (int step = 0; step < 3; step++) {
        srv.slowstream();
        EXPECT_EQ(srv.book.jobs.count(), left[step]) << step;
    }
    std::vector<std::string> got = drain(all);
    const int want[] = {3, 1, 0, 4, 2, 5};
    ASSERT_EQ(got.size(), 6u);
    for (int i = 0; i < 6; i++) EXPECT_EQ(got[i], chunkbytes(want[i])) << i;
}

TEST_F(pacing, steady_traffic_does_not_stop_the_duties)
{
    // A datagram every 30 ms for 2.1 s: the duties still run whenever
    // 100 ms have passed since they last ran (every 120 ms here), the carry
    // keeps the pace, and the status query still goes out.
    udppeer game, other;
    srv.gameport = static_cast<uint16_t>(game.port() - 1);
    srv.senddelay = 100;
    const uint32_t t0 = 50000;
    start(t0);
    srv.onwait(t0, false);
    drain(client, 20);
    drain(game, 20);
    stdoutlog quiet;
    for (uint32_t k = 1; k <= 70; k++) {
        ASSERT_TRUE(other.send(port, query(1040, "")));
        srv.onwait(t0 + 30 * k, true);
    }
    EXPECT_EQ(drain(client).size(), 20u);   // duties last ran at 2040 ms
    EXPECT_EQ(drain(other).size(), 70u);
    EXPECT_EQ(drain(game, 20).size(), 1u);
}

TEST_F(pacing, a_status_query_goes_out_every_two_seconds)
{
    udppeer game;
    srv.gameport = static_cast<uint16_t>(game.port() - 1);
    const std::pair<uint32_t, bool> polls[] = {
        {100000, true}, {101000, false}, {102000, false}, {102001, true}, {104001, false}, {110000, true},
    };
    for (const auto& p : polls) {
        SCOPED_TRACE(p.first);
        srv.poll(p.first);
        std::string got;
        int from = 0;
        bool sent = game.recv(got, p.second ? 1000 : 20, &from);
        EXPECT_EQ(sent, p.second);
        if (sent) {
            EXPECT_EQ(got, "\\rules\\");
            EXPECT_EQ(from, port);
        }
    }
}

TEST_F(pacing, the_game_state_goes_stale)
{
    udppeer game;
    srv.gameport = static_cast<uint16_t>(game.port() - 1);
    feed(game, "\\gstate\\5\\", 100000);
    const struct {
        uint32_t at;
        int state;
    } polls[] = {
        {102001, 5},
        {110000, 5},    // exactly 10 s after the reply: not yet stale
        {110001, 5},    // stale, but no query is due
        {112001, -1},   // the next query finds it stale
        {130000, -1},
    };
    for (const auto& p : polls) {
        SCOPED_TRACE(p.at);
        srv.poll(p.at);
        EXPECT_EQ(srv.gamestate, p.state);
    }
    stdoutlog quiet;
    feed(client, query(1040, ""), 113001);
    drain(client, 20);
    udppeer asker;
    feed(asker, query(1040, ""), 113001);
    std::string got;
    ASSERT_TRUE(asker.recv(got, 1000));
    ASSERT_EQ(got.size(), 18u);
    EXPECT_EQ(testkit::getle32(got, 12), 1000u);
    EXPECT_EQ(testkit::getle16(got, 16), 0xFFFFu);
}

class pacingannounce : public pacing {
protected:
    std::unique_ptr<udppeer> browser;
    void SetUp() override
    {
        pacing::SetUp();
        browser.reset(new udppeer("127.0.0.1", 48124));
        if (browser->fd() < 0) GTEST_SKIP() << "port 48124 is busy";
        srv.browserhost = "127.0.0.1";
        srv.gameport = 2302;
    }
    // Announces from this service only: another test's server may share the port.
    int announces()
    {
        int n = 0;
        std::string d;
        int from = 0;
        while (n < 100 && browser->recv(d, 50, &from)) {
            if (from != port) continue;
            EXPECT_EQ(d, std::string("\xfe\xff\x7f\x00\xfe\x08", 6));
            n++;
        }
        return n;
    }
};

TEST_F(pacingannounce, announces_every_fifteen_minutes)
{
    srv.announce = true;
    const uint32_t t = 5000000;
    const std::pair<uint32_t, int> polls[] = {{t, 1}, {t + 900000, 0}, {t + 900001, 1}, {t + 1000000, 0}};
    for (const auto& p : polls) {
        SCOPED_TRACE(p.first);
        stdoutlog out;
        srv.poll(p.first);
        EXPECT_EQ(out.text(), p.second ? "Announcing to the Quill-Sync browser server\n" : "");
        EXPECT_EQ(announces(), p.second);
    }
}

TEST_F(pacingannounce, announce_off_still_restarts_the_interval)
{
    const uint32_t t = 5000000;
    stdoutlog out;
    srv.poll(t);
    EXPECT_EQ(announces(), 0);
    srv.announce = true;
    srv.poll(t + 900000);
    EXPECT_EQ(announces(), 0);
    srv.poll(t + 900001);
    EXPECT_EQ(announces(), 1);
    EXPECT_EQ(out.text(), "Announcing to the Quill-Sync browser server\n");
}

TEST_F(pacing, an_unresolvable_browser_host_is_warned_about)
{
    srv.announce = true;
    srv.browserhost = "255.255.255.255";   // the all-ones address counts as none
    stdoutlog out;
    srv.poll(5000000);
    EXPECT_EQ(out.text(), "Announcing to the Quill-Sync browser server\n"
                          "Warning: Could not resolve IP to browser server\n");
}

TEST(pacingstate, a_fresh_service_has_the_default_state)
{
    qsserver srv;
    EXPECT_EQ(srv.gamestate, -1);
    EXPECT_EQ(srv.senddelay, 200);
    EXPECT_FALSE(srv.announce);
    EXPECT_TRUE(srv.password.isempty());
    EXPECT_EQ(srv.book.jobs.count(), 0);
    EXPECT_EQ(srv.fd, -1);
}

}
