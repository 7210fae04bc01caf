// Building the addon info block through the real server binary: the console
// dialogue, downloads from a loopback web server, cache files, failures, and
// the stored block checked by a decoder of its own (join the chunk payloads,
// check the length field, inflate, walk the layout).
#include <gtest/gtest.h>
#include <zlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "base/narray.h"
#include "base/nstr.h"
#include "infoblock/builder.h"
#include "storedecode.h"
#include "testkit.h"
#include "webserver.h"
#include "zipfixture.h"

using testkit::decoded;
using testkit::decodestore;

namespace {

// Formats a CRC the way the decoded listing shows file checksums: eight lowercase hex digits with
// leading zeros, so 0x1a2b gives "00001a2b".
std::string hex8(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "%08x", v);
    return b;
}

// A control text between the start and end markers that names the package and its info URL and
// gives an install rule and an extract rule; its CRC counts toward the expected id, like every
// other member of maps.zip.
const char* control =
    "QUILLSYNC_START\n"
    "PACKAGE \"Map Pack\"\n"
    "INFOURL http://example.invalid/maps\n"
    "INSTALL *.pbo addons\\\n"
    "EXTRACT *.txt docs\\\n"
    "QUILLSYNC_END\n";

// --- the fixture: a work folder for the server, a web folder for packages ---

// One file server for the binary; each test serves its packages from a
// folder of its own on it.
testkit::webshare* const share = testkit::webshare::add(nullptr);

class builder : public testing::Test {
protected:
    // The server's working folder, which holds the settings file, the downloaded archives, the
    // cache files and the stored block.
    testkit::tmpdir work;
    std::string web, webname;   // this test's folder on the file server, and its name there
    testkit::webserver* http = nullptr;
    // A free game port written into the settings; 0 means none could be found, and SetUp refuses
    // it.
    int game = testkit::freegameport();

    void SetUp() override
    {
        ASSERT_NE(game, 0);
        // An empty reason means the file server can run; any other reason skips the test instead
        // of failing it.
        std::string why = testkit::webserver::cannotrun(testkit::webserver::files);
        if (!why.empty()) GTEST_SKIP() << why;
        // The test's own name is its folder on the shared file server, so packages of different
        // tests never mix.
        webname = testing::UnitTest::GetInstance()->current_test_info()->name();
        web = share->folder(webname);
        ASSERT_FALSE(web.empty());
        http = &share->get(testkit::webserver::files);
        ASSERT_TRUE(http->ready());
    }

    // The URL of a file in this test's folder on the file server; webfile gives the path of the
    // same file on disk.
    std::string url(const std::string& name) { return http->url("/" + webname + "/" + name); }
    std::string webfile(const std::string& name) { return web + "/" + name; }

    void settings(const std::string& packages)
    {
        // Each call replaces the whole settings file; the port and server name come first and the
        // given package lines follow.
        testkit::writefile(work.file("quillsync.ini"),
                           "port " + std::to_string(game) + "\nservername \"Test Server\"\n" + packages);
    }

    // Runs the server with the given console input (closed afterwards) until
    // it serves or ends; gives its output, and its exit status (0 when it
    // reached the serving loop and was stopped).
    std::string runserver(const std::string& input, int* status, bool console = true)
    {
        // The process runs in the work folder; input is written and stdin closed only when console
        // is true.
        testkit::proc p({QS_SERVER_BIN}, work.path(), {}, console);
        if (console) {
            p.write(input);
            p.closein();
        }
        // A run that reaches the serving line gets status 0; otherwise the exit status it ends
        // with, waited for up to 10 s, is taken. The kill then stops a serving server, and seen()
        // returns all the output gathered so far.
        bool serving = p.waitfor("Server started", 60000);
        *status = serving ? 0 : p.wait(10000);
        p.kill();
        return p.seen();
    }

    // Decodes the block file the server wrote; d.ok is false and d.why tells why when the file
    // does not decode.
    decoded stored() { return decodestore(testkit::readfile(work.file("addoninfoblock.udp"))); }
};

