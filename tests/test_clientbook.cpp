// The client books of the UDP service on their own, in process: admitting
// at each limit, releasing finished jobs (and the sending step in progress
// with them), passes at the edge of their life, the sweep and the drop
// warning. Every tick is passed in, and after each change the lists are
// checked against each other.
#include <gtest/gtest.h>
#include <map>
#include <vector>
#include "service/clientbook.h"

namespace {

const uint32_t ipa = 0x0100007f, ipb = 0x0200007f, ipc = 0x0300007f;

// Rebuilds what the index, the address counts and the pending counts
// should hold from the jobs and their queues, and compares.
void expectinstep(const clientbook& b)
{
    std::map<uint32_t, int> peraddress;
    int runs = 0;
    EXPECT_EQ(b.jobindex.size(), static_cast<size_t>(b.jobs.count()));
    for (int i = 0; i < b.jobs.count(); i++) {
        const clientjob& job = *b.jobs.data[i];
        auto it = b.jobindex.find(clientbook::peerkey(job.ip, job.cport));
        EXPECT_TRUE(it != b.jobindex.end() && it->second == &job) << "job " << i << " not indexed";
        peraddress[job.ip]++;
        int pending = 0, last = -1;
        for (int q = job.queue; q >= 0; q = b.sends.slots.data[q].link) {
            pending += b.sends.slots.data[q].last - b.sends.slots.data[q].next + 1;
            last = q;
            runs++;
        }
        EXPECT_EQ(job.pending, pending) << "job " << i;
        EXPECT_EQ(job.tail, last) << "job " << i;
    }
    EXPECT_EQ(b.sends.used, runs);
    EXPECT_EQ(b.jobsperaddress, (std::unordered_map<uint32_t, int>(peraddress.begin(), peraddress.end())));
}

// One sending step, oldest job first: the chunks taken, then the release.
std::vector<int> step(clientbook& b)
{
    std::vector<int> sent;
    for (int i = 0; i < b.jobs.count(); i++)
        if (b.jobs.data[i]->queue >= 0) sent.push_back(b.nextchunk(*b.jobs.data[i]));
    b.release();
    return sent;
}

TEST(clientbook, admit_stops_exactly_at_each_limit)
{
    struct ask {
        uint32_t ip;
        int port, first, last;
        bool admitted;
    };
    struct row {
        const char* name;
        int peraddress, alljobs, queued;   // the limits
        int chunkcount;
        std::vector<ask> asks;
        int jobs;                          // afterwards
    };
    const row rows[] = {
        {"jobs per address", 2, 9, 99, 5,
         {{ipa, 1, 0, 4, true}, {ipa, 2, 3, 3, true}, {ipa, 3, 0, 4, false}, {ipb, 3, 0, 4, true},
          {ipa, 1, 1, 1, true}}, 3},
        {"no job for any address", 0, 9, 99, 5, {{ipa, 1, 0, 4, false}, {ipa, 1, 0, -1, false}}, 0},
        {"jobs in all", 9, 2, 99, 5,
         {{ipa, 1, 0, 4, true}, {ipb, 1, 2, 2, true}, {ipc, 1, 0, 4, false}, {ipa, 1, 1, 1, true}}, 2},
        {"queued runs; an empty request still makes a job", 9, 9, 2, 5,
         {{ipa, 1, 0, 4, true}, {ipb, 1, 3, 3, true}, {ipc, 1, 2, 2, false}, {ipa, 1, 1, 1, false},
          {ipc, 1, 0, -1, true}}, 3},
        {"one job: two whole blocks and 256 datagrams", 9, 9, 99, 5,
         {{ipa, 1, 0, 265, true}, {ipa, 1, 0, 0, false}, {ipa, 1, 0, -1, true}, {ipb, 1, 0, 266, false},
          {ipb, 1, 0, 265, true}}, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        clientbook b;
        b.maxaddressjobs = r.peraddress;
        b.maxjobs = r.alljobs;
        b.maxqueued = r.queued;
        for (size_t i = 0; i < r.asks.size(); i++) {
            const ask& a = r.asks[i];
            EXPECT_EQ(b.admit(a.ip, a.port, a.first, a.last, r.chunkcount), a.admitted) << "ask " << i;
            expectinstep(b);
        }
        EXPECT_EQ(b.jobs.count(), r.jobs);
    }
}

TEST(clientbook, default_limits_hold_at_their_edge)
{
    clientbook b;
    for (int port = 1; port <= 16; port++) ASSERT_TRUE(b.admit(ipa, port, 0, 0, 1));
    EXPECT_FALSE(b.admit(ipa, 17, 0, 0, 1));
    for (uint32_t i = 16; i < 16384; i++) ASSERT_TRUE(b.admit(0x10000 + i / 16, static_cast<int>(i % 16), 0, 0, 1));
    EXPECT_FALSE(b.admit(ipb, 1, 0, 0, 1));
    // 64 single runs on each of the 16 384 jobs fill the pool.
    for (int k = 1; k < 64; k++)
        for (int i = 0; i < b.jobs.count(); i++) ASSERT_TRUE(b.admit(b.jobs.data[i]->ip, b.jobs.data[i]->cport, 0, 0, 1));
    EXPECT_EQ(b.sends.used, 1048576);
    EXPECT_FALSE(b.admit(ipa, 1, 0, 0, 1));
    expectinstep(b);
    for (uint32_t i = 0; i < 65536; i++) ASSERT_TRUE(b.grant(1000, i, 1));
    EXPECT_FALSE(b.grant(1000, ipa, 2));
}

TEST(clientbook, release_keeps_the_address_counts_in_step)
{
    clientbook b;
    ASSERT_TRUE(b.admit(ipa, 1, 0, 0, 5));
    ASSERT_TRUE(b.admit(ipa, 2, 1, 3, 5));
    ASSERT_TRUE(b.admit(ipb, 3, 4, 4, 5));
    ASSERT_TRUE(b.admit(ipc, 4, 0, -1, 5));   // nothing queued: leaves at the next release
    ASSERT_TRUE(b.admit(ipa, 5, 2, 3, 5));
    ASSERT_TRUE(b.admit(ipa, 2, 0, 0, 5));    // queued behind 1..3
    struct row {
        std::vector<int> sent;
        std::vector<int> left;   // ports of the jobs left, in order
        int ajobs;               // jobs of ipa, 0: no entry
    };
    const row steps[] = {
        {{0, 1, 4, 2}, {2, 5}, 2},
        {{2, 3}, {2}, 1},
        {{3}, {2}, 1},
        {{0}, {}, 0},
        {{}, {}, 0},
    };
    for (size_t s = 0; s < sizeof steps / sizeof steps[0]; s++) {
        SCOPED_TRACE(s);
        EXPECT_EQ(step(b), steps[s].sent);
        std::vector<int> left;
        for (int i = 0; i < b.jobs.count(); i++) left.push_back(b.jobs.data[i]->cport);
        EXPECT_EQ(left, steps[s].left);
        EXPECT_EQ(b.jobsperaddress.count(ipa) ? b.jobsperaddress.at(ipa) : 0, steps[s].ajobs);
        EXPECT_EQ(b.jobsperaddress.count(ipb), 0u);
        EXPECT_EQ(b.jobsperaddress.count(ipc), 0u);
        expectinstep(b);
    }
    // The address may open all its jobs again.
    b.maxaddressjobs = 2;
    EXPECT_TRUE(b.admit(ipa, 1, 0, 0, 5));
    EXPECT_TRUE(b.admit(ipa, 2, 0, 0, 5));
    EXPECT_FALSE(b.admit(ipa, 3, 0, 0, 5));
}

TEST(clientbook, release_keeps_the_step_in_progress_on_its_place)
{
    // Ports 1..6 oldest first; 1, 3 and 6 have nothing queued and leave.
    struct row {
        int stepnext;   // before the release
        int port;       // of the job it is on afterwards, 0: no step in progress
    };
    const row rows[] = {
        {-1, 0},
        {0, 0},   // its job leaves and no older one stays: the step has ended
        {1, 2},
        {2, 2},   // on a leaving job: the nearest older one that stays
        {4, 5},
        {5, 5},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.stepnext);
        clientbook b;
        for (int port = 1; port <= 6; port++) {
            bool empty = port == 1 || port == 3 || port == 6;
            ASSERT_TRUE(b.admit(ipa, port, 0, empty ? -1 : 0, 5));
        }
        b.stepnext = r.stepnext;
        b.release();
        ASSERT_EQ(b.jobs.count(), 3);
        EXPECT_EQ(b.stepnext < 0 ? 0 : b.jobs.data[b.stepnext]->cport, r.port);
        expectinstep(b);
    }
}

TEST(clientbook, a_pass_lasts_ten_minutes_from_its_last_grant)
{
    struct row {
        const char* name;
        std::vector<uint32_t> grants;   // ticks of the grants to ipa:1
        uint32_t ip;
        int port;
        uint32_t at;
        bool has;
    };
    const row rows[] = {
        {"never granted", {}, ipa, 1, 1000, false},
        {"just granted", {1000}, ipa, 1, 1000, true},
        {"exactly ten minutes on", {1000}, ipa, 1, 601000, true},
        {"a moment too late", {1000}, ipa, 1, 601001, false},
        {"renewed", {1000, 500000}, ipa, 1, 1100000, true},
        {"renewed, then too late", {1000, 500000}, ipa, 1, 1100001, false},
        {"across the tick wrap", {0xFFFFF000u}, ipa, 1, 0x1000, true},
        {"a tick before the grant", {1000}, ipa, 1, 999, false},
        {"other port", {1000}, ipa, 2, 1000, false},
        {"other address", {1000}, ipb, 1, 1000, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        clientbook b;
        for (uint32_t t : r.grants) ASSERT_TRUE(b.grant(t, ipa, 1));
        EXPECT_EQ(b.haspass(r.at, r.ip, r.port), r.has);
    }
}

TEST(clientbook, a_full_pass_table_renews_but_takes_no_new_pair)
{
    clientbook b;
    b.maxpasses = 2;
    EXPECT_TRUE(b.grant(0, ipa, 1));
    EXPECT_TRUE(b.grant(0, ipa, 2));
    EXPECT_FALSE(b.grant(1000, ipa, 3));
    EXPECT_TRUE(b.grant(2000, ipa, 1));
    EXPECT_TRUE(b.haspass(602000, ipa, 1));
    EXPECT_FALSE(b.haspass(1000, ipa, 3));
    // Expired passes hold their place until a sweep takes them out.
    EXPECT_FALSE(b.grant(600001, ipa, 3));
    b.sweep(600001);
    EXPECT_TRUE(b.grant(600001, ipa, 3));
}

TEST(clientbook, sweep_removes_only_expired_passes_once_a_minute)
{
    struct row {
        const char* name;
        std::vector<std::pair<int, uint32_t> > grants;   // port of ipa and tick
        std::vector<uint32_t> sweeps;
        std::vector<int> left;                           // ports, ascending
    };
    const row rows[] = {
        {"expired leave, the rest stay", {{1, 0}, {2, 100001}, {3, 700000}}, {700001}, {2, 3}},
        {"no sweep within a minute of the last", {{1, 0}}, {550000, 609999}, {1}},
        {"a minute after the last", {{1, 0}}, {550000, 610000}, {}},
        {"no sweep in the first minute of ticks", {{1, 0x80000000u}}, {59999}, {1}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        clientbook b;
        for (const auto& g : r.grants) ASSERT_TRUE(b.grant(g.second, ipa, g.first));
        for (uint32_t t : r.sweeps) b.sweep(t);
        std::vector<int> left;
        for (int port = 1; port <= 3; port++)
            if (b.passes.count(clientbook::peerkey(ipa, port))) left.push_back(port);
        EXPECT_EQ(left, r.left);
    }
}

TEST(clientbook, drop_warning_is_due_at_most_once_a_minute)
{
    struct row {
        uint32_t at;
        int drops;   // counted at that tick, before asking
        int due;
    };
    const row rows[] = {
        {1000, 1, 1},     // the first warning is due at once, even in the first minute of ticks
        {100000, 1, 1},
        {101000, 1, 0},
        {102000, 1, 0},
        {159999, 1, 0},
        {160000, 0, 3},
        {300000, 0, 0},   // nothing to report restarts no minute
        {300001, 1, 1},
        {300002, 1, 0},
        {0xFFFFF000u, 1, 2},
        {55903, 1, 0},    // across the tick wrap: 59 999 ms later
        {55904, 0, 1},
    };
    clientbook b;
    for (const row& r : rows) {
        SCOPED_TRACE(r.at);
        for (int i = 0; i < r.drops; i++) b.countdrop();
        EXPECT_EQ(b.warndue(r.at), r.due);
    }
}

}
