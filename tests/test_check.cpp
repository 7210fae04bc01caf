// The server's command line and its configuration check, through the real
// binary in a temp folder: every problem a broken folder can have, a folder
// left exactly as it was, and options that end before any file or port.
#include <gtest/gtest.h>
#include <dirent.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "infoblock/builder.h"
#include "server/check.h"
#include "server/cmdline.h"
#include "server/settings.h"
#include "blockmake.h"
#include "testkit.h"

using lines = std::vector<std::string>;

namespace {

// A stored block of two packages: files/mymod.zip (required) and
// http://example.org/big.zip (optional), under the server name S.
std::string twopackagestore()
{
    // Two packages are declared in the header; the compressed block is cut into chunks and stored
    // under the id 0x1234abcd. The damaged-store row shows this gives one chunk of 160 bytes.
    std::string block = testkit::header("S", 2) + testkit::mymod() + testkit::bigpackage(3);
    return testkit::storefile(0x1234abcdull, testkit::cut(testkit::compressblock(block)));
}

// The settings that match that store.
const std::string matching = "servername S\npackage files/mymod.zip\npackage http://example.org/big.zip optional\n";

// Every file of a folder with its bytes: a run that must change nothing
// leaves the same map.
std::map<std::string, std::string> snapshot(const std::string& dir)
{
    // File names mapped to their contents, without "." and ".."; a folder that cannot be opened
    // gives an empty map.
    std::map<std::string, std::string> got;
    DIR* d = opendir(dir.c_str());
    if (!d) return got;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") got[n] = testkit::readfile(dir + "/" + n);
    }
    closedir(d);
    return got;
}

class checkrun : public testing::Test {
protected:
    testkit::tmpdir dir;

    void settings(const std::string& text) { testkit::writefile(dir.file("quillsync.ini"), text); }

    // Runs the server with these arguments until it ends by itself; its
    // output lines (standard error joined) and its exit status.
    lines run(const std::vector<std::string>& args, int* status, const std::vector<std::string>& prefix = {})
    {
        // The prefix goes before the binary, so the check can be run as another user.
        std::vector<std::string> argv = prefix;
        argv.push_back(QS_SERVER_BIN);
        argv.insert(argv.end(), args.begin(), args.end());
        // Started with console false, so no input is written.
        testkit::proc p(argv, dir.path(), {}, false);
        lines got;
        std::string line;
        while (p.readline(line, 5000)) got.push_back(line);
        *status = p.wait(5000);
        return got;
    }
};

}

