// The package download: its console lines, the files it leaves behind, the
// local name of a URL and the guards on names and on a source that is its
// own target.
#include <gtest/gtest.h>
#include <chrono>
#include <cstdio>
#include <unistd.h>
#include "download/download.h"
#include "download/urlstream.h"
#include "webserver.h"

using testkit::webserver;

namespace {

const std::string done = "Done...                        \n";
const std::string failed = "Error: Downloading file                    \n";

// The served folder holds one package; the servers start once for the binary.
void fillserved(const testkit::tmpdir& served)
{
    testkit::writefile(served.file("pack.zip"), testkit::patternbytes(5000));
}

testkit::webshare* const web = testkit::webshare::add(fillserved);

class downloadfile : public ::testing::Test {
protected:
    webserver* plain = nullptr;
    webserver* faults = nullptr;
    testkit::tmpdir work;

    void SetUp() override
    {
        std::string why = webserver::cannotrun(webserver::faults);
        if (!why.empty()) GTEST_SKIP() << why;
        plain = &web->get(webserver::files);
        faults = &web->get(webserver::faults);
        ASSERT_TRUE(plain->ready());
        ASSERT_TRUE(faults->ready());
    }
    void TearDown() override { urlstallms = 60000; }

    // Runs download and gives its result and everything it printed.
    static bool run(const std::string& url, const std::string& file, std::string& out)
    {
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
    for (const std::string& target : {path, work.path() + "/./own.zip"}) {
        SCOPED_TRACE(target);
        std::string out;
        EXPECT_TRUE(run(path, target, out));
        EXPECT_EQ(out, "Downloading " + path + "\n" + done);
        EXPECT_TRUE(testkit::readfile(path) == testkit::patternbytes(3000));
    }
}

TEST_F(downloadfile, sources_that_cannot_be_opened_are_a_bad_url_and_make_no_file)
{
    urlstallms = 1000;
    struct row {
        const char* what;
        std::string url;
    } rows[] = {
        {"malformed host name", "http://no such host/pack.zip"},
        {"connection refused", "http://127.0.0.1:" + std::to_string(testkit::freetcpport()) + "/pack.zip"},
        {"404", faults->url("missing")},
        {"no such local file", work.file("nosuch.zip")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string target = work.file("out.zip"), out;
        EXPECT_FALSE(run(r.url, target, out));
        EXPECT_EQ(out, "Downloading " + r.url + "\nError: Bad URL\n");
        EXPECT_FALSE(testkit::exists(target));
    }
}

TEST_F(downloadfile, archive_names_of_the_servers_own_files_are_refused)
{
    for (const char* name : {"quillsync.ini", "addoninfoblock.udp", "pack.zip-package.tmp", ""}) {
        SCOPED_TRACE(name);
        std::string target = std::string(name).empty() ? "" : work.file(name), out;
        if (!target.empty()) testkit::writefile(target, "keep me");
        EXPECT_FALSE(run(plain->url("pack.zip"), target, out));
        EXPECT_EQ(out, "Downloading " + plain->url("pack.zip") + "\nError: Bad URL\n");
        if (!target.empty()) {
            EXPECT_EQ(testkit::readfile(target), "keep me");
        }
    }
}

TEST_F(downloadfile, a_local_file_that_cannot_be_created_is_reported)
{
    std::string out;
    EXPECT_FALSE(run(plain->url("pack.zip"), work.file("nosuchdir/pack.zip"), out));
    EXPECT_EQ(out, "Downloading " + plain->url("pack.zip") + "\nError: Could not open file for saving\n");
}

TEST_F(downloadfile, a_failure_after_data_removes_the_partial_file)
{
    urlstallms = 700;
    ASSERT_EQ(symlink("/dev/full", work.file("full.zip").c_str()), 0);
    struct row {
        const char* what;
        std::string url;
        std::string file;
    } rows[] = {
        {"connection cut", faults->url("cut/300000"), "cut.zip"},
        {"stall", faults->url("stall/300000"), "stall.zip"},
        {"disk full", plain->url("pack.zip"), "full.zip"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string out;
        EXPECT_FALSE(run(r.url, work.file(r.file), out));
        EXPECT_EQ(out, "Downloading " + r.url + "\n" + failed);
        EXPECT_FALSE(testkit::exists(work.file(r.file)));
    }
    EXPECT_TRUE(testkit::exists("/dev/full")) << "only the link is removed";
}

TEST_F(downloadfile, progress_is_reported_about_once_per_second)
{
    // Eight pieces of 100000 bytes, 300 ms apart: about 2.4 s in all.
    std::string url = faults->url("slow/8/100000/300"), out;
    auto t = std::chrono::steady_clock::now();
    EXPECT_TRUE(run(url, work.file("slow.zip"), out));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
    EXPECT_TRUE(testkit::readfile(work.file("slow.zip")) == testkit::patternbytes(800000));
    int reports = 0;
    long last = 0;
    const std::string tag = "Received: ";
    for (size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at + 1)) {
        size_t digits = out.find_first_not_of("0123456789", at + tag.size());
        ASSERT_NE(digits, at + tag.size());
        EXPECT_EQ(out.substr(digits, 4), " kb\r");
        long kb = std::stol(out.substr(at + tag.size(), digits - at - tag.size()));
        EXPECT_GT(kb, last);
        EXPECT_LE(kb, 800000 / 1024);
        last = kb;
        reports++;
    }
    EXPECT_GE(reports, 1);
    EXPECT_LE(reports, ms.count() / 1000);
    EXPECT_EQ(out.rfind("Downloading " + url + "\n", 0), 0u);
    EXPECT_EQ(out.substr(out.size() - done.size()), done);
}
