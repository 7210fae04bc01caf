// The server binary from start to the running loop: console lines in order,
// the settings, the store, the bound port and its fallback, the port checks
// and the renew option.
#include <gtest/gtest.h>
#include <fstream>
#include <sys/stat.h>
#include <memory>
#include <string>
#include <vector>
#include "infoblock/store.h"
#include "server/startup.h"
#include "blockmake.h"
#include "storedecode.h"
#include "testkit.h"
#include "zipfixture.h"

using lines = std::vector<std::string>;

// The id writestorefile stores; the server prints it in hex without leading zeros, which is
// exactly the text of the loaded message below.
static const uint64_t storeid = 0xabc0000001234ull;

// A package whose download is refused at once (nothing listens on port 1 of
// the loopback), so a build fails without touching any other network.
static const std::string failing = "package http://127.0.0.1:1/gone.zip\n";

// Each test gets its own temporary folder, which is also the server's working directory, plus a
// free game port and a store path inside that folder. Runs therefore never share a store or a
// settings file.
class startuprun : public testing::Test {
protected:
    testkit::tmpdir dir;
    int game = testkit::freegameport();
    std::string storepath = dir.file("addoninfoblock.udp");

    // A port of 0 stops the test at once, because every expected port line is computed from it.
    void SetUp() override { ASSERT_NE(game, 0); }

    // Cuts a 600-byte packed block into chunks and writes them under storeid. The file comes to
    // 642 bytes: a 12-byte header, then chunks of 262, 262 and 94 bytes, each behind a 4-byte size
    // field (12 + 266 + 266 + 98).
    void writestorefile()
    {
        std::string block = testkit::packedblock(600);
        chunklist chunks;
        cutblock(reinterpret_cast<const unsigned char*>(block.data()), 600, chunks);
        ASSERT_TRUE(writestore(storepath.c_str(), storeid, chunks));
    }

    // Replaces any earlier quillsync.ini in the test folder, so a loop can change the settings
    // between runs.
    void settings(const std::string& text) { testkit::writefile(dir.file("quillsync.ini"), text); }

