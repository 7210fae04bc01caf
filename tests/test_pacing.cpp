// The timed duties of the UDP service: the paced sender's catch-up and
// carry, the order of jobs in a step, its batches with the datagrams that
// fail among them, the time limit of a pass with the turns it leaves to the
// next and the loop's wait, the status query and the ageing of the game
// state, announcing, and duties that keep running under steady traffic.
// Real sockets on 127.0.0.1; the tick and the pass clock are passed in.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <memory>
#include "servicekit.h"

using namespace servicekit;
using testkit::le16;
using testkit::udppeer;

namespace {

const int nchunks = 60;

// The pass clock of the tests, in us: every reading moves it on by
// passcost, as if each job visited took that long; 0 stands it still.
uint64_t fakeus = 0;
uint64_t passcost = 0;
uint64_t fakeclock() { return fakeus += passcost; }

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
        passcost = 0;
        srv.passclock = fakeclock;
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

// One datagram as it arrived at a socket on the wildcard address: the
// address it was sent to and its bytes.
struct arrival {
    std::string to;
    std::string bytes;
};

// Every datagram that reaches fd until it stays quiet for quietms; fd
// must have IP_PKTINFO on.
std::vector<arrival> arrivals(int fd, int quietms = 50)
{
    std::vector<arrival> got;
    for (pollfd p = {fd, POLLIN, 0}; got.size() < 100000 && ::poll(&p, 1, quietms) > 0;) {
        char buf[65536];
        char control[256];
        iovec iov = {buf, sizeof buf};
        msghdr m;
        memset(&m, 0, sizeof m);
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &m, 0);
        if (n < 0) break;
        arrival a{"?", std::string(buf, static_cast<size_t>(n))};
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
            in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof info);
            a.to = inet_ntoa(info.ipi_addr);
        }
        got.push_back(a);
    }
    return got;
}

// A step's jobs, made straight in the book, one for each letter of a
// pattern in the order the step visits them (newest first): 'o' a client
// at 127.0.0.(i + 2) on one shared port, 'z' the same address at port 0
// and 'b' the broadcast address, which the socket may not send to. The
// job at place i has chunk i queued twice, so a datagram names its job.
// One socket on the wildcard address takes all that arrives at the port.
class pacingbatch : public pacing {
protected:
    int shared = 0;
    std::unique_ptr<udppeer> all;

    void SetUp() override
    {
        pacing::SetUp();
        fillchunks(srv, 200);
        shared = testkit::freeudpport();
        all.reset(new udppeer("0.0.0.0", shared));
        ASSERT_GE(all->fd(), 0);
        int one = 1;
        ASSERT_EQ(setsockopt(all->fd(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one), 0);
        // bytes: a step's 150 datagrams wait here until the step is over;
        // the usual 208 KiB hold about 250 of them, so this is room to spare
        // where the system allows it.
        int room = 1 << 20;
        setsockopt(all->fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    static std::string address(size_t i) { return "127.0.0." + std::to_string(i + 2); }
    void makejobs(const std::string& pattern)
    {
        for (size_t i = pattern.size(); i-- > 0;) {
            char c = pattern[i];
            uint32_t ip = inet_addr(c == 'b' ? "255.255.255.255" : address(i).c_str());
            int port = c == 'o' ? shared : c == 'z' ? 0 : 1000 + static_cast<int>(i);
            int index = static_cast<int>(i);
            ASSERT_TRUE(srv.book.admit(ip, port, index, index, srv.chunks.count()));
            ASSERT_TRUE(srv.book.admit(ip, port, index, index, srv.chunks.count()));
        }
    }
    // What a step over the pattern's jobs must deliver: the 'o' jobs'
    // chunks in the order of the visits, each to its own address.
    static std::vector<arrival> delivered(const std::string& pattern)
    {
        std::vector<arrival> want;
        for (size_t i = 0; i < pattern.size(); i++)
            if (pattern[i] == 'o') want.push_back({address(i), chunkbytes(static_cast<int>(i))});
        return want;
    }
    void expectsame(const std::vector<arrival>& got, const std::vector<arrival>& want)
    {
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].to, want[i].to) << i;
            EXPECT_TRUE(got[i].bytes == want[i].bytes) << i;
        }
    }
};

TEST_F(pacingbatch, a_step_of_many_batches_keeps_order_and_destinations)
{
    // 150 jobs: two full batches and part of a third in each step.
    const std::string pattern(150, 'o');
    makejobs(pattern);
    for (int step = 0; step < 2; step++) {
        SCOPED_TRACE(step);
        srv.slowstream();
        expectsame(arrivals(all->fd()), delivered(pattern));
    }
    EXPECT_EQ(srv.book.jobs.count(), 0);
}