// The texts must appear in this order in the output.
void inorder(const std::string& out, const std::vector<std::string>& texts)
{
    // Each search starts just past the previous match, so for texts {"A", "B"} an output "BA"
    // fails on "B".
    size_t at = 0;
    for (const auto& t : texts) {
        size_t f = out.find(t, at);
        ASSERT_NE(f, std::string::npos) << "missing, or out of order: " << t << "\nin:\n" << out;
        at = f + t.size();
    }
}

}

TEST_F(builder, no_packages_asks_nothing_and_stores_the_bare_header)
{
    // Only a port line and no packages, so there is nothing to ask about.
    testkit::writefile(work.file("quillsync.ini"), "port " + std::to_string(game) + "\n");
    int status;
    std::string out = runserver("", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("Download and index"), std::string::npos);
    inorder(out, {"Addon info block not found, building new from packages",
                  "Addon info chunk created and compressed from 18 to ", "    chunk labeled ",
                  "split into 1 packages", "Server started"});
    decoded d = stored();
    ASSERT_TRUE(d.ok) << d.why;
    // The bare block is 4 + 10 + 4 = 18 bytes, which matches the "compressed from 18" line above.
    EXPECT_EQ(d.block, std::string("\1\0\0\0", 4) + std::string(10, '\0') + std::string(4, '\0'));
    // With no archive members to fold in, the high 32 bits of the id stay zero.
    EXPECT_EQ(d.id >> 32, 0u);
}

TEST_F(builder, fetches_indexes_caches_and_stores_two_packages)
{
    // 5000 bytes of text from seed 1 and 3000 bytes of noise from seed 2; their CRCs appear both
    // in the listing and in the id.
    std::string pbo1 = testkit::textdata(5000, 1), pbo2 = testkit::noisedata(3000, 2);
    ASSERT_TRUE(testkit::writezip(webfile("maps.zip"), {{"quill-sync.txt", control},
                                                          {"data/Island.PBO", pbo1},
                                                          {"readme.txt", "hello"}}));
    ASSERT_TRUE(testkit::writezip(webfile("plain.zip"), {{"sub/x.pbo", pbo2}, {"notes.md", "n"}}));
    // maps.zip is required and plain.zip optional; the listing below shows them with priority 10
    // and 3.
    settings("package " + url("maps.zip") + "\npackage " + url("plain.zip") + " optional\n");
    int status;
    // Answers y for maps.zip and n for plain.zip; plain.zip is still fetched because it has no
    // cache file yet.
    std::string out = runserver("y\nn\n", &status);
    ASSERT_EQ(status, 0) << out;
    inorder(out, {"Download and index maps.zip - Yes,No,yesAll,nOall (Y/N/A/O) ? ",
                  "Download and index plain.zip - Yes,No,yesAll,nOall (Y/N/A/O) ? ",
                  "Downloading " + url("maps.zip"), "Done...                        ",
                  "Scanning maps.zip...", "Package name: Map Pack", "Info URL    : http://example.invalid/maps",
                  "Deleting local copy of maps.zip",
                  "No information block for plain.zip found, forced to download",
                  "Downloading " + url("plain.zip"), "Scanning plain.zip...",
                  "Warning: No Quill-Sync block found, using simple installation method",
                  "Package name: plain", "Info URL    : ", "Deleting local copy of plain.zip",
                  "Addon info chunk created and compressed from ", "    chunk labeled ",
                  "    total size of ", "UDP port ", "Server started"});
    EXPECT_FALSE(testkit::exists(work.file("maps.zip")));
    EXPECT_FALSE(testkit::exists(work.file("plain.zip")));
    // The archives are deleted, but their cache files stay; the rebuild at the end of this test
    // depends on them.
    ASSERT_TRUE(testkit::exists(work.file("maps.zip-package.tmp")));
    ASSERT_TRUE(testkit::exists(work.file("plain.zip-package.tmp")));

    decoded d = stored();
    ASSERT_TRUE(d.ok) << d.why;
    std::string mapsize = std::to_string(testkit::readfile(webfile("maps.zip")).size());
    std::string plainsize = std::to_string(testkit::readfile(webfile("plain.zip")).size());
    // Ten header lines, only the first carrying the server name. Each package line gives the URL,
    // archive size, name, [info URL] and priority. data/Island.PBO becomes addons\island.pbo, with
    // its folder dropped and the name lowercased. plain.zip has no control block, so it takes the
    // archive name without .zip and still installs x.pbo under addons\. The .txt and .md members
    // get no file line.
    EXPECT_EQ(d.listing,
              "header Test Server\nheader \nheader \nheader \nheader \nheader \nheader \nheader \nheader \n"
              "header \n"
              "package " + url("maps.zip") + " " + mapsize + " Map Pack [http://example.invalid/maps] 10\n"
              "  addons\\island.pbo 5000 " + hex8(testkit::crcof(pbo1)) + "\n"
              "package " + url("plain.zip") + " " + plainsize + " plain [] 3\n"
              "  addons\\x.pbo 3000 " + hex8(testkit::crcof(pbo2)) + "\n");
    // Every member of both archives counts, the control text and the .txt and .md files included,
    // not only the installed files.
    uint32_t high = testkit::crcof(control) ^ testkit::crcof(pbo1) ^ testkit::crcof("hello") ^
                    testkit::crcof(pbo2) ^ testkit::crcof("n");
    EXPECT_EQ(d.id >> 32, high);

    // The label printed is the stored id, in lowercase hex.
    char label[32];
    // The id printed without padding, in the same lowercase hex that %llx gives.
    snprintf(label, sizeof label, "chunk labeled %llx and", static_cast<unsigned long long>(d.id));
    EXPECT_NE(out.find(label), std::string::npos) << out;

    // A rebuild from the cache files alone gives the same block and the same
    // high half of the id, and downloads nothing.
    std::string first = d.block;
    ASSERT_EQ(remove(work.file("addoninfoblock.udp").c_str()), 0);
    // "o" answers no to every question, which is why the second prompt is echoed with N; both
    // packages then come from their cache files alone.
    out = runserver("o", &status);
    ASSERT_EQ(status, 0) << out;
    inorder(out, {"Download and index maps.zip - Yes,No,yesAll,nOall (Y/N/A/O) ? ",
                  "Download and index plain.zip - Yes,No,yesAll,nOall (Y/N/A/O) ? N",
                  "maps.zip-package.tmp read..", "plain.zip-package.tmp read..", "Server started"});
    EXPECT_EQ(out.find("Downloading"), std::string::npos) << out;
    decoded again = stored();
    ASSERT_TRUE(again.ok) << again.why;
    // A build from the cache files alone gives the block from the download run byte for byte.
    EXPECT_EQ(again.block, first);
    EXPECT_EQ(again.id >> 32, high);
}

