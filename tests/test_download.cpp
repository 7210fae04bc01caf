// The package download: its console lines with the reasons of failures, the
// progress lines, the files it leaves behind, the local name of a URL and
// the guards on names and on a source that is its own target.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "download/download.h"
#include "download/urlstream.h"
#include "webserver.h"

using testkit::webserver;

namespace {

// The expected console lines carry their trailing spaces exactly as printed, so each comparison
// against them is byte for byte.
const std::string done = "Done...                        \n";
const std::string failed = "Error: Downloading file                    \n";

// The served folder holds one package; the servers start once for the binary.
void fillserved(const testkit::tmpdir& served)
{
    testkit::writefile(served.file("pack.zip"), testkit::patternbytes(5000));
}

// Registered once at static initialisation. Each fixture fetches its servers from this share
// through get, and fillserved supplies the 5000-byte pack.zip that the plain file server hands
// out.
testkit::webshare* const web = testkit::webshare::add(fillserved);

class downloadfile : public ::testing::Test {
protected:
    webserver* plain = nullptr;
    webserver* faults = nullptr;
    testkit::tmpdir work;

    void SetUp() override
    {
        // Only the fault server's requirements are checked. A nonempty reason skips every test of
        // the fixture before either server is fetched or checked for readiness.
        std::string why = webserver::cannotrun(webserver::faults);
        if (!why.empty()) GTEST_SKIP() << why;
        plain = &web->get(webserver::files);
        faults = &web->get(webserver::faults);
        ASSERT_TRUE(plain->ready());
        ASSERT_TRUE(faults->ready());
    }
    // Some tests shorten the global stall limit (to 1000 or 700 ms). Restoring stalllimitms here
    // keeps a shortened limit from leaking into the tests that follow.
    void TearDown() override { urlstallms = stalllimitms; }

    // Runs download and gives its result and everything it printed.
    static bool run(const std::string& url, const std::string& file, std::string& out)
    {
        // Flushing before the capture keeps output buffered earlier out of it. Flushing again
        // after download makes sure every line it printed is in the capture before it is read.
        fflush(stdout);
        testing::internal::CaptureStdout();
        bool ok = download(url.c_str(), file.c_str());
        fflush(stdout);
        out = testing::internal::GetCapturedStdout();
        return ok;
    }
};

}  // namespace

TEST(download, the_file_name_of_a_url_is_the_part_after_the_last_separator)
{
    // Both slash and backslash count as separators, whichever comes last. A trailing separator
    // gives an empty name, a query string stays part of the name, and an empty URL gives an empty
    // name.
    struct row {
        const char* url;
        const char* name;
    } rows[] = {
        {"http://host/files/pack.zip", "pack.zip"},
        {"a/b\\c.zip", "c.zip"},
        {"a\\b/c.zip", "c.zip"},
        {"mypack.zip", "mypack.zip"},
        {"http://host/files/", ""},
        {"http://host/get?id=3", "get?id=3"},
        {"", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.url);
        EXPECT_STREQ(static_cast<const char*>(filenamefromurl(r.url)), r.name);
    }
}