struct failrow {
    const char* name;
    std::string pattern;
};

TEST_F(pacingbatch, a_datagram_that_fails_is_left_out_and_the_rest_go_on)
{
    // Each failing datagram leaves its job's queue, as a single send that
    // fails does, and the next step tries that job's next datagram.
    const int full = simsock::batchmax;
    const failrow rows[] = {
        {"first of the batch", "zoooo"},
        {"in the middle", "oobooo"},
        {"last of the batch", "ooooz"},
        {"one after another", "ozbzbo"},
        {"all of them", "zbzb"},
        {"last of a full batch", std::string(full - 1, 'o') + "b" + std::string(10, 'o')},
        {"first of the next batch", std::string(full, 'o') + "z" + std::string(10, 'o')},
    };
    for (const failrow& r : rows) {
        SCOPED_TRACE(r.name);
        makejobs(r.pattern);
        for (int step = 0; step < 2; step++) {
            SCOPED_TRACE(step);
            srv.slowstream();
            expectsame(arrivals(all->fd(), 20), delivered(r.pattern));
        }
        EXPECT_EQ(srv.book.jobs.count(), 0);
        EXPECT_EQ(srv.book.sends.used, 0);
    }
}

// Jobs that tell themselves apart: job j, on address 127.0.0.(j + 2), has
// chunk j queued each[j] times, so the chunk in a datagram names its job.
// All jobs share one port, which one socket on the wildcard address takes
// over once they have asked, so the order of sending shows.
class pacingpass : public pacing {
protected:
    std::unique_ptr<udppeer> all;

    void queuejobs(const std::vector<int>& each, uint32_t t0)
    {
        int p = testkit::freeudpport();
        {
            std::vector<std::unique_ptr<udppeer> > jobs;
            stdoutlog quiet;
            for (size_t j = 0; j < each.size(); j++) {
                std::string ip = "127.0.0." + std::to_string(j + 2);
                jobs.emplace_back(new udppeer(ip.c_str(), p));
                ASSERT_GE(jobs.back()->fd(), 0) << ip;
                for (int k = 0; k < each[j]; k++) feed(*jobs.back(), resend(static_cast<unsigned>(j)), t0);
            }
        }
        all.reset(new udppeer("0.0.0.0", p));
        ASSERT_GE(all->fd(), 0);
        srv.streamtime = t0;
    }
    // The jobs that were sent a datagram since the last look, in order.
    std::vector<int> sent()
    {
        std::vector<int> jobs;
        for (const std::string& d : drain(*all, 20)) jobs.push_back(static_cast<int>(testkit::getle16(d, 0)));
        return jobs;
    }
};

// count turns of n jobs that never run dry, newest first, from job `from` on.
std::vector<int> turns(int n, int from, int count)
{
    std::vector<int> jobs;
    for (int j = from; count > 0; count--, j = j > 0 ? j - 1 : n - 1) jobs.push_back(j);
    return jobs;
}

struct limitrow {
    int senddelay;
    uint64_t cost;   // us per job visited
    uint32_t gap;    // ms since the sender last ran
    int sent;
};

void PrintTo(const limitrow& r, std::ostream* os)
{
    *os << "delay " << r.senddelay << " ms, " << r.cost << " us a job, gap " << r.gap << " ms";
}

class pacinglimit : public pacingpass, public ::testing::WithParamInterface<limitrow> {};

TEST_P(pacinglimit, a_pass_stops_once_its_time_is_up)
{
    const limitrow& r = GetParam();
    const int n = 40;
    srv.senddelay = r.senddelay;
    queuejobs(std::vector<int>(n, 5), 7000);
    passcost = r.cost;
    srv.poll(7000 + r.gap);
    EXPECT_EQ(sent(), turns(n, n - 1, r.sent));
}

INSTANTIATE_TEST_SUITE_P(passes, pacinglimit, ::testing::Values(
    limitrow{20, 1000, 1000, 20},     // one send delay
    limitrow{50, 1000, 1000, 50},
    limitrow{200, 1000, 1000, 100},   // at most 100 ms, however long the delay
    limitrow{11, 1000, 1000, 11},
    limitrow{20, 1500, 1000, 14},     // the job that crosses the limit is the last
    limitrow{200, 1000, 400, 80},     // what is owed fits: all of it goes out
    limitrow{20, 0, 100, 200}),       // a clock that stands still never stops a pass
    [](const ::testing::TestParamInfo<limitrow>& p) {
        const limitrow& r = p.param;
        return "delay_" + std::to_string(r.senddelay) + "_ms_" + std::to_string(r.cost) + "_us_a_job_gap_" +
               std::to_string(r.gap) + "_ms";
    });

