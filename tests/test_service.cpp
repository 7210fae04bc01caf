// Request handling of the UDP service: queries and their answers, the game
// server's status replies, chunk and resend requests, the password pass,
// the client limits and the wakes that read many datagrams at once. Real
// sockets on 127.0.0.1; the tick is passed in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include "servicekit.h"

using namespace servicekit;
using testkit::le16;
using testkit::le32;
using testkit::udppeer;

namespace {

// A block id whose eight bytes all differ, so a swapped or shifted field in an answer shows up as
// a mismatch.
const uint64_t blockid = 0x0123456789abcdefULL;
const int nchunks = 5;

// Low 32 bits first, giving the eight little-endian bytes that the query answer carries after the
// chunk count.
std::string le64(uint64_t v) { return le32(static_cast<unsigned>(v)) + le32(static_cast<unsigned>(v >> 32)); }

// Each test gets a fresh qsserver bound on loopback, holding nchunks chunks and blockid. Its
// fields are set directly, and ticks are passed to each call rather than read from a clock.
class service : public ::testing::Test {
protected:
    qsserver srv;
    int port = 0;

    void SetUp() override
    {
        port = bindservice(srv);
        ASSERT_GT(port, 0);
        fillchunks(srv, nchunks);
        srv.blockid = blockid;
    }
    // p sends d; the service handles it at tick now.
    void feed(udppeer& p, const std::string& d, uint32_t now)
    {
        // The datagram is sent before fd_read runs, so the handling in fd_read sees it at the tick
        // now.
        ASSERT_TRUE(p.send(port, d));
        srv.fd_read(now);
    }
    // Runs k sending steps and gives what reached p.
    std::vector<std::string> steps(udppeer& p, int k)
    {
        // Each slowstream call is one sending step. After k steps, drain collects whatever has
        // reached p.
        for (int i = 0; i < k; i++) srv.slowstream();
        return drain(p);
    }
    std::string from(const udppeer& p) { return "127.0.0.1:" + std::to_string(p.port()); }
};

// Any text is accepted when the service password is empty. Otherwise the text must match exactly,
// case included, up to its first zero byte. An accepted answer carries 0x8000, the chunk count and
// the block id. Versions from 1040 on also get the state age and the state. A refusal is always
// the same four bytes.
TEST_F(service, queries_are_answered_by_version_and_password)
{
    struct row {
        const char* name;
        unsigned version;
        const char* password;   // set in the service
        std::string text;       // sent in the query
        bool accepted;
    };
    const row rows[] = {
        {"old client", 1039, "", "", true},
        {"first client with game state", 1040, "", "anything", true},
        {"newest version", 65535, "", "x", true},
        {"version 0", 0, "", "x", true},
        {"right password", 1040, "Secret", "Secret", true},
        {"text ends at its first zero", 1039, "Secret", std::string("Secret\0tail", 11), true},
        {"other letter case", 1040, "Secret", "secret", false},
        {"empty text", 1040, "Secret", "", false},
        {"longer text", 1039, "Secret", "Secrets", false},
        {"longest datagram", 1040, "", std::string(65502, 'q'), true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        srv.password = r.password;
        srv.gamestate = 3;
        srv.statetime = 1000;
        udppeer client;
        stdoutlog out;
        feed(client, query(r.version, r.text), 5000);
        std::string got;
        ASSERT_TRUE(client.recv(got, 1000));
        if (!r.accepted) {
            EXPECT_EQ(got, std::string("\x01\x80\xff\xff", 4));
            EXPECT_EQ(out.text(), "Query with wrong password from " + from(client) + "\n");
            continue;
        }
        std::string want = le16(0x8000) + le16(nchunks) + le64(blockid);
        // The age is the tick minus statetime, 5000 - 1000 = 4000, followed by gamestate 3.
        if (r.version >= 1040) want += le32(4000) + le16(3);
        EXPECT_EQ(got, want);
        EXPECT_EQ(out.text(), "Query from " + from(client) + " version " + std::to_string(r.version) + "\n");
    }
}

// Worked wrap: 0x100 - 0xFFFFFF00 taken mod 2^32 is 0x200. A state of -1 sends as 0xFFFF.
TEST_F(service, the_query_age_and_state_wrap)
{
    // The age is taken modulo 2^32 and the state's low 16 bits are sent.
    srv.gamestate = -1;
    srv.statetime = 0xFFFFFF00u;
    udppeer client;
    stdoutlog out;
    feed(client, query(1040, ""), 0x100);
    std::string got;
    ASSERT_TRUE(client.recv(got, 1000));
    ASSERT_EQ(got.size(), 18u);
    EXPECT_EQ(testkit::getle32(got, 12), 0x200u);
    EXPECT_EQ(testkit::getle16(got, 16), 0xFFFFu);
}

// Each row is a datagram of the wrong size, an unknown kind, a resend index at or past the chunk
// count, or status text that fails the reply checks. None may answer, log, queue a job, or touch
// gamestate or lastreply.
TEST_F(service, malformed_datagrams_are_ignored)
{
    struct row {
        const char* name;
        std::string bytes;
    };
    const row rows[] = {
        {"query of 4 bytes", le16(1040) + le16(0)},
        {"query without final zero", le16(1040) + le16(0) + "pw"},
        {"kind 3", le16(1040) + le16(3) + std::string(2, '\0')},
        {"chunk request of 5 bytes", chunkrequest() + std::string(1, '\0')},
        {"resend request of 5 bytes", le16(0) + le16(2) + std::string(1, '\0')},
        {"resend request of 7 bytes", resend(0) + std::string(1, '\0')},
        {"resend at the chunk count", resend(nchunks)},
        {"resend at 65535", resend(0xFFFF)},
        {"longest datagram of kind 3", le16(1040) + le16(3) + std::string(65503, '\0')},
        {"status text without closing backslash", "\\gstate\\2"},
        {"status text without the key", "\\hostname\\x\\"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        udppeer client;
        stdoutlog out;
        feed(client, r.bytes, 5000);
        std::string got;
        EXPECT_FALSE(client.recv(got, 50));
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(srv.book.jobs.count(), 0);
        EXPECT_EQ(srv.gamestate, -1);
        EXPECT_EQ(srv.lastreply, 0u);
    }
}

TEST_F(service, short_datagrams_run_the_timed_duties)
{
    udppeer game;
    // The status query goes to gameport + 1, so setting gameport one below the peer's port makes
    // the peer receive it.
    srv.gameport = static_cast<uint16_t>(game.port() - 1);
    for (int n = 0; n < 4; n++) {
        SCOPED_TRACE(n);
        // Zeroing lastquery makes the status query due again for each row, so a datagram of 0 to 3
        // bytes should send it from the service port each time. The client itself gets no answer.
        srv.lastquery = 0;
        udppeer client;
        feed(client, std::string(static_cast<size_t>(n), '\\'), 100000);
        std::string got;
        int fromport = 0;
        ASSERT_TRUE(game.recv(got, 1000, &fromport));
        EXPECT_EQ(got, "\\rules\\");
        EXPECT_EQ(fromport, port);
        EXPECT_FALSE(client.recv(got, 20));
    }
}

TEST_F(service, status_replies_set_the_game_state)
{
    struct row {
        const char* name;
        const char* from;
        std::string text;
        int state;   // -1: not taken as a reply
    };
    const row rows[] = {
        {"plain", "127.0.0.1", "\\gstate\\2\\", 2},
        {"key in capitals", "127.0.0.1", "\\GSTATE\\2\\", 2},
        {"among other keys", "127.0.0.1", "\\hostname\\x\\gstate\\14\\numplayers\\3\\", 14},
        {"negative", "127.0.0.1", "\\gstate\\-7\\", -7},
        {"not a number", "127.0.0.1", "\\gstate\\abc\\", 0},
        {"empty value", "127.0.0.1", "\\gstate\\\\", 0},
        {"beyond 32 bits", "127.0.0.1", "\\gstate\\99999999999\\", 2147483647},
        {"longest reply", "127.0.0.1", "\\" + std::string(65496, 'x') + "\\gstate\\9\\", 9},
        {"text cut at a zero byte", "127.0.0.1", std::string("\\gstate\\4\0\\", 11), -1},
        {"no closing backslash", "127.0.0.1", "\\gstate\\2", -1},
        {"first byte not a backslash", "127.0.0.1", "x\\gstate\\2\\", -1},
        {"other address", "127.0.0.2", "\\gstate\\2\\", -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        srv.gamestate = -1;
        srv.statetime = 0;
        srv.lastreply = 0;
        udppeer game(r.from);
        ASSERT_GE(game.fd(), 0);
        stdoutlog out;
        feed(game, r.text, 7000);
        EXPECT_EQ(srv.gamestate, r.state);
        EXPECT_EQ(srv.lastreply, r.state == -1 ? 0u : 7000u);
        EXPECT_EQ(srv.statetime, r.state == -1 ? 0u : 7000u);
        EXPECT_EQ(out.text(), "");
        std::string got;
        EXPECT_FALSE(game.recv(got, 20));
    }
}

// A repeated state moves lastreply but not statetime, so the age at 6000 is 6000 - 1000 = 5000. A
// new state at 7000 resets the age, giving 7500 - 7000 = 500.
TEST_F(service, the_same_state_keeps_its_age)
{
    udppeer game, client;
    feed(game, "\\gstate\\2\\", 1000);
    feed(game, "\\gstate\\2\\", 5000);
    EXPECT_EQ(srv.lastreply, 5000u);
    stdoutlog out;
    std::string got;
    feed(client, query(1040, ""), 6000);
    ASSERT_TRUE(client.recv(got, 1000));
    EXPECT_EQ(testkit::getle32(got, 12), 5000u);
    EXPECT_EQ(testkit::getle16(got, 16), 2u);
    feed(game, "\\gstate\\3\\", 7000);
    feed(client, query(1040, ""), 7500);
    ASSERT_TRUE(client.recv(got, 1000));
    EXPECT_EQ(testkit::getle32(got, 12), 500u);
    EXPECT_EQ(testkit::getle16(got, 16), 3u);
}

// One step more than the chunk count: the block goes out in order, and by then the job has been
// removed.
TEST_F(service, a_chunk_request_queues_the_whole_block)
{
    udppeer client;
    stdoutlog out;
    feed(client, chunkrequest(), 1000);
    EXPECT_EQ(out.text(), "Sending chunks to " + from(client) + "\n");
    std::vector<std::string> got = steps(client, nchunks + 1);
    ASSERT_EQ(got.size(), static_cast<size_t>(nchunks));
    for (int i = 0; i < nchunks; i++) EXPECT_EQ(got[i], chunkbytes(i)) << i;
    EXPECT_EQ(srv.book.jobs.count(), 0);
}

TEST_F(service, a_chunk_request_for_a_one_chunk_block_is_not_a_resend)
{
    // With a single chunk, resend(0) is in range and queues as its own request, so the client gets
    // two datagrams.
    srv.chunks.count(1);
    udppeer client;
    stdoutlog out;
    feed(client, chunkrequest(), 1000);
    feed(client, resend(0), 1100);
    EXPECT_EQ(out.text(), "Sending chunks to " + from(client) + "\n" +
                          "Resending chunk 0 to " + from(client) + "\n");
    EXPECT_EQ(steps(client, 3).size(), 2u);
}

// After two steps, chunks 2 to 4 remain. The second full block queues behind them, then resends 0
// and 3, all in one job for this client, which gives the want order.
TEST_F(service, later_requests_queue_behind_what_is_left)
{
    udppeer client;
    stdoutlog out;
    feed(client, chunkrequest(), 1000);
    ASSERT_EQ(steps(client, 2).size(), 2u);
    feed(client, chunkrequest(), 1100);
    feed(client, resend(0), 1200);
    feed(client, resend(3), 1300);
    EXPECT_EQ(out.text(), "Sending chunks to " + from(client) + "\n" +
                          "Sending chunks to " + from(client) + "\n" +
                          "Resending chunk 0 to " + from(client) + "\n" +
                          "Resending chunk 3 to " + from(client) + "\n");
    EXPECT_EQ(srv.book.jobs.count(), 1);
    const int want[] = {2, 3, 4, 0, 1, 2, 3, 4, 0, 3};
    std::vector<std::string> got = steps(client, 12);
    ASSERT_EQ(got.size(), 10u);
    for (int i = 0; i < 10; i++) EXPECT_EQ(got[i], chunkbytes(want[i])) << i;
}

// A resend is enough to open a job; it sends its one chunk and the job ends at the next step.
TEST_F(service, a_resend_alone_makes_a_job)
{
    udppeer client;
    stdoutlog out;
    feed(client, resend(4), 1000);
    EXPECT_EQ(out.text(), "Resending chunk 4 to " + from(client) + "\n");
    std::vector<std::string> got = steps(client, 2);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], chunkbytes(4));
}

// Jobs are keyed by address and port, so a's full block plus its resend and b's single resend stay
// apart.
TEST_F(service, clients_behind_one_address_get_a_job_each)
{
    udppeer a, b;
    feed(a, chunkrequest(), 1000);
    feed(b, resend(1), 1000);
    feed(a, resend(2), 1000);
    EXPECT_EQ(srv.book.jobs.count(), 2);
    for (int i = 0; i < nchunks + 1; i++) srv.slowstream();
    std::vector<std::string> ga = drain(a), gb = drain(b);
    EXPECT_EQ(ga.size(), static_cast<size_t>(nchunks + 1));
    ASSERT_EQ(gb.size(), 1u);
    EXPECT_EQ(gb[0], chunkbytes(1));
}

// The four-byte "\\x" datagram fails as a status reply because it has no closing backslash. It is
// then read as a request whose kind sits in bytes 2 and 3: 1 gives a full block, and 2 gives a
// resend of the index that follows.
TEST_F(service, a_leading_backslash_does_not_stop_a_request)
{
    // From 127.0.0.1, so it is first looked at as a status reply.
    udppeer client;
    stdoutlog out;
    feed(client, "\\x" + le16(1), 1000);
    feed(client, "\\x" + le16(2) + le16(3), 1000);
    EXPECT_EQ(out.text(), "Sending chunks to " + from(client) + "\n" +
                          "Resending chunk 3 to " + from(client) + "\n");
    EXPECT_EQ(steps(client, nchunks + 2).size(), static_cast<size_t>(nchunks + 1));
}

// With a password set, chunks go only to an address:port whose last query
// with the right password is at most ten minutes old.
TEST_F(service, the_right_password_gives_a_pass_for_ten_minutes)
{
    struct row {
        const char* name;
        std::vector<std::pair<std::string, uint32_t> > queries;   // text and tick
        uint32_t at;                                             // tick of the requests
        bool served;
    };
    // The ticks are milliseconds and the pass lasts 600000: 1000 + 600000 = 601000 is still
    // served, 601001 is not. Across the wrap, 0x1000 - 0xFFFFF000 is 0x2000 ticks.
    const row rows[] = {
        {"no query", {}, 1000, false},
        {"right query", {{"pw", 1000}}, 1000, true},
        {"ten minutes later", {{"pw", 1000}}, 601000, true},
        {"a moment too late", {{"pw", 1000}}, 601001, false},
        {"wrong password", {{"PW", 1000}}, 1000, false},
        {"wrong after right keeps the pass", {{"pw", 1000}, {"x", 2000}}, 3000, true},
        {"each query renews", {{"pw", 1000}, {"pw", 500000}}, 1100000, true},
        {"across the tick wrap", {{"pw", 0xFFFFF000u}}, 0x1000, true},
    };
    srv.password = "pw";
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Passes are cleared so that no row inherits the pass from an earlier row.
        srv.book.passes.clear();
        udppeer client;
        for (const auto& q : r.queries) {
            feed(client, query(1040, q.first), q.second);
            std::string ans;
            // The answer is read here so that it is not counted among the chunks that steps
            // drains.
            ASSERT_TRUE(client.recv(ans, 1000));
        }
        stdoutlog out;
        feed(client, chunkrequest(), r.at);
        feed(client, resend(2), r.at);
        std::vector<std::string> got = steps(client, nchunks + 2);
        if (r.served) {
            EXPECT_EQ(out.text(), "Sending chunks to " + from(client) + "\n" +
                                  "Resending chunk 2 to " + from(client) + "\n");
            EXPECT_EQ(got.size(), static_cast<size_t>(nchunks + 1));
        } else {
            EXPECT_EQ(out.text(), "");
            EXPECT_TRUE(got.empty());
        }
        EXPECT_EQ(srv.book.jobs.count(), 0);
    }
}

// b shares a's address but not its port, so a's pass does not cover b's request.
TEST_F(service, a_pass_belongs_to_address_and_port)
{
    srv.password = "pw";
    udppeer a, b;
    feed(a, query(1040, "pw"), 1000);
    std::string ans;
    ASSERT_TRUE(a.recv(ans, 1000));
    stdoutlog out;
    feed(b, chunkrequest(), 1000);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(srv.book.jobs.count(), 0);
}

TEST_F(service, an_address_gets_at_most_sixteen_jobs)
{
    std::vector<std::unique_ptr<udppeer> > peers;
    stdoutlog out;
    for (int i = 0; i < 17; i++) {
        peers.emplace_back(new udppeer);
        feed(*peers.back(), chunkrequest(), 1000);
    }
    udppeer other("127.0.0.2");
    feed(other, chunkrequest(), 1000);
    // A peer that has a job may still add to it.
    feed(*peers[0], resend(1), 1000);
    std::string log = out.text();
    EXPECT_EQ(srv.book.jobs.count(), 17);
    EXPECT_EQ(log.find("Sending chunks to " + from(*peers[16])), std::string::npos);
    EXPECT_NE(log.find("Sending chunks to 127.0.0.2:"), std::string::npos);
    EXPECT_NE(log.find("Warning: 1 requests dropped at the client limits\n"), std::string::npos);
    // Once jobs end, the address may open new ones.
    for (int i = 0; i <= nchunks; i++) srv.slowstream();
    EXPECT_EQ(srv.book.jobs.count(), 0);
    feed(*peers[16], chunkrequest(), 2000);
    EXPECT_EQ(srv.book.jobs.count(), 1);
}

TEST_F(service, the_job_queue_stops_at_its_limit)
{
    // Twice the chunk count plus 256 datagrams: two whole requests and 256
    // resends fit, nothing more.
    udppeer client;
    stdoutlog out;
    // The cap per client is 2 * 5 + 256 = 266 datagrams. Two blocks take 10 and 256 resends fill
    // the rest, so the two requests after them are refused, though the warning reports only the
    // first.
    feed(client, chunkrequest(), 1000);
    feed(client, chunkrequest(), 1000);
    for (int i = 0; i < 256; i++) feed(client, resend(static_cast<unsigned>(i % nchunks)), 1000);
    feed(client, resend(0), 1000);
    feed(client, chunkrequest(), 1000);
    std::string log = out.text();
    size_t resends = 0;
    for (size_t at = log.find("Resending"); at != std::string::npos; at = log.find("Resending", at + 1)) resends++;
    EXPECT_EQ(resends, 256u);
    EXPECT_NE(log.find("Warning: 1 requests dropped at the client limits\n"), std::string::npos);
    // One datagram goes out, so one resend fits again.
    srv.slowstream();
    stdoutlog more;
    feed(client, resend(0), 1000);
    feed(client, resend(0), 1000);
    EXPECT_EQ(more.text(), "Resending chunk 0 to " + from(client) + "\n");
}

TEST_F(service, the_limits_on_all_jobs_and_all_queued_requests_hold)
{
    // Worked limits: a's two resends and b's make two jobs and three queued requests. c's new job
    // and a's fourth request are refused. One step sends a's chunk 0 and ends b's job, so c's
    // block, which counts as one request, and its resend fit again.
    srv.book.maxjobs = 2;
    srv.book.maxqueued = 3;
    udppeer a, b, c;
    feed(a, resend(0), 1000);
    feed(a, resend(1), 1000);
    feed(b, resend(2), 1000);
    feed(c, resend(3), 1000);   // third job
    feed(a, resend(4), 1000);   // fourth queued request
    EXPECT_EQ(srv.book.jobs.count(), 2);
    srv.slowstream();           // b's job ends, a's first request is done
    feed(c, chunkrequest(), 1000);
    feed(c, resend(0), 1000);
    EXPECT_EQ(srv.book.jobs.count(), 2);
    for (int i = 0; i < nchunks + 2; i++) srv.slowstream();
    EXPECT_EQ(drain(a).size(), 2u);
    EXPECT_EQ(drain(b).size(), 1u);
    EXPECT_EQ(drain(c).size(), static_cast<size_t>(nchunks + 1));
}

TEST_F(service, the_drop_warning_comes_at_most_once_a_minute)
{
    // With no jobs allowed, every request is dropped. The first drop at 100000 warns at once.
    // Later drops are counted until poll reaches 160000, a minute on, and report 3. The drop at
    // 300001 warns at once, since the last warning was over a minute earlier.
    srv.book.maxjobs = 0;
    udppeer client;
    stdoutlog out;
    feed(client, chunkrequest(), 100000);
    feed(client, chunkrequest(), 101000);
    feed(client, resend(1), 102000);
    srv.poll(159999);
    feed(client, chunkrequest(), 159999);
    srv.poll(160000);
    srv.poll(300000);
    feed(client, chunkrequest(), 300001);
    EXPECT_EQ(out.text(), "Warning: 1 requests dropped at the client limits\n"
                          "Warning: 3 requests dropped at the client limits\n"
                          "Warning: 1 requests dropped at the client limits\n");
}

TEST_F(service, an_empty_block_ends_the_job_at_the_next_step)
{
    // An empty block: the request is logged and its job ends at the next step.
    qsserver empty;
    // No fillchunks here, so the block has no chunks. The request still logs and opens a job, and
    // resend(0) is out of range and ignored.
    int p = bindservice(empty);
    udppeer client;
    stdoutlog out;
    ASSERT_TRUE(client.send(p, chunkrequest()));
    empty.fd_read(1000);
    ASSERT_TRUE(client.send(p, resend(0)));
    empty.fd_read(1000);
    EXPECT_EQ(out.text(), "Sending chunks to " + from(client) + "\n");
    EXPECT_EQ(empty.book.jobs.count(), 1);
    empty.slowstream();
    EXPECT_EQ(empty.book.jobs.count(), 0);
    EXPECT_TRUE(drain(client).empty());
}

// A wake of the main loop reads what is waiting, up to readmax datagrams,
// and handles them in the order they arrived.
TEST_F(service, a_wake_handles_what_waits_up_to_its_bound_in_order)
{
    const int bound = qsserver::readmax;
    // Log lines are grouped by wake as i / bound. So bound + 5 queries give bound lines in wake 0
    // and 5 in wake 1, and every query still gets its answer.
    for (int count : {1, bound, bound + 5}) {
        SCOPED_TRACE(count);
        udppeer client;
        for (int i = 0; i < count; i++) ASSERT_TRUE(client.send(port, query(1000 + static_cast<unsigned>(i), "")));
        std::string want[2];
        for (int i = 0; i < count; i++)
            want[i / bound] += "Query from " + from(client) + " version " + std::to_string(1000 + i) + "\n";
        for (int wake = 0; wake * bound < count; wake++) {
            SCOPED_TRACE(wake);
            srv.dutytime = 5000;
            stdoutlog out;
            srv.onwait(5000, true);
            EXPECT_EQ(out.text(), want[wake]);
        }
        EXPECT_EQ(drain(client).size(), static_cast<size_t>(count));
    }
}

TEST_F(service, every_datagram_of_a_wake_is_handled_whole)
{
    // The largest query, a status reply, a short query, a datagram too
    // short to be any (it runs the duties), a chunk request and a resend,
    // all read in one wake and handled at its tick.
    udppeer client, game;
    srv.gameport = static_cast<uint16_t>(game.port() - 1);
    srv.dutytime = 5000;
    ASSERT_TRUE(client.send(port, query(1040, std::string(65502, 'q'))));
    ASSERT_TRUE(game.send(port, "\\gstate\\5\\"));
    ASSERT_TRUE(client.send(port, query(1039, "")));
    ASSERT_TRUE(client.send(port, "ab"));
    ASSERT_TRUE(client.send(port, chunkrequest()));
    ASSERT_TRUE(client.send(port, resend(2)));
    stdoutlog out;
    srv.onwait(5000, true);
    EXPECT_EQ(out.text(), "Query from " + from(client) + " version 1040\n" +
                          "Query from " + from(client) + " version 1039\n" +
                          "Sending chunks to " + from(client) + "\n" +
                          "Resending chunk 2 to " + from(client) + "\n");
    std::vector<std::string> answers = drain(client);
    ASSERT_EQ(answers.size(), 2u);
    // The status reply is handled after this query, so the state is still -1, sent as 0xFFFF. The
    // age is 5000 - 0 = 5000.
    EXPECT_EQ(answers[0], le16(0x8000) + le16(nchunks) + le64(blockid) + le32(5000) + le16(0xFFFF));
    EXPECT_EQ(answers[1], le16(0x8000) + le16(nchunks) + le64(blockid));
    EXPECT_EQ(drain(game), std::vector<std::string>{"\\rules\\"});
    EXPECT_EQ(srv.gamestate, 5);
    EXPECT_EQ(srv.lastreply, 5000u);
    ASSERT_EQ(srv.book.jobs.count(), 1);
    // One job for the client holds the full block plus the resend of chunk 2, nchunks + 1
    // datagrams.
    EXPECT_EQ(srv.book.jobs.data[0]->pending, nchunks + 1);
}

TEST_F(service, a_wake_that_reads_nothing_runs_the_duties)
{
    // The wait said readable, yet the receive fails: as with a datagram
    // too short to be any, the duties run.
    udppeer game;
    srv.gameport = static_cast<uint16_t>(game.port() - 1);
    srv.dutytime = 5000;
    // Non-blocking mode makes the receive fail at once on the empty socket instead of waiting for
    // data.
    fcntl(srv.fd, F_SETFL, fcntl(srv.fd, F_GETFL) | O_NONBLOCK);
    srv.onwait(5000, true);
    EXPECT_EQ(drain(game), std::vector<std::string>{"\\rules\\"});
}

}