    // console: the server's standard input is a pipe that the test keeps
    // open and never writes, so a question read from it would wait for ever.
    std::unique_ptr<testkit::proc> run(const std::vector<std::string>& args = {}, bool console = false)
    {
        // The binary is argv[0] and the test's arguments follow it; the process starts in the test
        // folder, so it finds the ini and the store there.
        std::vector<std::string> argv = {QS_SERVER_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<testkit::proc>(argv, dir.path(), std::vector<std::string>{}, console);
    }

    // Local packages pkgs/NAME.zip, each holding NAME.pbo with these bytes.
    void localpackage(const std::string& name, const std::string& data)
    {
        // The result is ignored, so a second package finds the folder already made.
        mkdir(dir.file("pkgs").c_str(), 0755);
        ASSERT_TRUE(testkit::writezip(dir.file("pkgs/" + name + ".zip"), {{name + ".pbo", data}}));
    }

    // The next n lines of output, fewer if it ends or stays silent for 5 s.
    static lines next(testkit::proc& p, int n)
    {
        lines got;
        std::string line;
        while (static_cast<int>(got.size()) < n && p.readline(line, 5000)) got.push_back(line);
        return got;
    }

    // The whole output of a server that must stop by itself, and its status.
    static lines all(testkit::proc& p, int* status)
    {
        lines got;
        std::string line;
        while (p.readline(line, 5000)) got.push_back(line);
        *status = p.wait(5000);
        return got;
    }

    // True while the process exists and is not a zombie, judged from the state letter in
    // /proc/PID/stat.
    static bool running(pid_t pid)
    {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The state letter follows the last ')' and a space; rfind skips any ')' inside the
        // command name. A missing file gives an empty string, so the result is false.
        size_t close = s.rfind(')');
        return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z';
    }
};

// The first console line of every run.
static const char banner[] = "Quill-Sync Server version 1.27c";
static const char loaded[] = "Addon info block with id abc0000001234 loaded";
static const char notfound[] = "Addon info block not found, building new from packages";

TEST_F(startuprun, loads_the_store_and_serves_on_port_plus_20)
{
    writestorefile();
    // A package list that differs from the stored block does not cause a rebuild.
    settings("port " + std::to_string(game) + "\npackage http://127.0.0.1:1/none.zip\n");
    auto p = run();
    // Six lines: the banner, a second non-empty line, loading, loaded, the port line and the start
    // line. The service port is the game port plus 20.
    lines got = next(*p, 6);
    ASSERT_EQ(got.size(), 6u) << p->seen();
    EXPECT_EQ(got[0], banner);
    EXPECT_FALSE(got[1].empty());
    EXPECT_EQ(got[2], "Loading addon info block");
    EXPECT_EQ(got[3], loaded);
    EXPECT_EQ(got[4], "UDP port " + std::to_string(game + 20) + " opened");
    EXPECT_EQ(got[5], "Server started");

    // A second bind to the service port must fail while the server holds it.
    testkit::udppeer taken("127.0.0.1", game + 20);
    EXPECT_EQ(taken.fd(), -1) << "the service port is not bound";
    testkit::udppeer client;
    // A three-byte datagram draws no output within 400 ms and leaves the server running.
    EXPECT_TRUE(client.send(game + 20, "abc"));
    EXPECT_EQ(p->rest(400), "");
    EXPECT_TRUE(running(p->pid()));
    // The store still has the 642 bytes that writestorefile wrote.
    EXPECT_EQ(testkit::readfile(storepath).size(), 642u);
    p->kill();
}

TEST_F(startuprun, a_taken_port_falls_back_to_port_plus_40)
{
    writestorefile();
    settings("port " + std::to_string(game) + "\n");
    // Holding port+20 makes the server warn and take port+40. The warning adds one line, so the
    // remaining lines move down by one.
    testkit::udppeer blocker("127.0.0.1", game + 20);
    ASSERT_NE(blocker.fd(), -1);
    auto p = run();
    lines got = next(*p, 7);
    ASSERT_EQ(got.size(), 7u) << p->seen();
    EXPECT_EQ(got[4], "Warning: Could not bind to port " + std::to_string(game + 20) +
                          ". Trying alternative port at " + std::to_string(game + 40) + ".");
    EXPECT_EQ(got[5], "UDP port " + std::to_string(game + 40) + " opened");
    EXPECT_EQ(got[6], "Server started");
    testkit::udppeer taken("127.0.0.1", game + 40);
    EXPECT_EQ(taken.fd(), -1);
    EXPECT_TRUE(running(p->pid()));
    p->kill();
}

TEST_F(startuprun, both_ports_taken_stop_the_server)
{
    writestorefile();
    settings("port " + std::to_string(game) + "\n");
    testkit::udppeer block20("127.0.0.1", game + 20), block40("127.0.0.1", game + 40);
    ASSERT_NE(block20.fd(), -1);
    ASSERT_NE(block40.fd(), -1);
    auto p = run();
    int status;
    // With both service ports held, the server stops with status 1, and the bind error is its
    // sixth and last line.
    lines got = all(*p, &status);
    EXPECT_EQ(status, 1);
    ASSERT_EQ(got.size(), 6u) << p->seen();
    EXPECT_EQ(got[5], "Error: Failed to bind to alternative port " + std::to_string(game + 40));
}

TEST_F(startuprun, port_values_read_like_strtol)
{
    writestorefile();
    const std::string g = std::to_string(game);
    // Trailing text is ignored, a quoted value may begin with spaces, and a leading plus is
    // accepted. Each form still yields the game port, so the service opens on port+20.
    const std::string forms[] = {"port " + g + "xyz", "port \"  " + g + "\"", "port +" + g};
    for (const std::string& form : forms) {
        SCOPED_TRACE(form);
        settings(form + "\n");
        auto p = run();
        lines got = next(*p, 6);
        ASSERT_EQ(got.size(), 6u) << p->seen();
        EXPECT_EQ(got[4], "UDP port " + std::to_string(game + 20) + " opened");
        p->kill();
    }
}

TEST_F(startuprun, invalid_ports_are_reported_after_the_store)
{
    writestorefile();
    struct row {
        std::string line;
        std::string shown;
    };
    // Unreadable or empty values show as 0, and a value past the int range shows as 2147483647.
    // 65496 is refused because its fallback port, 65496 + 40 = 65536, would not fit in 16 bits.
    const row rows[] = {
        {"port 0", "0"},          {"port 65496", "65496"}, {"port 65536", "65536"},
        {"port -1", "-1"},        {"port abc", "0"},       {"port", "0"},
        {"port 99999999999", "2147483647"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        settings(r.line + "\n");
        auto p = run();
        int status;
        lines got = all(*p, &status);
        EXPECT_EQ(status, 1);
        // Five lines: the port is checked only after the store has loaded, so the error comes last
        // and the exit status is 1.
        ASSERT_EQ(got.size(), 5u) << p->seen();
        EXPECT_EQ(got[0], banner);
        EXPECT_EQ(got[2], "Loading addon info block");
        EXPECT_EQ(got[3], loaded);
        EXPECT_EQ(got[4], "Error: Port number " + r.shown + " is invalid");
    }
}

TEST_F(startuprun, renew_as_first_argument_in_any_case_deletes_the_store)
{
    settings("port 0\n" + failing);   // never reached: the build fails first
    // The store is written again each round because the previous run deleted it.
    for (const char* arg : {"-renew", "-RENEW", "-Renew"}) {
        SCOPED_TRACE(arg);
        writestorefile();
        // The second argument is ignored once the first one asks for renew.
        auto p = run({arg, "ignored"});
        int status;
        lines got = all(*p, &status);
        EXPECT_EQ(status, 1);
        ASSERT_GE(got.size(), 6u) << p->seen();
        EXPECT_EQ(got[0], banner);
        EXPECT_EQ(got[2], "Deleting addon info block");
        EXPECT_EQ(got[3], "Loading addon info block");
        EXPECT_EQ(got[4], notfound);
        // The build's error, then the indented line with its reason.
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[got.size() - 2].rfind("Error: ", 0), 0u) << p->seen();
        EXPECT_EQ(got.back().rfind("  ", 0), 0u) << p->seen();
        // The failed build ends the run before the port check, so no port message appears.
        EXPECT_EQ(p->seen().find("Port number"), std::string::npos);
        // The store deleted at the start stays gone, because the failed build wrote none.
        EXPECT_FALSE(testkit::exists(storepath));
    }
}

TEST_F(startuprun, renew_elsewhere_deletes_nothing)
{
    settings("port " + std::to_string(game) + "\n");
    writestorefile();
    // The bytes before any run, compared again after each refused run.
    const std::string stored = testkit::readfile(storepath);
    // A plain word is ignored, as it always was.
    auto p = run({"renew"});
    lines got = next(*p, 6);
    ASSERT_EQ(got.size(), 6u) << p->seen();
    EXPECT_EQ(got[3], loaded);
    EXPECT_EQ(got[5], "Server started");
    p->kill();
    // A later -renew, or a word that only begins like it, is refused before
    // the banner and before any file is read.
    const std::vector<std::string> argsets[] = {{"x", "-renew"}, {"-renewal"}};
    for (const auto& args : argsets) {
        SCOPED_TRACE(args.back());
        auto q = run(args);
        int status;
        got = all(*q, &status);
        // Refused arguments give exit status 2 and exactly one line, the usage error naming the
        // last argument.
        EXPECT_EQ(status, 2);
        EXPECT_EQ(got, lines{"Error: Unknown option " + args.back() + "; try --help"});
        EXPECT_EQ(testkit::readfile(storepath), stored);
    }
}

TEST_F(startuprun, renew_without_a_store_is_quiet)
{
    // With no store to delete, the deletion line still appears and no warning follows; the failing
    // package then ends the run with status 1.
    settings(failing);
    auto p = run({"-renew"});
    int status;
    lines got = all(*p, &status);
    EXPECT_EQ(status, 1);
    ASSERT_GE(got.size(), 5u) << p->seen();
    EXPECT_EQ(got[2], "Deleting addon info block");
    EXPECT_EQ(got[3], "Loading addon info block");
    EXPECT_EQ(got[4], notfound);
}

TEST_F(startuprun, no_store_or_a_broken_store_builds_a_new_one)
{
    settings("port " + std::to_string(game) + "\n" + failing);
    struct row {
        const char* what;
        bool write;
        std::string bytes;
        lines expect;
    };
    // A five-byte file counts as damaged and adds a warning before the rebuild message; a missing
    // file goes straight to the rebuild.
    const row rows[] = {
        {"no store", false, "", {"Loading addon info block", notfound}},
        {"damaged store", true, "short",
         {"Loading addon info block", "Warning: Stored addon info block is damaged", notfound}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts without a store, because the previous run may have left one.
        remove(storepath.c_str());
        if (r.write) testkit::writefile(storepath, r.bytes);
        auto p = run();
        int status;
        lines got = all(*p, &status);
        EXPECT_EQ(status, 1);
        // Two banner lines, then the expected lines, then at least the build's error.
        ASSERT_GE(got.size(), 2 + r.expect.size() + 1) << p->seen();
        for (size_t i = 0; i < r.expect.size(); i++) EXPECT_EQ(got[2 + i], r.expect[i]);
        // The build's error, then the indented line with its reason.
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[got.size() - 2].rfind("Error: ", 0), 0u) << p->seen();
        EXPECT_EQ(got.back().rfind("  ", 0), 0u) << p->seen();
    }
}

// A store the server would serve but no client could use is damage too: the
// server warns and builds anew (here the bare header: no packages).
TEST_F(startuprun, a_store_no_client_could_use_is_rebuilt_and_the_largest_loads)
{
    settings("port " + std::to_string(game) + "\n");
    // 65535 × 256 bytes fill exactly 65 535 full chunks; one byte more needs a 65 536th chunk. The
    // third row's length field says 586, but the block inflates to 585.
    const std::string packed = testkit::packedblock(600);
    struct row {
        const char* what;
        std::string bytes;
        bool loads;
    } rows[] = {
        {"65 535 chunks", testkit::storefile(storeid, testkit::cut(testkit::packedblock(size_t(65535) * 256))),
         true},
        {"65 536 chunks", testkit::storefile(storeid, testkit::cut(testkit::packedblock(size_t(65535) * 256 + 1))),
         false},
        {"inflates short of its length",
         testkit::storefile(storeid, testkit::cut(testkit::le32(586) + packed.substr(4))), false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        testkit::writefile(storepath, r.bytes);
        auto p = run();
        lines got = next(*p, 5);
        ASSERT_EQ(got.size(), 5u) << p->seen();
        EXPECT_EQ(got[2], "Loading addon info block");
        if (r.loads) {
            EXPECT_EQ(got[3], loaded);
        } else {
            EXPECT_EQ(got[3], "Warning: Stored addon info block is damaged");
            EXPECT_EQ(got[4], notfound);
        }
        // With no packages in the settings the rebuild succeeds, so even a damaged store ends in a
        // started server.
        ASSERT_TRUE(p->waitfor("Server started", 10000)) << p->seen();
        p->kill();
        std::string now = testkit::readfile(storepath);
        if (r.loads) {
            // A store that loads is left byte for byte as it was.
            EXPECT_TRUE(now == r.bytes);
            continue;
        }
        // A rebuilt store decodes, holds count 1 and gets a fresh id, not storeid.
        testkit::decoded d = testkit::decodestore(now);
        ASSERT_TRUE(d.ok) << d.why;
        EXPECT_EQ(d.count, 1u);
        EXPECT_NE(d.id, storeid);
    }
}

// gameportof returns the game port or -1, and stores the number it read even when it refuses it.
// 65495 is the largest port accepted, because 65495 + 40 = 65535. Starting number at 12345 shows
// that every row writes it, including the empty text, which gives 0.
TEST(startup, the_port_range_keeps_the_fallback_port_in_16_bits)
{
    struct row {
        const char* text;
        int port;
        int number;
    };
    const row rows[] = {
        {"1", 1, 1},         {"65495", 65495, 65495}, {"65496", -1, 65496}, {"0", -1, 0},
        {"2302", 2302, 2302}, {" 2400x", 2400, 2400}, {"-5", -1, -5},       {"", -1, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        int number = 12345;
        EXPECT_EQ(gameportof(r.text, &number), r.port);
        EXPECT_EQ(number, r.number);
    }
}

// renewasked looks only at argv[1] and compares it with -renew in any letter case. It needs the
// whole word, so a trailing space or a later position does not count.
TEST(startup, only_the_first_argument_can_ask_for_renew)
{
    struct row {
        std::vector<std::string> args;
        bool renew;
    };
    const row rows[] = {
        {{}, false},           {{"-renew"}, true},     {{"-ReNeW", "x"}, true},
        {{"x", "-renew"}, false}, {{"renew"}, false},  {{"-renew "}, false},
    };
    for (const row& r : rows) {
        // storage owns the strings; argv points into them and ends with a null pointer, as main's
        // does.
        std::vector<std::string> storage = {"quillsync-server"};
        storage.insert(storage.end(), r.args.begin(), r.args.end());
        std::vector<char*> argv;
        for (auto& s : storage) argv.push_back(&s[0]);
        argv.push_back(nullptr);
        SCOPED_TRACE(storage.size() > 1 ? storage[1] : "(none)");
        EXPECT_EQ(renewasked(static_cast<int>(storage.size()), argv.data()), r.renew);
    }
}

// The first server holds the folder's lock. A second one, even with -renew, prints the two banner
// lines and the error, exits with status 1 and leaves the store alone.
TEST_F(startuprun, a_second_server_in_the_folder_refuses_before_touching_a_file)
{
    writestorefile();
    settings("port " + std::to_string(game) + "\n");
    auto first = run();
    ASSERT_TRUE(first->waitfor("Server started", 10000)) << first->seen();
    std::string stored = testkit::readfile(storepath);

    // Even -renew, which would delete the store first, is refused.
    auto second = run({"-renew"});
    int status;
    lines out = all(*second, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, (lines{banner, "by the quill-keepers of the sync guild",
                          "Error: Another server is running in this folder"}));
    EXPECT_EQ(testkit::readfile(storepath), stored);

    // The kernel drops the lock of a killed server: no stale lock is left.
    first->kill();
    // After kill no live process remains and its lock goes with it, so a third server can start.
    EXPECT_FALSE(running(first->pid()));
    auto third = run();
    EXPECT_TRUE(third->waitfor("Server started", 10000)) << third->seen();
}

// The texts must appear in this order in the output.
static void inorder(const std::string& out, const std::vector<std::string>& texts)
{
    size_t at = 0;
    for (const auto& t : texts) {
        size_t f = out.find(t, at);
        ASSERT_NE(f, std::string::npos) << "missing, or out of order: " << t << "\nin:\n" << out;
        at = f + t.size();
    }
}

// Printed after the package name when the server asks; the answer letter follows it.
static const char question[] = " - Yes,No,yesAll,nOall (Y/N/A/O) ? ";

TEST_F(startuprun, settings_that_left_the_stored_block_behind_get_one_warning)
{
    // Two packages under the server name S: files/mymod.zip (required) and
    // http://example.org/big.zip (optional).
    std::string block = testkit::header("S", 2) + testkit::mymod() + testkit::bigpackage(3);
    testkit::writefile(storepath, testkit::storefile(storeid, testkit::cut(testkit::compressblock(block))));
    const std::string both = "package files/mymod.zip\npackage http://example.org/big.zip optional\n";
    const std::string gp = "port " + std::to_string(game) + "\n";
    // The warning is one line from head to tail, with the differences listed between them.
    const std::string head = "Warning: quillsync.ini differs from the stored addon info block (";
    const std::string tail = "); start with -renew to rebuild";
    struct row {
        const char* name;
        std::string ini;
        std::string warning;   // "" for none
    } rows[] = {
        {"the same", gp + "servername S\n" + both, ""},
        {"the same, with keys the block does not hold", gp + "servername S\npassword x\nannounce off\n" + both, ""},
        {"one package fewer", gp + "servername S\npackage files/mymod.zip\n", head + "removed big.zip" + tail},
        {"five changes", gp + "servername T\npackage files/mymod.zip optional\npackage new.zip\n"
                              "package http://mirror.example.org/big.zip optional\npackage more.zip\n",
         head + "new servername, new priority for mymod.zip, added new.zip, new URL for big.zip and 1 more" + tail},
        {"a header text", gp + "servername S\nserveradmin Ann\n" + both, head + "new serveradmin" + tail},
    };
    // Keys the block does not hold, such as password and announce, cause no warning. Five
    // differences name the first four and count the rest as "and 1 more".
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        settings(r.ini);
        auto p = run();
        ASSERT_TRUE(p->waitfor("Server started", 10000)) << p->seen();
        p->kill();
        lines got;
        // The server was killed, so its whole output is split at newlines by hand; a last piece
        // without a newline still counts as a line.
        std::string all = p->seen(), line;
        for (size_t at = 0, nl; at < all.size(); at = nl + 1) {
            nl = all.find('\n', at);
            if (nl == std::string::npos) nl = all.size();
            got.push_back(all.substr(at, nl - at));
        }
        ASSERT_GE(got.size(), 6u) << all;
        EXPECT_EQ(got[3], loaded);
        // Without a warning the port line comes right after loaded; with one, it moves down a
        // line.
        if (r.warning.empty()) {
            EXPECT_EQ(got[4], "UDP port " + std::to_string(game + 20) + " opened");
        } else {
            EXPECT_EQ(got[4], r.warning);
            EXPECT_EQ(got[5], "UDP port " + std::to_string(game + 20) + " opened");
        }
    }
}

TEST_F(startuprun, yes_and_no_answer_every_question_without_reading_the_console)
{
    localpackage("a", testkit::textdata(3000, 1));
    localpackage("b", testkit::noisedata(2000, 2));
    settings("port " + std::to_string(game) + "\npackage pkgs/a.zip\npackage pkgs/b.zip optional\n");
    struct row {
        std::vector<std::string> args;
        std::vector<std::string> expect;
        bool scans;
    } rows[] = {
        {{"--yes"}, {std::string("a.zip") + question + "Y", std::string("b.zip") + question + "Y", "Scanning a.zip",
                     "Scanning b.zip", "Server started"}, true},
        {{"-renew", "--no"}, {std::string("a.zip") + question + "N", std::string("b.zip") + question + "N",
                              "a.zip-package.tmp read..", "b.zip-package.tmp read..", "Server started"}, false},
        // Cache files there or not, yes indexes every package afresh.
        {{"-renew", "plain", "--yes"}, {"Deleting addon info block", std::string("b.zip") + question + "Y",
                                        "Scanning a.zip", "Scanning b.zip", "Server started"}, true},
    };
    // The rows run in order in one folder: the first builds the store and the .tmp cache files,
    // and the next two start from them with -renew. first keeps the block the first row stored,
    // and every later row must store the same bytes whatever was answered.
    std::string first;
    for (const row& r : rows) {
        SCOPED_TRACE(r.args.back());
        auto p = run(r.args, true);
        ASSERT_TRUE(p->waitfor("Server started", 20000)) << p->seen();
        p->kill();
        inorder(p->seen(), r.expect);
        EXPECT_EQ(p->seen().find("Scanning") != std::string::npos, r.scans) << p->seen();
        testkit::decoded d = testkit::decodestore(testkit::readfile(storepath));
        ASSERT_TRUE(d.ok) << d.why;
        if (first.empty()) first = d.block;
        EXPECT_EQ(d.block, first);
    }
}

TEST_F(startuprun, a_local_package_changed_on_disk_is_indexed_again_even_when_answered_no)
{
    localpackage("a", testkit::textdata(3000, 1));
    localpackage("b", testkit::textdata(1000, 2));
    settings("port " + std::to_string(game) + "\npackage pkgs/a.zip\npackage pkgs/b.zip\n");
    auto p = run({"--yes"});
    ASSERT_TRUE(p->waitfor("Server started", 20000)) << p->seen();
    p->kill();
    // The cache the first build wrote for a.zip. It is put back before each later run, so both
    // cases begin from a stale cache.
    std::string oldcache = testkit::readfile(dir.file("a.zip-package.tmp"));
    ASSERT_FALSE(oldcache.empty());

    // a.zip gets another member, so another size: both --no and a closed
    // console (nOall) index it again and reuse b.zip's cache file.
    std::string added = testkit::textdata(500, 3);
    ASSERT_TRUE(testkit::writezip(dir.file("pkgs/a.zip"), {{"a.pbo", testkit::textdata(3000, 1)}, {"x.pbo", added}}));
    // The new archive's size, which the stored listing must contain.
    const std::string size = std::to_string(testkit::readfile(dir.file("pkgs/a.zip")).size());
    // true runs with --no on the console pipe; false runs with no console pipe and no answer flag.
    for (bool console : {true, false}) {
        SCOPED_TRACE(console ? "--no" : "closed console");
        testkit::writefile(dir.file("a.zip-package.tmp"), oldcache);
        auto q = console ? run({"-renew", "--no"}, true) : run({"-renew"});
        ASSERT_TRUE(q->waitfor("Server started", 20000)) << q->seen();
        q->kill();
        // Although answered N, a.zip is downloaded and scanned again because its size changed,
        // while b.zip comes from its cache file.
        inorder(q->seen(), {std::string("a.zip") + question + "N", "Package a.zip changed on disk; indexing it again",
                            "Downloading pkgs/a.zip", "Scanning a.zip...", "b.zip-package.tmp read..",
                            "Server started"});
        EXPECT_EQ(q->seen().find("Scanning b.zip"), std::string::npos) << q->seen();
        testkit::decoded d = testkit::decodestore(testkit::readfile(storepath));
        ASSERT_TRUE(d.ok) << d.why;
        EXPECT_NE(d.listing.find("package pkgs/a.zip " + size + " a [] 10\n"), std::string::npos) << d.listing;
        EXPECT_NE(d.listing.find("x.pbo 500 "), std::string::npos) << d.listing;
        EXPECT_NE(testkit::readfile(dir.file("a.zip-package.tmp")), oldcache);
    }
}

TEST_F(startuprun, two_packages_with_one_archive_name_fail_before_any_download)
{
    localpackage("mod", "first");
    mkdir(dir.file("other").c_str(), 0755);
    ASSERT_TRUE(testkit::writezip(dir.file("other/mod.zip"), {{"o.pbo", "second"}}));
    // The names match only once cut after the last slash or backslash.
    settings("port " + std::to_string(game) +
             "\npackage pkgs/mod.zip\npackage c.zip\npackage other\\..\\other/mod.zip\n");
    auto p = run({"--yes"});
    int status;
    lines got = all(*p, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(got, (lines{banner, "by the quill-keepers of the sync guild", "Loading addon info block", notfound,
                          "Error: Two packages share the archive name mod.zip"}));
    // Nothing was downloaded or cached, and no store was written.
    EXPECT_FALSE(testkit::exists(dir.file("mod.zip")));
    EXPECT_FALSE(testkit::exists(dir.file("mod.zip-package.tmp")));
    EXPECT_FALSE(testkit::exists(storepath));
}
