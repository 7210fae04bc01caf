// The URL stream against real servers on loopback: python3's http.server for
// whole files and the scripted server for refusals, redirects, cuts and
// stalls.
#include <gtest/gtest.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>
#include "download/urlstream.h"
#include "webserver.h"

using testkit::webserver;

namespace {

// The served folder: a large file for whole and bounded transfers, and the
// file the fault server's file:// redirect points at. The servers start
// once for the binary.
void fillserved(const testkit::tmpdir& served)
{
    // big.bin is 8 << 20 = 8,388,608 pattern bytes; the file-server row and the bounded-buffer
    // test both compare against patternbytes(8 << 20), so the three sizes must stay equal.
    testkit::writefile(served.file("big.bin"), testkit::patternbytes(8 << 20));
    testkit::writefile(served.file("secret.txt"), "not for the network\n");
}

// Every server the tests use is fetched through web->get(kind); SetUp and the refusal test both
// ask it for servers.
testkit::webshare* const web = testkit::webshare::add(fillserved);

class urlstream : public ::testing::Test {
protected:
    // Both pointers are set in SetUp. If SetUp skips, the test body does not run, so tests may use
    // them without a null check.
    webserver* plain = nullptr;
    webserver* faults = nullptr;

    void SetUp() override
    {
        // cannotrun gives "" when that kind of server can run here, else the reason, which becomes
        // the skip message.
        std::string why = webserver::cannotrun(webserver::faults);
        if (!why.empty()) GTEST_SKIP() << why;
        plain = &web->get(webserver::files);
        faults = &web->get(webserver::faults);
        // One test also needs the TLS server; it comes up beside the others.
        if (webserver::cannotrun(webserver::selfsigned).empty()) web->get(webserver::selfsigned);
        // ready is checked only after both get calls, so both servers are asked for before either
        // one is awaited.
        ASSERT_TRUE(plain->ready());
        ASSERT_TRUE(faults->ready());
    }
    void TearDown() override
    {
        // Tests lower the global limits (urlstallms to 1000 or 700, urlbuffermax to 256 KiB).
        // Restoring them here keeps a lowered limit from reaching later tests. 1 << 20 is 1 MiB.
        urlstallms = stalllimitms;
        urlbuffermax = 1 << 20;
    }
};

// Reads the stream to its end in reads of `block` bytes.
std::string readall(fcurl_data* s, size_t block = 4096)
{
    // buf is sized once to block. Each read fills at most block bytes, and only the first n of
    // them are appended.
    std::string got, buf(block, '\0');
    // The guard caps the loop at a million reads, so a stream that never returns 0 ends the test
    // instead of hanging it.
    for (int guard = 0; guard < 1000000; guard++) {
        size_t n = url_fread(&buf[0], 1, block, s);
        // A 0 ends the loop both at the end of the data and on failure. Callers tell the two apart
        // with url_ferror.
        if (n == 0) break;
        got.append(buf, 0, n);
    }
    return got;
}

long long msnow()
{
    using namespace std::chrono;
    // steady_clock is used so that changes to the wall clock cannot upset the elapsed-time limits.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

TEST_F(urlstream, a_local_file_is_read_from_disk)
{
    testkit::tmpdir dir;
    std::string path = dir.file("local.bin");
    testkit::writefile(path, testkit::patternbytes(10000));
    // A bare path with no scheme opens as kind 1. The http rows of the whole-transfer test expect
    // kind 2.
    fcurl_data* s = url_fopen(path.c_str(), "rb");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->kind, 1);
    EXPECT_EQ(readall(s), testkit::patternbytes(10000));
    EXPECT_EQ(url_ferror(s), 0);
    EXPECT_EQ(url_fclose(s), 0);
}

TEST_F(urlstream, an_unknown_kind_reads_nothing_and_fails_to_close)
{
    // calloc zeroes the whole struct, so kind is 0, which is neither 1 nor 2. Reading such a
    // stream must then give 0 with EBADF, and closing it must give -1 with EBADF.
    fcurl_data* s = static_cast<fcurl_data*>(calloc(1, sizeof(fcurl_data)));
    char buf[16];
    // errno is cleared before each call, so the EBADF it is checked for must come from that call.
    errno = 0;
    EXPECT_EQ(url_fread(buf, 1, sizeof buf, s), 0u);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(url_fclose(s), -1);
    EXPECT_EQ(errno, EBADF);
}

// Each row also names its reason: the whole text, or for libcurl's own
// words the start of them.
TEST_F(urlstream, transfers_that_end_before_any_body_byte_give_null_and_a_reason)
{
    // A stall limit of 1000 ms makes the "silent" row fail after one quiet second with the reason
    // "no data for 1 s", well inside the 10 s bound below.
    urlstallms = 1000;
    // Without openssl the other rows still run, and the test says it skipped.
    const std::string notls = webserver::cannotrun(webserver::selfsigned);
    // tls stays null without openssl. Its row is then left out, and the test ends skipped only
    // after the other rows have run.
    webserver* tls = notls.empty() ? &web->get(webserver::selfsigned) : nullptr;
    if (tls) {
        ASSERT_TRUE(tls->ready());
    }
    testkit::tmpdir dir;
    struct row {
        const char* what;
        std::string url;
        std::string reason;
        bool whole;
    };
    // When whole is true the reason must match exactly. When it is false only a prefix is checked,
    // because libcurl's own messages go on with text that can vary.
    std::vector<row> rows = {
        {"malformed host name", "http://no such host/pack.zip", "URL", false},
        {"unknown host", "http://nosuch.invalid/pack.zip", "host not found", true},
        {"connection refused", "http://127.0.0.1:" + std::to_string(testkit::freetcpport()) + "/p.zip",
         "connection refused", true},
        {"404 with an error page", faults->url("missing"), "HTTP 404 Not Found", true},
        {"404 from the file server", plain->url("nosuch.zip"), "HTTP 404 File not found", true},
        {"500", faults->url("status/500"), "HTTP 500 Internal Server Error", true},
        {"a phrase of the server's own", faults->url("status/503/Down%20for%20an%20upgrade"),
         "HTTP 503 Down for an upgrade", true},
        {"control bytes in the phrase", faults->url("status/403/No%1b[2Jway"), "HTTP 403 No?[2Jway", true},
        {"no phrase at all", faults->url("status/502/"), "HTTP 502 Bad Gateway", true},
        {"a status without a standard phrase", faults->url("status/599/"), "HTTP 599", true},
        {"redirect loop", faults->url("loop"), "Maximum (10) redirects followed", true},
        {"redirect to a file URL", faults->url("tofile"), "Protocol \"file\"", false},
        {"redirect to another protocol", faults->url("todict"), "Protocol \"dict\"", false},
        {"no answer at all", faults->url("silent"), "no data for 1 s", true},
        {"empty body", faults->url("empty"), "the server sent no data", true},
        {"no such local file", dir.file("nosuch.zip"),
         "cannot read " + dir.file("nosuch.zip") + " (No such file or directory)", true},
    };
    if (tls) rows.push_back({"untrusted TLS certificate", tls->url("data/5000"), "SSL certificate problem", false});
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        long long t = msnow();
        // Every row must give null. If a stream comes back anyway, it is closed so that the
        // remaining rows still run cleanly.
        fcurl_data* s = url_fopen(r.url.c_str(), "rb");
        EXPECT_EQ(s, nullptr);
        if (s) url_fclose(s);
        EXPECT_LT(msnow() - t, 10000);
        // The reason is read before the next row's url_fopen, so it describes this row's failure.
        std::string reason = urlreason();
        if (r.whole) EXPECT_EQ(reason, r.reason);
        else EXPECT_EQ(reason.rfind(r.reason, 0), 0u) << reason;
    }
    // The skip comes after the loop, so failures in the other rows are still reported, and the
    // message carries cannotrun's reason.
    if (!tls) GTEST_SKIP() << "untrusted TLS certificate not tried: " << notls;
}