TEST(cmdline, options_anywhere_and_renew_only_first)
{
    struct row {
        std::vector<std::string> args;
        bool renew, check, help, version;
        int answers;
        std::string error;   // "" when accepted
    };
    // Only the first argument may be -renew, in any case; double-dash options are matched
    // case-sensitively; words without a dash are passed over; a repeated --yes is fine, but a
    // repeated -renew is refused.
    const row rows[] = {
        {{}, false, false, false, false, askconsole, ""},
        {{"-RENEW", "--yes"}, true, false, false, false, answeryes, ""},
        {{"word", "--no", "other"}, false, false, false, false, answerno, ""},
        {{"-t", "--yes"}, false, true, false, false, answeryes, ""},
        {{"--check"}, false, true, false, false, askconsole, ""},
        {{"--version", "--help"}, false, false, true, true, askconsole, ""},
        {{"--yes", "--yes"}, false, false, false, false, answeryes, ""},
        {{"--bogus"}, false, false, false, false, askconsole, "Error: Unknown option --bogus; try --help"},
        {{"x", "-renew"}, false, false, false, false, askconsole, "Error: Unknown option -renew; try --help"},
        {{"-renew", "-renew"}, true, false, false, false, askconsole, "Error: Unknown option -renew; try --help"},
        {{"-renewal"}, false, false, false, false, askconsole, "Error: Unknown option -renewal; try --help"},
        {{"-"}, false, false, false, false, askconsole, "Error: Unknown option -; try --help"},
        {{"--help", "-h"}, false, false, true, false, askconsole, "Error: Unknown option -h; try --help"},
        {{"--YES"}, false, false, false, false, askconsole, "Error: Unknown option --YES; try --help"},
        {{"--yes", "--no"}, false, false, false, false, -1, "Error: --yes and --no cannot be given together"},
        {{"-renew", "--check"}, true, true, false, false, askconsole,
         "Error: --check changes nothing, so it cannot be given with -renew"},
    };
    for (const row& r : rows) {
        std::vector<std::string> storage = {"quillsync-server"};
        storage.insert(storage.end(), r.args.begin(), r.args.end());
        std::vector<char*> argv;
        std::string trace;
        // argv points into the strings of storage, which must outlive it, and ends with a null
        // entry as main's argv does.
        for (auto& s : storage) argv.push_back(&s[0]), trace += s + " ";
        argv.push_back(nullptr);
        SCOPED_TRACE(trace);
        cmdline c;
        // The return value is true exactly when the row expects no error.
        EXPECT_EQ(readcmdline(static_cast<int>(storage.size()), argv.data(), c), r.error.empty());
        EXPECT_EQ(std::string(c.error), r.error);
        // After a refusal only the message is compared, since the other fields need not be
        // settled.
        if (!r.error.empty()) continue;
        EXPECT_EQ(c.renew, r.renew);
        EXPECT_EQ(c.check, r.check);
        EXPECT_EQ(c.help, r.help);
        EXPECT_EQ(c.version, r.version);
        EXPECT_EQ(c.answers, r.answers);
    }
}

TEST(check, an_unknown_key_gets_the_nearest_key_only_when_close)
{
    struct row {
        const char* word;
        const char* near;   // null: no suggestion
    };
    // Matching ignores case; "pass" and "name" get no suggestion even though they begin other
    // keys, and neither does the empty word.
    const row rows[] = {
        {"pasword", "password"}, {"PASSWRD", "password"}, {"prot", "port"},       {"stat", "stats"},
        {"sendelay", "senddelay"}, {"packages", "package"}, {"comserv", "comserver"}, {"xyz", nullptr},
        {"pass", nullptr},       {"name", nullptr},         {"", nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.word);
        int k = nearestkey(r.word);
        EXPECT_EQ(std::string(k < 0 ? "(none)" : settingkeys[k]), std::string(r.near ? r.near : "(none)"));
    }
}

TEST_F(checkrun, help_version_and_refused_options_touch_nothing)
{
    testkit::writefile(dir.file("addoninfoblock.udp"), "not even a store");
    settings("port 0\n");   // a build or a port check would stop here: neither may happen
    const auto before = snapshot(dir.path());
    struct row {
        std::vector<std::string> args;
        int status;
        lines out;   // exact; empty: only checked for its first line
        std::string first;
    };
    const row rows[] = {
        {{"--version"}, 0, {"Quill-Sync Server version 1.27c"}, ""},
        {{"-renew", "--help"}, 0, {}, "Usage: quillsync-server [-renew] [--yes | --no]"},
        {{"--bogus"}, 2, {"Error: Unknown option --bogus; try --help"}, ""},
        {{"-renew", "--version", "-renew"}, 2, {"Error: Unknown option -renew; try --help"}, ""},
        {{"--no", "--yes"}, 2, {"Error: --yes and --no cannot be given together"}, ""},
    };
    for (const row& r : rows) {
        // Labels each row with its first one or two arguments.
        SCOPED_TRACE(r.args[0] + " " + (r.args.size() > 1 ? r.args[1] : ""));
        int status;
        lines out = run(r.args, &status);
        EXPECT_EQ(status, r.status);
        if (!r.out.empty()) {
            EXPECT_EQ(out, r.out);
        } else {
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(out[0], r.first);
        }
        // Every one of these options ends before any file is made, changed or removed.
        EXPECT_EQ(snapshot(dir.path()), before) << "a file was made, changed or removed";
    }
    // The usage names every option, one line each.
    int status;
    std::string usage;
    // The lines are joined with "\n", so each option searched for below has to begin its own line,
    // indented by two spaces.
    for (const std::string& l : run({"--help"}, &status)) usage += l + "\n";
    const char* options[] = {"\n  -renew ", "\n  --yes ", "\n  --no ",
                             "\n  --check, -t ", "\n  --help ", "\n  --version "};
    for (const char* opt : options)
        EXPECT_NE(usage.find(opt), std::string::npos) << opt << " missing from\n" << usage;
}