// Refusals ignore case, as the mixed-case rows show. A name ending in -package.tmp is refused even
// when nothing comes before the suffix, while "..." passes where "." and ".." do not.
TEST(download, safe_archive_names_exclude_the_servers_own_files)
{
    struct row {
        const char* name;
        bool safe;
    } rows[] = {
        {"pack.zip", true},
        {"get?id=3", true},
        {"...", true},
        {"package.tmp", true},
        {"", false},
        {".", false},
        {"..", false},
        {"quillsync.ini", false},
        {"QuillSync.INI", false},
        {"addoninfoblock.udp", false},
        {"Quillsync.lock", false},
        {"pack.zip-package.tmp", false},
        {"-PACKAGE.TMP", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(safearchivename(r.name), r.safe);
    }
}

// The second check names the same file through "/./", so samefile must compare files rather than
// strings. Equal content under two names, a missing file and a URL all give false.
TEST(download, samefile_tells_the_same_file_under_two_names)
{
    testkit::tmpdir d;
    testkit::writefile(d.file("a.zip"), "a");
    testkit::writefile(d.file("b.zip"), "a");
    EXPECT_TRUE(samefile(d.file("a.zip").c_str(), d.file("a.zip").c_str()));
    EXPECT_TRUE(samefile(d.file("a.zip").c_str(), (d.path() + "/./a.zip").c_str()));
    EXPECT_FALSE(samefile(d.file("a.zip").c_str(), d.file("b.zip").c_str()));
    EXPECT_FALSE(samefile(d.file("a.zip").c_str(), d.file("missing.zip").c_str()));
    EXPECT_FALSE(samefile("http://127.0.0.1/a.zip", d.file("a.zip").c_str()));
}

TEST_F(downloadfile, copies_a_source_to_the_local_file)
{
    // The local source is 7000 bytes and the served package is 5000, so the content check below
    // also shows which source was copied.
    testkit::writefile(work.file("local.zip"), testkit::patternbytes(7000));
    struct row {
        const char* what;
        std::string url;
        std::string content;
    } rows[] = {
        {"file server", plain->url("pack.zip"), testkit::patternbytes(5000)},
        {"redirected", faults->url("redirect/5000"), testkit::patternbytes(5000)},
        {"local path", work.file("local.zip"), testkit::patternbytes(7000)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string target = work.file("pack.zip"), out;
        // The old target is a different, longer file, so a copy that kept its bytes or failed to
        // truncate it would fail the content check.
        testkit::writefile(target, "an older, longer copy of the package that is replaced");
        EXPECT_TRUE(run(r.url, target, out));
        EXPECT_EQ(out, "Downloading " + r.url + "\n" + done);
        EXPECT_TRUE(testkit::readfile(target) == r.content);
    }
}

TEST_F(downloadfile, a_source_that_is_its_own_target_is_left_alone)
{
    std::string path = work.file("own.zip");
    testkit::writefile(path, testkit::patternbytes(3000));
    // The same path is tried as given and once more through "/./". Download still reports success
    // and Done, and the file must keep its 3000 bytes unchanged.
    for (const std::string& target : {path, work.path() + "/./own.zip"}) {
        SCOPED_TRACE(target);
        std::string out;
        EXPECT_TRUE(run(path, target, out));
        EXPECT_EQ(out, "Downloading " + path + "\n" + done);
        EXPECT_TRUE(testkit::readfile(path) == testkit::patternbytes(3000));
    }
}

TEST_F(downloadfile, sources_that_cannot_be_opened_are_a_bad_url_with_a_reason_and_make_no_file)
{
    // With a 1000 ms stall limit, the silent URL fails after a second, and its reason reads "no
    // data for 1 s".
    urlstallms = 1000;
    struct row {
        const char* what;
        std::string url;
        std::string reason;
    } rows[] = {
        {"connection refused", "http://127.0.0.1:" + std::to_string(testkit::freetcpport()) + "/pack.zip",
         "connection refused"},
        {"404", faults->url("missing"), "HTTP 404 Not Found"},
        {"500", faults->url("status/500"), "HTTP 500 Internal Server Error"},
        {"silence", faults->url("silent"), "no data for 1 s"},
        {"no such local file", work.file("nosuch.zip"),
         "cannot read " + work.file("nosuch.zip") + " (No such file or directory)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string target = work.file("out.zip"), out;
        EXPECT_FALSE(run(r.url, target, out));
        EXPECT_EQ(out, "Downloading " + r.url + "\nError: Bad URL\n  " + r.reason + "\n");
        // None of these sources opens, so no target file may exist afterwards.
        EXPECT_FALSE(testkit::exists(target));
    }
}

TEST_F(downloadfile, archive_names_of_the_servers_own_files_are_refused)
{
    for (const char* name : {"quillsync.ini", "addoninfoblock.udp", "pack.zip-package.tmp", ""}) {
        SCOPED_TRACE(name);
        // An empty name leaves the target itself empty, and download then gives the "does not end
        // in a file name" reason instead of the reason about the server's own files.
        std::string target = std::string(name).empty() ? "" : work.file(name), out;
        if (!target.empty()) testkit::writefile(target, "keep me");
        EXPECT_FALSE(run(plain->url("pack.zip"), target, out));
        std::string why = *name ? std::string("the file name ") + name + " belongs to the server's own files"
                                : "the URL does not end in a file name";
        EXPECT_EQ(out, "Downloading " + plain->url("pack.zip") + "\nError: Bad URL\n  " + why + "\n");
        // Each named target was filled with "keep me" beforehand. The refusal must come before the
        // file is opened, or its content would be lost.
        if (!target.empty()) {
            EXPECT_EQ(testkit::readfile(target), "keep me");
        }
    }
}

// Both rows fail for root too, which may write where others may not.
TEST_F(downloadfile, a_local_file_that_cannot_be_created_is_named_with_the_reason)
{
    // A directory stands where the second row's target file should go, so opening it for writing
    // fails with "Is a directory".
    ASSERT_EQ(mkdir(work.file("taken.zip").c_str(), 0755), 0);
    struct row {
        std::string file;
        const char* why;
    } rows[] = {
        {work.file("nosuchdir/pack.zip"), "No such file or directory"},
        {work.file("taken.zip"), "Is a directory"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.file);
        std::string out;
        EXPECT_FALSE(run(plain->url("pack.zip"), r.file, out));
        EXPECT_EQ(out, "Downloading " + plain->url("pack.zip") + "\nError: Could not open file for saving: " + r.file +
                           " (" + r.why + ")\n");
    }
}

TEST_F(downloadfile, a_failure_after_data_removes_the_partial_file)
{
    // A 700 ms stall limit makes the stalled download fail with "no data for 0.7 s". The cut and
    // stalled sources send 300000 bytes, so data arrives before each failure.
    urlstallms = 700;
    // Writes through this link land on /dev/full and fail with "No space left on device", once
    // there is data to write.
    ASSERT_EQ(symlink("/dev/full", work.file("full.zip").c_str()), 0);
    struct row {
        const char* what;
        std::string url;
        std::string file;
        std::string reason;   // its start, for libcurl's own words
    } rows[] = {
        {"connection cut", faults->url("cut/300000"), "cut.zip", "transfer closed with "},
        {"stall", faults->url("stall/300000"), "stall.zip", "no data for 0.7 s\n"},
        {"disk full", plain->url("pack.zip"), "full.zip",
         "cannot write " + work.file("full.zip") + " (No space left on device)\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string out;
        EXPECT_FALSE(run(r.url, work.file(r.file), out));
        std::string head = "Downloading " + r.url + "\n" + failed + "  ";
        // Only the start of the output is compared, because the connection-cut reason goes on in
        // libcurl's own words.
        EXPECT_EQ(out.substr(0, head.size() + r.reason.size()), head + r.reason);
        // Exactly three lines come out: the Downloading line, the failure line and the indented
        // reason.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
        EXPECT_FALSE(testkit::exists(work.file(r.file)));
    }
    // Removing the partial file removes the symlink, not the device it points to.
    EXPECT_TRUE(testkit::exists("/dev/full")) << "only the link is removed";
}

// Away from a terminal, as here, the lines come on the clock passed in.
TEST(download, progress_lines_away_from_a_terminal_come_at_most_every_5_s)
{
    struct step {
        unsigned long long received;
        uint32_t now;
    };
    struct row {
        const char* what;
        bool tty;
        std::vector<step> steps;
        unsigned long long total;
        std::string out;
    } rows[] = {
        {"lines, the total last", false,
         {{100 << 10, 1000}, {200 << 10, 5000}, {300 << 10, 5001}, {400 << 10, 9000}, {500 << 10, 10001},
          {600 << 10, 10002}},
         700 << 10, "Received: 300 kb\nReceived: 600 kb\nReceived: 700 kb\n"},
        {"a short copy prints none", false, {{100 << 10, 1000}, {200 << 10, 4999}}, 250 << 10, ""},
        {"no repeat when the last line is the total", false, {{100 << 10, 6000}}, 100 << 10,
         "Received: 100 kb\n"},
        {"the clock wraps", false, {{100 << 10, 0xFFFFF000u}, {200 << 10, 0x00000800u}}, 300 << 10,
         "Received: 200 kb\nReceived: 300 kb\n"},
        {"terminal: redrawn each second, no total", true,
         {{100 << 10, 1000}, {200 << 10, 1001}, {300 << 10, 2001}, {400 << 10, 2002}}, 600 << 10,
         "Received: 200 kb\rReceived: 400 kb\r"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The wrap row starts 0x1000 ticks before its first step at 0xFFFFF000, which is too soon
        // for a line. Its second step at 0x800 comes 0x1800 ticks after the first and 0x2800 after
        // the start, so 200 kb prints across the wrap. Every other row starts at tick 0.
        uint32_t start = r.steps.front().now == 0xFFFFF000u ? 0xFFFFE000u : 0;
        fflush(stdout);
        testing::internal::CaptureStdout();
        copyprogress shown(r.tty, start);
        // The first row shows that a line needs more than 5000 ms since the last one: 5000 prints
        // nothing and 5001 prints 300 kb. Then 10001 is exactly 5000 after that, and only 10002
        // prints 600 kb.
        for (const step& s : r.steps) shown.update(s.received, s.now);
        // finish prints the total unless the last line already showed it. On a terminal it prints
        // none.
        shown.finish(r.total);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.out);
    }
}

// Standard output is a file here, not a terminal: a copy of 1.5 s, which
// would show a progress line on a terminal, shows none.
TEST_F(downloadfile, a_short_copy_away_from_a_terminal_prints_no_progress)
{
    // Five pieces of 100000 bytes, 300 ms apart.
    std::string url = faults->url("slow/5/100000/300"), out;
    // The slow source sends 500000 bytes in five pieces, 300 ms apart.
    EXPECT_TRUE(run(url, work.file("slow.zip"), out));
    EXPECT_TRUE(testkit::readfile(work.file("slow.zip")) == testkit::patternbytes(500000));
    EXPECT_EQ(out, "Downloading " + url + "\n" + done);
}