TEST_F(urlstream, whole_transfers_arrive_byte_for_byte)
{
    // block is the read size readall uses. For example, 5000 bytes in 4096-byte reads arrive as
    // 4096, then 904, then 0.
    struct row {
        const char* what;
        std::string url;
        size_t size;
        size_t block;
    } rows[] = {
        {"small file", faults->url("data/5000"), 5000, 4096},
        {"redirected", faults->url("redirect/70000"), 70000, 4096},
        {"file server, large reads", plain->url("big.bin"), 8u << 20, 65536},
        {"odd read size", faults->url("data/300000"), 300000, 1000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fcurl_data* s = url_fopen(r.url.c_str(), "rb");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->kind, 2);
        std::string got = readall(s, r.block);
        EXPECT_EQ(got.size(), r.size);
        // The comparison uses EXPECT_TRUE on ==, so a mismatch does not print two strings of up to
        // 8 MiB.
        EXPECT_TRUE(got == testkit::patternbytes(r.size));
        EXPECT_EQ(url_ferror(s), 0);
        char c;
        // Once the end has been reached, further reads keep returning 0 and leave the error state
        // at 0.
        EXPECT_EQ(url_fread(&c, 1, 1, s), 0u) << "reads after the end give 0";
        EXPECT_EQ(url_fclose(s), 0);
    }
}