TEST_F(checkrun, each_problem_of_a_folder_is_one_line_and_the_verdict_follows)
{
    const std::string ini = "quillsync.ini:";
    enum { nostore, whole, cutshort };   // the two-package store, if any
    struct row {
        const char* name;
        const char* ini;   // null: no settings file
        int store;
        lines problems;
    };
    // The first row shows that "//" starts a comment, even on a line that would otherwise be an
    // unknown key, and that a repeated port is no problem.
    const row rows[] = {
        {"settings but no store yet", "port 2302\npassword \"a b\"\n// pasword x\nport 2400 // game\n", nostore, {}},
        {"settings that match the store", matching.c_str(), whole, {}},
        {"no settings file", nullptr, nostore, {ini + " not found; every setting keeps its default"}},
        {"a misspelt key", "pasword s3cret\n", nostore,
         {ini + "1: unknown key \"pasword\" is ignored; did you mean \"password\"?"}},
        {"a key like no other", "\nmaxplayers 20\n", nostore, {ini + "2: unknown key \"maxplayers\" is ignored"}},
        {"announce no", "announce no\n", nostore,
         {ini + "1: announce \"no\" switches announcing on; only off leaves it off"}},
        {"announce off too late", "announce on\nannounce OFF\n", nostore,
         {ini + "2: announce off comes after a line that switched announcing on, so it stays on"}},
        {"a unit after the send delay", "senddelay 50ms\n", nostore, {ini + "1: senddelay \"50ms\" is read as 50"}},
        {"a send delay that is ignored", "senddelay 10\n", nostore,
         {ini + "1: senddelay 10 is 10 or less, so the line is ignored"}},
        {"letters after the port", "port 2400xyz\n", nostore, {ini + "1: port \"2400xyz\" is read as 2400"}},
        {"a port without digits", "port abc\n", nostore,
         {ini + "1: port \"abc\" is read as 0, which is not a port from 1 to 65495"}},
        {"a port too high", "port 65496\n", nostore, {ini + "1: port 65496 is not a port from 1 to 65495"}},
        {"a package kind misspelt", "package a.zip opt\n", nostore,
         {ini + "1: package a.zip: \"opt\" is read as required; write optional or required"}},
        {"stats not in whole minutes", "stats 1.5\n", nostore,
         {ini + "1: stats \"1.5\" is not a whole number of minutes; it is read as 1"}},
        {"an unquoted name", "servername My Server\n", nostore,
         {ini + "1: servername uses 1 value; \"Server\" and what follows are ignored (quote a value with blanks)"}},
        {"an unquoted password, never echoed", "password open sesame\n", nostore,
         {ini + "1: password uses 1 value; the words after it are ignored (quote a password with blanks)"}},
        {"two packages, one archive name", "package a/mod.zip\npackage c.zip\npackage b\\mod.zip\n", nostore,
         {ini + "3: package b\\mod.zip shares the archive name mod.zip with line 1; they would share one cache file"}},
        {"an archive name the server keeps", "package http://h/quillsync.ini\n", nostore,
         {ini + "1: package \"http://h/quillsync.ini\": the archive name \"quillsync.ini\" is not one the server may "
                "write"}},
        {"a damaged store", "port 2302\n", cutshort,
         {"addoninfoblock.udp is damaged (truncated: chunk 0 of 1 needs 160 bytes, 159 are left); a start would "
          "build a new block"}},
        {"packages and texts that left the store behind",
         "servername T\npackage files/mymod.zip optional\npackage http://mirror/big.zip optional\npackage new.zip\n",
         whole,
         {"quillsync.ini differs from the stored block: new servername (start with -renew to rebuild)",
          "quillsync.ini differs from the stored block: new priority for mymod.zip (start with -renew and "
          "answer y for the package)",
          "quillsync.ini differs from the stored block: new URL for big.zip (start with -renew and answer y "
          "for the package)",
          "quillsync.ini differs from the stored block: added new.zip (start with -renew to rebuild)"}},
        {"a package dropped from the settings", "servername S\npackage files/mymod.zip\n", whole,
         {"quillsync.ini differs from the stored block: removed big.zip (start with -renew to rebuild)"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row starts from a folder without the previous row's settings file or store.
        testkit::removeall(dir.file("quillsync.ini"));
        testkit::removeall(dir.file("addoninfoblock.udp"));
        if (r.ini) settings(r.ini);
        if (r.store != nostore) {
            std::string store = twopackagestore();
            // One byte short: the single 160-byte chunk then has 159 bytes left.
            if (r.store == cutshort) store.resize(store.size() - 1);
            testkit::writefile(dir.file("addoninfoblock.udp"), store);
        }
        const auto before = snapshot(dir.path());
        int status;
        lines out = run({"--check"}, &status);
        lines want = r.problems;
        size_t n = want.size();
        // The verdict line counts the problems: 0 gives "Check passed", 1 gives "1 problem" and 4
        // gives "4 problems".
        want.push_back(n == 0 ? "Check passed: no problems found"
                              : "Check failed: " + std::to_string(n) + (n == 1 ? " problem" : " problems"));
        EXPECT_EQ(out, want);
        // The exit status is 0 on a pass and 1 for any number of problems.
        EXPECT_EQ(status, n == 0 ? 0 : 1);
        // A check leaves the folder exactly as it found it.
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

TEST_F(checkrun, a_folder_the_server_cannot_write_is_a_problem)
{
    // Root writes into any folder whatever its mode, so the check then runs
    // as the user nobody, for whom the folder is read-only.
    std::vector<std::string> prefix;
    if (geteuid() == 0) {
        const char* setpriv = "/usr/bin/setpriv";
        if (access(setpriv, X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
        // Runs the check as uid and gid 65534, with no supplementary groups.
        prefix = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    settings("port 2302\n");
    // Read and execute only, so the folder can be listed but not written.
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    int status;
    lines out = run({"--check"}, &status, prefix);
    // Write permission is restored before the results are compared, so the temp folder can still
    // be removed afterwards.
    chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, (lines{"this folder (" + dir.path() +
                              ") cannot be written (Permission denied): no block, cache file or lock can be kept",
                          "Check failed: 1 problem"}));
    // Nothing was added: the settings file is still the only file in the folder.
    EXPECT_EQ(snapshot(dir.path()).size(), 1u);
}

TEST_F(checkrun, runs_beside_a_running_server_without_its_lock)
{
    int game = testkit::freegameport();
    ASSERT_NE(game, 0);
    testkit::writefile(dir.file("addoninfoblock.udp"), twopackagestore());
    // The settings match the store, so the only thing that could fail the check is the running
    // server.
    settings(matching + "port " + std::to_string(game) + "\n");
    testkit::proc server({QS_SERVER_BIN}, dir.path(), {}, false);
    ASSERT_TRUE(server.waitfor("Server started", 10000)) << server.seen();
    int status;
    // The check succeeds while the server holds its lock, because a check takes no lock.
    lines out = run({"-t"}, &status);
    EXPECT_EQ(out, lines{"Check passed: no problems found"});
    EXPECT_EQ(status, 0);
    server.kill();
}