TEST_F(builder, console_answers_and_all_modes_choose_what_is_fetched)
{
    // Three archives, each holding one .pbo whose content is the archive's name.
    std::string names[3] = {"a.zip", "b.zip", "c.zip"};
    std::string ini;
    for (const auto& n : names) {
        ASSERT_TRUE(testkit::writezip(webfile(n), {{n + ".pbo", n}}));
        ini += "package " + url(n) + "\n";
    }
    settings(ini);
    struct row {
        const char* name;
        std::string input;
        bool console;
        std::vector<std::string> expect;
    } rows[] = {
        // end of input while a question waits: no for it and every later one;
        // with no cache files each package is still fetched
        {"end of input", "", true,
         {"a.zip - Yes,No,yesAll,nOall (Y/N/A/O) ? N", "b.zip - Yes,No,yesAll,nOall (Y/N/A/O) ? N",
          "c.zip - Yes,No,yesAll,nOall (Y/N/A/O) ? N",
          "No information block for a.zip found, forced to download", "Downloading " + url("a.zip")}},
        // every other character is skipped; 'a' at the second question answers the third with Y
        {"yesall at the second", "x y\n A", true,
         {"c.zip - Yes,No,yesAll,nOall (Y/N/A/O) ? Y", "Downloading " + url("a.zip"),
          "Downloading " + url("b.zip"), "Downloading " + url("c.zip")}},
        // no console at all: cache files reused, nothing downloaded
        {"no console", "", false,
         {"a.zip-package.tmp read..", "b.zip-package.tmp read..", "c.zip-package.tmp read.."}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Removing the stored block forces a new build for each row; cache files from earlier rows
        // remain, and the no-console row, which comes last, relies on that.
        remove(work.file("addoninfoblock.udp").c_str());
        int status;
        std::string out = runserver(r.input, &status, r.console);
        EXPECT_EQ(status, 0) << out;
        inorder(out, r.expect);
        if (!r.console) {
            EXPECT_EQ(out.find("Downloading"), std::string::npos) << out;
        }
        // Every way of answering still has to end in a store that decodes.
        EXPECT_TRUE(stored().ok);
    }
}

TEST_F(builder, a_short_or_damaged_cache_file_counts_as_missing)
{
    ASSERT_TRUE(testkit::writezip(webfile("a.zip"), {{"a.pbo", "data"}}));
    settings("package " + url("a.zip") + "\n");
    int status;
    // The first run, answered y, writes the good cache file that every row below damages.
    std::string out = runserver("y", &status);
    ASSERT_EQ(status, 0) << out;
    const std::string good = testkit::readfile(work.file("a.zip-package.tmp"));
    // More than eight bytes, so the first-four-bytes row and the one-byte-short row are distinct
    // cases.
    ASSERT_GT(good.size(), 8u);
    struct row {
        const char* name;
        std::string bytes;
    } rows[] = {
        {"shorter than its checksum", "abc"},
        {"checksum only", good.substr(0, 4)},
        {"record cut short", good.substr(0, good.size() - 1)},
        {"bytes after the record", good + "x"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        remove(work.file("addoninfoblock.udp").c_str());
        testkit::writefile(work.file("a.zip-package.tmp"), r.bytes);
        // Answered n, yet each damaged cache file counts as absent, so the package is downloaded
        // again.
        out = runserver("n", &status);
        ASSERT_EQ(status, 0) << out;
        inorder(out, {"No information block for a.zip found, forced to download", "Downloading", "Server started"});
        // The rewritten cache file equals the first one byte for byte.
        EXPECT_EQ(testkit::readfile(work.file("a.zip-package.tmp")), good);
    }
}

TEST_F(builder, a_cached_record_keeps_what_it_was_written_with)
{
    ASSERT_TRUE(testkit::writezip(webfile("a.zip"), {{"a.pbo", "data"}}));
    settings("package " + url("a.zip") + " optional\n");
    int status;
    std::string out = runserver("y", &status);
    ASSERT_EQ(status, 0) << out;
    // Now required in the settings, but answered no: the cached priority 3 stays.
    settings("package " + url("a.zip") + "\n");
    remove(work.file("addoninfoblock.udp").c_str());
    out = runserver("n", &status);
    ASSERT_EQ(status, 0) << out;
    decoded d = stored();
    ASSERT_TRUE(d.ok) << d.why;
    // Name a, an empty info URL and priority 3, taken from the cache file and not from the changed
    // settings.
    EXPECT_NE(d.listing.find(" a [] 3\n"), std::string::npos) << d.listing;
}

TEST_F(builder, a_local_package_in_the_working_folder_is_kept)
{
    ASSERT_TRUE(testkit::writezip(work.file("local.zip"), {{"l.pbo", "local"}}));
    std::string before = testkit::readfile(work.file("local.zip"));
    // A bare file name in the work folder rather than a URL.
    settings("package local.zip\n");
    int status;
    std::string out = runserver("y", &status);
    ASSERT_EQ(status, 0) << out;
    // A package that was already in the work folder is neither deleted nor changed.
    EXPECT_EQ(out.find("Deleting local copy"), std::string::npos) << out;
    EXPECT_EQ(testkit::readfile(work.file("local.zip")), before);
    ASSERT_TRUE(stored().ok);
}

TEST_F(builder, failures_end_the_build_and_leave_no_store)
{
    ASSERT_TRUE(testkit::writezip(webfile("good.zip"), {{"g.pbo", "good"}}));
    ASSERT_TRUE(testkit::writezip(webfile("nopbo.zip"), {{"readme.txt", "only text"}}));
    // A member written with testkit::halfdata, which the matching row expects to fail its CRC
    // check.
    ASSERT_TRUE(testkit::writezip(webfile("crc.zip"), {{"c.pbo", std::string(3000, 'c'), testkit::halfdata}}));
    // Has a start marker but no end marker.
    ASSERT_TRUE(testkit::writezip(webfile("noend.zip"), {{"quill-sync.txt", "QUILLSYNC_START\nINSTALL *\n"}}));
    testkit::writefile(webfile("junk.zip"), "this is not a zip archive");
    std::string deeptarget, deepmember;
    // A target of 200 000 "a\" folders (400 000 characters) and a member path of 300 "a/" folders.
    for (int i = 0; i < 200000; i++) deeptarget += "a\\";
    for (int i = 0; i < 300; i++) deepmember += "a/";
    std::string deepblock = "QUILLSYNC_START\nINSTALL *.pbo " + deeptarget + "\nQUILLSYNC_END\n";
    ASSERT_TRUE(testkit::writezip(webfile("deeptarget.zip"), {{"quill-sync.txt", deepblock}, {"x.pbo", "x"}}));
    ASSERT_TRUE(testkit::writezip(
        webfile("deepmember.zip"),
        {{"quill-sync.txt", "QUILLSYNC_START\nINSTALLPATH *\nQUILLSYNC_END\n"}, {deepmember + "x.pbo", "x"}}));
    // The second of three central directory records lost its signature.
    ASSERT_TRUE(testkit::writezip(webfile("cut.zip"), {{"a.pbo", "a"}, {"b.pbo", "b"}, {"c.pbo", "c"}}));
    std::string cut = testkit::readfile(webfile("cut.zip"));
    // Exactly three records, so index 1 names the second one.
    ASSERT_EQ(testkit::centralrecords(cut).size(), 3u);
    // Overwrites the last byte of the second record's four-byte signature.
    cut[testkit::centralrecords(cut)[1] + 3] = 3;
    ASSERT_TRUE(testkit::writefile(webfile("cut.zip"), cut));
    struct row {
        const char* name;
        std::string url;
        std::string error;
    } rows[] = {
        {"missing on the server", url("absent.zip"), "Error: Bad URL"},
        {"a name the server must not overwrite", url("quillsync.ini"), "Error: Bad URL"},
        {"not an archive", url("junk.zip"), "Error: Problems reading the Quill-Sync block"},
        {"bad control block", url("noend.zip"), "Error: Problems reading the Quill-Sync block"},
        {"a target 200 000 folders deep", url("deeptarget.zip"), "Error: Problems reading the Quill-Sync block"},
        {"a member path 300 folders deep", url("deepmember.zip"), "Error: Problems reading the archive"},
        {"data that fails its checksum", url("crc.zip"), "Error: CRC32 error verifying archive"},
        {"a damaged central directory", url("cut.zip"), "Error: Problems reading the archive"},
        {"nothing to install", url("nopbo.zip"),
         "Error: No required files in package (no install/installpath command detected)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Without good.zip's cache file, good.zip is downloaded and deleted again in every row, so
        // its "Deleting" line comes before the error.
        remove(work.file("good.zip-package.tmp").c_str());
        // The third package is never reached, so it need not exist.
        settings("package " + url("good.zip") + "\npackage " + r.url + "\npackage " + url("after.zip") + "\n");
        int status;
        // Answers y to all three questions.
        std::string out = runserver("yyy", &status);
        // Status 1 is the server ending by itself before it serves; runserver gives 0 only for a
        // run that reached serving.
        EXPECT_EQ(status, 1) << out;
        inorder(out, {"Deleting local copy of good.zip", r.error});
        EXPECT_EQ(out.find("Addon info chunk created"), std::string::npos) << out;
        EXPECT_FALSE(testkit::exists(work.file("addoninfoblock.udp")));
        // the package that was done before the failure keeps its cache file
        EXPECT_TRUE(testkit::exists(work.file("good.zip-package.tmp")));
        // No temporary copy named after the settings file is left, even in the row whose URL ends
        // in quillsync.ini.
        EXPECT_FALSE(testkit::exists(work.file("quillsync.ini.tmp")));
    }
}

TEST_F(builder, an_unwritable_cache_file_is_reported_and_the_build_goes_on)
{
    ASSERT_TRUE(testkit::writezip(webfile("a.zip"), {{"a.pbo", "data"}}));
    settings("package " + url("a.zip") + "\n");
    // a non-empty folder where the temporary cache file would go
    ASSERT_EQ(mkdir(work.file("a.zip-package.tmp.tmp").c_str(), 0755), 0);
    testkit::writefile(work.file("a.zip-package.tmp.tmp/x"), "x");
    int status;
    std::string out = runserver("y", &status);
    ASSERT_EQ(status, 0) << out;
    // The failed write gives only a warning: the archive is still deleted and the server still
    // starts.
    inorder(out, {"Warning: Could not write a.zip-package.tmp", "Deleting local copy of a.zip", "Server started"});
    // No cache file exists afterwards, yet the block is stored and decodes.
    EXPECT_FALSE(testkit::exists(work.file("a.zip-package.tmp")));
    EXPECT_TRUE(stored().ok);
}

// The builder's own logic in this process: it takes the header texts, the
// packages and the seed it is handed, and fills the chunk list and id it is
// given, without any settings globals or service object.
TEST(buildchunk, builds_in_process_from_the_inputs_it_is_handed)
{
    testkit::tmpdir work;
    // The caller's folder is saved because buildchunk reads src/ and writes addoninfoblock.udp
    // relative to the current folder.
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    // Every question then meets the end of input: no console, so no cache
    // file is asked for and each package is fetched.
    ASSERT_NE(freopen("/dev/null", "r", stdin), nullptr);
    ASSERT_EQ(mkdir("src", 0755), 0);
    std::string a = testkit::textdata(4000, 3), b = testkit::noisedata(900, 4);
    ASSERT_TRUE(testkit::writezip("src/one.zip", {{"quill-sync.txt", control}, {"x/A.pbo", a}}));
    ASSERT_TRUE(testkit::writezip("src/two.zip", {{"b.pbo", b}}));
    // headertexts slots; the first is the one the listing shows as the server name.
    const char* texts[headertexts] = {"n", "i", "a", "v", "d:e:f:", "r6", "r7", "r8", "r9", "r10"};
    // Packages and priorities are matched by index: one.zip gets priority 10 and two.zip gets 3.
    narray<NSTR> urls;
    narray<int> prios;
    urls[0] = "src/one.zip";
    prios[0] = 10;
    urls[1] = "src/two.zip";
    prios[1] = 3;
    // Only the high 32 bits of the seed are set.
    uint64_t seed = 0xABCD000000000000ull;
    chunklist chunks;
    uint64_t id = 0;
    // buildchunk prints its dialogue to standard output, which is captured for the order check.
    testing::internal::CaptureStdout();
    bool built = buildchunk(texts, urls, prios, seed, chunks, id);
    std::string out = testing::internal::GetCapturedStdout();
    // The old folder is restored before any assertion can return early, so the process never stays
    // inside the temp folder that is about to be removed.
    ASSERT_EQ(chdir(old), 0);
    ASSERT_TRUE(built) << out;
    // The "N" is the answer echoed when a question meets the end of input.
    inorder(out, {"Download and index one.zip", "N", "Scanning one.zip...", "Package name: Map Pack",
                  "Scanning two.zip...", "    chunk labeled "});

    uint32_t sums = testkit::crcof(control) ^ testkit::crcof(a) ^ testkit::crcof(b);
    // After the call, seed and id hold the same value; its high half is the seed's starting high
    // half, 0xABCD0000, XORed with the members' CRCs.
    EXPECT_EQ(id, seed);
    EXPECT_EQ(id >> 32, 0xABCD0000ull ^ sums);
    decoded d = decodestore(testkit::readfile(work.file("addoninfoblock.udp")));
    ASSERT_TRUE(d.ok) << d.why;
    EXPECT_EQ(d.id, id);
    // The store holds as many chunks as the list that buildchunk filled.
    EXPECT_EQ(static_cast<int>(d.count), chunks.count());
    // Six header lines take 9 × 4 + 14 + 10 = 60 characters; "d:e:f:" stays one text.
    EXPECT_EQ(d.listing.substr(0, 60), "header n\nheader i\nheader a\nheader v\nheader d:e:f:\nheader r6\n");
    // The relative package path is stored exactly as it was given.
    EXPECT_NE(d.listing.find("package src/two.zip"), std::string::npos) << d.listing;
}