TEST_F(urlstream, the_buffer_stays_bounded_while_the_server_sends_faster_than_it_is_read)
{
    // 256 * 1024 = 262,144 bytes, which is far below the 8 MiB file, so the stream has to hold
    // back data rather than buffer all of it.
    urlbuffermax = 256 * 1024;
    fcurl_data* s = url_fopen(plain->url("big.bin").c_str(), "rb");
    ASSERT_NE(s, nullptr);
    std::string buf(4096, '\0');
    size_t total = 0;
    int32_t peak = 0;
    bool sameall = true;
    std::string expect = testkit::patternbytes(8 << 20);
    for (int guard = 0; guard < 100000; guard++) {
        size_t n = url_fread(&buf[0], 1, buf.size(), s);
        if (n == 0) break;
        // Each block is compared in place against its offset in expect, so the stream's output is
        // never gathered into a second 8 MiB string.
        sameall = sameall && expect.compare(total, n, buf, 0, n) == 0;
        total += n;
        // capacity is sampled after every read, and the largest value seen must never pass
        // urlbuffermax.
        if (s->capacity > peak) peak = s->capacity;
    }
    EXPECT_EQ(total, 8u << 20);
    EXPECT_TRUE(sameall);
    EXPECT_LE(peak, 256 * 1024);
    EXPECT_EQ(url_ferror(s), 0);
    url_fclose(s);
}

TEST_F(urlstream, a_partial_item_at_the_end_is_consumed)
{
    fcurl_data* s = url_fopen(faults->url("data/10").c_str(), "rb");
    ASSERT_NE(s, nullptr);
    char buf[12] = {};
    // 3 items of 4 bytes ask for 12 bytes, but only 10 exist. The call returns 2 whole items, yet
    // all 10 bytes land in buf, as the following check shows.
    EXPECT_EQ(url_fread(buf, 4, 3, s), 2u);
    EXPECT_EQ(std::string(buf, 10), testkit::patternbytes(10));
    // This read gives 0 because the trailing 2 bytes were taken by the first read, not left behind
    // for a second one.
    EXPECT_EQ(url_fread(buf, 4, 3, s), 0u);
    EXPECT_EQ(url_ferror(s), 0);
    url_fclose(s);
}

TEST_F(urlstream, failures_after_body_data_are_reported_as_errors_with_a_reason)
{
    // With a 700 ms stall limit, the stall row's reason reads "no data for 0.7 s".
    urlstallms = 700;
    struct row {
        const char* what;
        const char* path;
        const char* reason;
    } rows[] = {
        {"connection cut mid-body", "cut/100000", "transfer closed with "},
        {"stall mid-body", "stall/100000", "no data for 0.7 s"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        long long t = msnow();
        fcurl_data* s = url_fopen(faults->url(r.path).c_str(), "rb");
        ASSERT_NE(s, nullptr);
        std::string got = readall(s);
        // Whatever arrived before the cut or stall must be at most 100000 bytes and must be an
        // exact prefix of the pattern.
        EXPECT_LE(got.size(), 100000u);
        EXPECT_TRUE(got == testkit::patternbytes(got.size()));
        // The stream reports an error after the failure, yet closing it still returns 0, so a
        // failed transfer closes without a close error.
        EXPECT_NE(url_ferror(s), 0);
        EXPECT_EQ(std::string(urlreason()).rfind(r.reason, 0), 0u) << urlreason();
        EXPECT_EQ(url_fclose(s), 0);
        EXPECT_LT(msnow() - t, 10000);
    }
}

// A folder opens like a file on Linux; its first read fails.
TEST_F(urlstream, a_local_source_that_fails_to_read_names_itself)
{
    testkit::tmpdir dir;
    // url_fopen succeeds on a folder. readall gets nothing back, and the reason names the path
    // together with the system's error text.
    fcurl_data* s = url_fopen(dir.path().c_str(), "rb");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(readall(s), "");
    EXPECT_NE(url_ferror(s), 0);
    EXPECT_EQ(std::string(urlreason()), "cannot read " + dir.path() + " (Is a directory)");
    url_fclose(s);
}