TEST_F(pacingpass, the_next_pass_starts_fresh_with_the_jobs_left_over)
{
    // 30 jobs, 20 ms a pass. The pass at 1000 ms owes 50 steps and gets
    // through 20 jobs at 1 ms a job; of the rest of its debt it keeps 20 ms,
    // one step. Each pass has its whole 20 ms, and goes on with the jobs the
    // last one did not reach.
    const int n = 30;
    srv.senddelay = 20;
    const uint32_t t0 = 0xFFFFF000u;   // across the tick wrap
    queuejobs(std::vector<int>(n, 9), t0);
    const struct {
        uint32_t at;
        uint64_t cost;   // us per job visited
        int from, count;
    } polls[] = {
        {1000, 1000, 29, 20},
        {1001, 0, 9, 40},      // the 10 jobs left over and the one step kept, no more
        {1019, 1000, 0, 0},
        {1020, 1000, 29, 20},
        {1025, 1000, 9, 10},   // only the jobs left over: no step is due
        {1040, 1000, 29, 20},
        {1060, 1000, 9, 20},   // the jobs left over, then the next step begins
    };
    for (const auto& p : polls) {
        SCOPED_TRACE(p.at);
        passcost = p.cost;
        srv.poll(t0 + p.at);
        EXPECT_EQ(sent(), turns(n, p.from, p.count));
    }
}

TEST_F(pacingpass, jobs_take_turns_while_some_run_dry_part_way)
{
    // Job j has j % 4 + 1 datagrams queued, so jobs leave in the middle of
    // passes that stop part way. A job may have its next datagram only when
    // no job still queued has had fewer, and every datagram goes out.
    const int n = 24;
    std::vector<int> queued;
    for (int j = 0; j < n; j++) queued.push_back(j % 4 + 1);
    srv.senddelay = 20;
    queuejobs(queued, 3000);
    passcost = 1000;
    std::vector<int> got;
    for (uint32_t t = 3020; t <= 3200 && srv.book.jobs.count() > 0; t += 20) {
        srv.poll(t);
        std::vector<int> pass = sent();
        EXPECT_LE(pass.size(), 20u) << t;
        got.insert(got.end(), pass.begin(), pass.end());
    }
    std::vector<int> had(n, 0);
    for (size_t i = 0; i < got.size(); i++) {
        int j = got[i];
        ASSERT_TRUE(j >= 0 && j < n) << i;
        for (int k = 0; k < n; k++) {
            if (had[k] < queued[k]) {
                EXPECT_GE(had[k], had[j]) << "datagram " << i << " to job " << j << " before job " << k;
            }
        }
        had[j]++;
    }
    EXPECT_EQ(had, queued);
}

TEST_F(pacingpass, the_loop_wakes_for_the_next_step)
{
    // Five jobs. The loop waits until the next step is due, not at all
    // while a step is part way, and never over a loop period.
    const uint32_t t0 = 9000;
    queuejobs(std::vector<int>(5, 60), t0);
    const struct {
        uint32_t at;
        int delay;
        uint64_t cost;      // us per job visited
        size_t sent;
        int wait;           // ms, asked at `at`
        uint32_t later;
        int waitlater;      // ms, asked at `later`
    } polls[] = {
        {9100, 20, 0, 25, 20, 9113, 7},
        {9125, 20, 0, 5, 15, 9140, 0},          // 5 ms carried
        {9200, 20, 5000, 4, 0, 9201, 0},        // out of time, job 0 left over
        {9201, 20, 0, 6, 19, 9220, 0},          // job 0 and the step kept
        {9500, 250, 0, 5, 100, 9690, 10},       // 50 ms carried
    };
    for (const auto& p : polls) {
        SCOPED_TRACE(p.at);
        srv.senddelay = p.delay;
        passcost = p.cost;
        srv.poll(p.at);
        EXPECT_EQ(sent().size(), p.sent);
        EXPECT_EQ(srv.waitms(p.at), p.wait);
        EXPECT_EQ(srv.waitms(p.later), p.waitlater);
    }
    // Without jobs, a loop period.
    while (srv.book.jobs.count() > 0) srv.slowstream();
    EXPECT_EQ(srv.waitms(9500), 100);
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
