// The sync command end to end: the real server builds its block from
// packages on a loopback web server that logs every request, and the real
// client brings temp game folders in line with it.
#include <gtest/gtest.h>
#include <dirent.h>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include "clientrun.h"
#include "countweb.h"
#include "testkit.h"
#include "zipfixture.h"

using namespace testkit;

#ifdef QS_CLIENT_BIN

namespace {

typedef std::map<std::string, std::string> tree;   // relative path -> bytes

// What the packages hold. core installs its .pbo files into addons\ and
// extracts its text; maps keeps its own folders; extra is optional.
const std::string corepbo = textdata(3000, 1), coredata = noisedata(5000, 2), readme = textdata(200, 3),
                  island = noisedata(4000, 4), dunes = textdata(2500, 5), extrapbo = noisedata(1500, 6),
                  shifty1 = noisedata(1000, 7), shifty2 = noisedata(1000, 8);

std::string control(const std::string& lines)
{
    return "QUILLSYNC_START\n" + lines + "QUILLSYNC_END\n";
}

std::vector<ziprow> shiftyrows(const std::string& second)
{
    return {{"quill-sync.txt", control("PACKAGE shifty\nINSTALL *.pbo addons\\\n")},
            {"s1.pbo", shifty1, stored},
            {"s2.pbo", second, stored}};
}

// A game folder with every required package in place.
const tree synced = {{"addons/core.pbo", corepbo}, {"addons/Core_Data.pbo", coredata}, {"addons/readme.txt", readme},
                     {"maps/island.pbo", island}, {"maps/desert/dunes.pbo", dunes}};

// The files under dir (links are not followed), and "/" after each link.
void walk(const std::string& dir, const std::string& rel, tree& out)
{
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name, r = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) out[r] = "/";
        else if (S_ISDIR(st.st_mode)) walk(path, r, out);
        else out[r] = readfile(path);
    }
    closedir(d);
}

tree files(const std::string& dir)
{
    tree t;
    walk(dir, "", t);
    return t;
}

std::vector<std::string> paths(const tree& t)
{
    std::vector<std::string> p;
    for (const auto& f : t) p.push_back(f.first);
    return p;
}

bool has(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

// Whether the folder holds one of the client's temporary files, whose
// names start ".quillsync-".
bool hastemp(const std::string& folder)
{
    DIR* d = opendir(folder.c_str());
    bool found = false;
    while (dirent* e = d ? readdir(d) : nullptr) found = found || strncmp(e->d_name, ".quillsync-", 11) == 0;
    if (d) closedir(d);
    return found;
}

// One server process with its own folder, its block built from URLs.
struct server {
    tmpdir dir;
    int port = 0;
    std::unique_ptr<proc> run;
};

// What every test shares, made on first use and stopped by pid after the
// last test: the served packages, the logging web server, and two servers:
// `good` with core, maps and the optional extra, `odd` with a package whose
// member names an absolute path and one whose archive the tests replace.
class world : public ::testing::Environment {
public:
    tmpdir served;
    std::unique_ptr<countweb> web;
    server good, odd, big;
    bool made = false, ok = false;
    const std::string bigpbo = std::string(64 << 20, 'q');   // compresses to 64 KiB

    bool make()
    {
        if (made) return ok;
        made = true;
        ok = writezip(served.file("core.zip"),
                      {{"quill-sync.txt", control("PACKAGE core\nINSTALL *.pbo addons\\\nEXTRACT *.txt addons\\\n")},
                       {"core.pbo", corepbo}, {"Core_Data.pbo", coredata}, {"readme.txt", readme}}) &&
             writezip(served.file("maps.zip"), {{"quill-sync.txt", control("PACKAGE maps\nINSTALLPATH maps\\*\n")},
                                                {"maps/island.pbo", island}, {"maps/desert/dunes.pbo", dunes}}) &&
             writezip(served.file("extra.zip"), {{"quill-sync.txt", control("PACKAGE extra\nINSTALL *.pbo addons\\\n")},
                                                 {"extra.pbo", extrapbo}}) &&
             writezip(served.file("evil.zip"), {{"quill-sync.txt", control("PACKAGE evil\nINSTALLPATH *\n")},
                                                {"/evil.pbo", extrapbo}}) &&
             writezip(served.file("shifty.zip"), shiftyrows(shifty2));
        web.reset(new countweb(served.path()));
        ok = ok && web->ready() && start(good, {"core.zip", "maps.zip", "extra.zip optional"}) &&
             start(odd, {"evil.zip", "shifty.zip"});
        return ok;
    }
    // `big`, made on first use: one package whose member takes a while to
    // unpack, so that a test can catch the client in the middle of it.
    bool makebig()
    {
        if (big.run) return true;
        if (!make()) return false;
        std::vector<ziprow> rows = {{"quill-sync.txt", control("PACKAGE big\nINSTALL *.pbo addons\\\n")},
                                    {"big.pbo", bigpbo}};
        return writezip(served.file("big.zip"), rows) && start(big, {"big.zip"});
    }
    void TearDown() override
    {
        good.run.reset();
        odd.run.reset();
        big.run.reset();
        web.reset();
    }

    // A server of packages from `served`, built and started.
    bool start(server& s, const std::vector<std::string>& packages)
    {
        int game = freegameport();
        s.port = game + 20;
        std::string ini = "port " + std::to_string(game) + "\nsenddelay 10\n";
        for (const std::string& p : packages) ini += "package " + web->url("") + p + "\n";
        if (!writefile(s.dir.file("quillsync.ini"), ini)) return false;
        s.run.reset(new proc({QS_SERVER_BIN}, s.dir.path()));
        return s.run->write("A\n") && s.run->waitfor("Server started", 60000);
    }
};

world* shared = static_cast<world*>(::testing::AddGlobalTestEnvironment(new world));

class sync : public ::testing::Test {
protected:
    tmpdir game;
    void SetUp() override
    {
        if (python().empty()) GTEST_SKIP() << "python3 is not installed";
        ASSERT_TRUE(shared->make());
        shared->web->clear();
    }
    result run(const server& s, std::vector<std::string> args = {}, const std::string& dir = "")
    {
        args.insert(args.begin(), {"sync", "127.0.0.1:" + std::to_string(s.port), dir.empty() ? game.path() : dir});
        return runclient(args, "/");
    }
    std::vector<std::string> requests() { return shared->web->requests(); }
};

}

// ---- sync ----

TEST_F(sync, an_empty_folder_is_filled_and_a_second_run_fetches_nothing)
{
    result r = run(shared->good);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(files(game.path()), synced);
    EXPECT_EQ(requests(), std::vector<std::string>({"core.zip", "maps.zip"}));
    EXPECT_TRUE(has(r.out, "core: installed 2 files, extracted 1 (")) << r.out;
    EXPECT_TRUE(has(r.out, "extra: skipped")) << r.out;
    EXPECT_TRUE(has(r.out, "summary: 2 packages, 0 up to date, 2 installed, 0 failed; 4 files")) << r.out;

    shared->web->clear();
    r = run(shared->good);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(has(r.out, "core: up to date (2 files)")) << r.out;
    EXPECT_TRUE(has(r.out, "maps: up to date (2 files)")) << r.out;

    r = run(shared->good, {"--optional", "--json"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(requests(), std::vector<std::string>({"extra.zip"}));
    EXPECT_EQ(readfile(game.file("addons/extra.pbo")), extrapbo);
    EXPECT_TRUE(has(r.out, "{\"name\":\"extra\",\"url\":\"" + shared->web->url("extra.zip") +
                               "\",\"priority\":3,\"archivesize\":"))
        << r.out;
    EXPECT_TRUE(has(r.out, "\"state\":\"installed\",\"files\":1,\"installed\":1,\"extracted\":0,\"fetched\":")) << r.out;
}

TEST_F(sync, a_damaged_file_fetches_only_its_own_package)
{
    struct row {
        const char* what;
        void (*damage)(const std::string& file);
    } rows[] = {
        {"one byte changed", [](const std::string& f) {
             std::string b = readfile(f);
             b[100] ^= 1;
             writefile(f, b);
         }},
        {"cut short", [](const std::string& f) { ASSERT_EQ(truncate(f.c_str(), 10), 0); }},
        {"removed", [](const std::string& f) { unlink(f.c_str()); }},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        tmpdir dir;
        ASSERT_EQ(run(shared->good, {}, dir.path()).code, 0);
        w.damage(dir.file("addons/Core_Data.pbo"));
        shared->web->clear();
        result r = run(shared->good, {}, dir.path());
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(requests(), std::vector<std::string>({"core.zip"}));
        EXPECT_EQ(files(dir.path()), synced);
        EXPECT_TRUE(has(r.out, "maps: up to date")) << r.out;
    }
}

TEST_F(sync, a_package_gone_from_its_web_server_fails_with_the_reason_and_the_rest_is_done)
{
    std::string maps = shared->served.file("maps.zip"), away = shared->served.file("maps.away");
    ASSERT_EQ(rename(maps.c_str(), away.c_str()), 0);
    result r = run(shared->good);
    ASSERT_EQ(rename(away.c_str(), maps.c_str()), 0);
    EXPECT_EQ(r.code, 6) << r.out;
    EXPECT_TRUE(has(r.out, "maps: failed: download failed: HTTP 404 ")) << r.out;
    EXPECT_TRUE(has(r.out, "core: installed 2 files")) << r.out;
    EXPECT_TRUE(exists(game.file("addons/core.pbo")));
}

TEST_F(sync, a_download_cut_mid_body_resumes_with_a_range)
{
    // A server that ignores the range sends the whole file again, and the
    // bytes kept must then make way for it.
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "range ignored" : "range honoured");
        tmpdir dir;
        shared->web->clear();
        shared->web->cut("core.zip", 2000);
        if (ignored) shared->web->norange("core.zip");
        result r = run(shared->good, {}, dir.path());
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(requests(), std::vector<std::string>({"core.zip", "core.zip bytes=2000-", "maps.zip"}));
        EXPECT_EQ(files(dir.path()), synced);
    }
}

TEST_F(sync, a_package_that_would_write_outside_the_folder_is_refused)
{
    tmpdir outside;
    struct row {
        const char* what;
        const server& from;
        bool link;            // addons is a link to a folder outside
        std::string line;     // the package's report
        tree after;           // the other packages are still done
    } rows[] = {
        {"a folder linked outside", shared->good, true, "core: failed: addons leads out of the game folder",
         {{"addons", "/"}, {"maps/island.pbo", island}, {"maps/desert/dunes.pbo", dunes}}},
        {"a member named by an absolute path", shared->odd, false,
         "evil: failed: refused: \\evil.pbo would leave the game folder", {}},
    };
    writezip(shared->served.file("shifty.zip"), shiftyrows(shifty2));
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        tmpdir dir;
        if (w.link) {
            ASSERT_EQ(symlink(outside.path().c_str(), dir.file("addons").c_str()), 0);
        }
        result r = run(w.from, {}, dir.path());
        EXPECT_EQ(r.code, 6) << r.out;
        EXPECT_TRUE(has(r.out, w.line)) << r.out;
        tree got = files(dir.path());
        got.erase("addons/s1.pbo");   // the odd block's other package
        got.erase("addons/s2.pbo");
        EXPECT_EQ(got, w.after);
        EXPECT_TRUE(files(outside.path()).empty());
    }
}

TEST_F(sync, a_package_that_no_longer_matches_its_block_installs_nothing)
{
    std::string original = readfile(shared->served.file("shifty.zip"));
    std::string damaged = original;
    size_t at = damaged.find(shifty2);
    ASSERT_NE(at, std::string::npos);
    damaged[at + 500] ^= 1;
    ASSERT_TRUE(writezip(shared->served.file("replaced.zip"), shiftyrows(noisedata(1000, 9))));
    struct row {
        const char* what;
        std::string archive;   // same size as the one the block was made from
        const char* reason;
    } rows[] = {
        {"a member replaced", readfile(shared->served.file("replaced.zip")),
         "shifty: failed: the package no longer matches the block: addons/s2.pbo is not listed"},
        {"a byte of a member changed", damaged, "shifty: failed: addons/s2.pbo: the unpacked bytes do not match the block"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        ASSERT_EQ(w.archive.size(), original.size());
        ASSERT_TRUE(writefile(shared->served.file("shifty.zip"), w.archive));
        result r = run(shared->odd);
        EXPECT_EQ(r.code, 6) << r.out;
        EXPECT_TRUE(has(r.out, w.reason)) << r.out;
        // s1.pbo matches, yet is not installed either; no temporary file,
        // folder or download is left.
        EXPECT_EQ(paths(files(game.path())), std::vector<std::string>());
    }
    ASSERT_TRUE(writefile(shared->served.file("shifty.zip"), original));
}

TEST_F(sync, a_dry_run_lists_what_it_would_do_and_writes_nothing)
{
    struct row {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> parts;
    } rows[] = {
        {"text", {"--dry-run"},
         {"core: would download " + shared->web->url("core.zip"), "  addons/core_data.pbo  5000 bytes  missing",
          "  maps/desert/dunes.pbo  2500 bytes  missing", "summary (dry run): 2 packages, 0 up to date, 2 to install"}},
        {"json", {"--dry-run", "--json"},
         {"\"dryrun\":true", "\"state\":\"wouldinstall\"", "{\"path\":\"addons/core_data.pbo\",\"size\":5000,\"state\":\"missing\"}",
          "\"summary\":{\"packages\":2,\"files\":4,"}},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        result r = run(shared->good, w.args);
        EXPECT_EQ(r.code, 0) << r.out;
        for (const std::string& p : w.parts) EXPECT_TRUE(has(r.out, p)) << p << "\n" << r.out;
        EXPECT_TRUE(files(game.path()).empty());
        EXPECT_TRUE(requests().empty());
    }
}

TEST_F(sync, names_that_differ_only_in_case_are_the_same_file)
{
    tree before = {{"AddOns/CORE.PBO", corepbo}, {"AddOns/core_data.PBO", "not the data"},
                   {"MAPS/Island.pbo", island}, {"MAPS/Desert/DUNES.pbo", dunes}};
    for (const auto& f : before) {
        std::string dir = game.file(f.first.substr(0, f.first.rfind('/')));
        ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
        ASSERT_TRUE(writefile(game.file(f.first), f.second));
    }
    result r = run(shared->good);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(requests(), std::vector<std::string>({"core.zip"}));
    tree after = before;
    after["AddOns/core_data.PBO"] = coredata;
    after["AddOns/readme.txt"] = readme;
    EXPECT_EQ(files(game.path()), after);
}

// SIGINT while a package is installed: the install takes its temporary
// file and its new folder away, the complete download stays for the next
// run, and the client then ends by the signal. The client is held with
// SIGSTOP while the test looks, so the signal lands mid-install however
// fast the machine; an install that ends before the test sees its
// temporary file is tried again.
TEST_F(sync, a_sync_stopped_while_it_installs_leaves_no_partial_file)
{
    ASSERT_TRUE(shared->makebig());
    const server& s = shared->big;
    for (int attempt = 0; attempt < 10; attempt++) {
        tmpdir dir;
        std::string addons = dir.file("addons");
        proc p({QS_CLIENT_BIN, "sync", "127.0.0.1:" + std::to_string(s.port), dir.path()}, "/", {}, false);
        bool seen = false;
        for (int waited = 0; !seen && waited < 60000; waited++, usleep(500)) seen = hastemp(addons);
        ASSERT_TRUE(seen) << p.rest(1000);
        ASSERT_EQ(kill(p.pid(), SIGSTOP), 0);
        usleep(20000);   // the stop takes effect
        bool midway = hastemp(addons);
        if (midway) kill(p.pid(), SIGINT);
        kill(p.pid(), SIGCONT);
        std::string out = p.rest(30000);
        int code = p.wait(30000);
        if (!midway) continue;
        EXPECT_EQ(code, 128 + SIGINT) << out;
        std::vector<std::string> left = paths(files(dir.path()));
        // The signal may also land after the last check, while the file is
        // put in place: then the install is whole.
        if (left == std::vector<std::string>{"addons/big.pbo"}) return;
        EXPECT_FALSE(exists(addons)) << "the install made it and takes it away";
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].rfind(".quillsync/", 0), 0u) << left[0];

        shared->web->clear();
        result r = run(s, {}, dir.path());
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_TRUE(requests().empty()) << "the kept download is used";
        EXPECT_EQ(paths(files(dir.path())), std::vector<std::string>{"addons/big.pbo"});
        EXPECT_EQ(readfile(dir.file("addons/big.pbo")).size(), shared->bigpbo.size());
        return;
    }
    FAIL() << "no install lasted long enough to be stopped";
}

// A disk that fills up, with a limit on file size standing in for it: the
// failure names the reason, not a damaged package, and the install leaves
// nothing. The shell counts the limit in blocks of 512 bytes or 1 KiB; both
// limits below fall on the same side of the 64 KiB archive either way.
TEST_F(sync, a_full_disk_is_named_and_the_install_leaves_nothing)
{
    ASSERT_TRUE(shared->makebig());
    struct row {
        const char* blocks;
        std::string says;
    } rows[] = {
        {"40", "big: failed: download failed: cannot write the download: File too large"},
        {"2048", "big: failed: cannot write in " + game.file("addons") + ": File too large"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.blocks);
        std::string target = "127.0.0.1:" + std::to_string(shared->big.port);
        proc p({"/bin/sh", "-c", std::string("trap '' XFSZ; ulimit -f ") + w.blocks + "; exec \"$0\" sync \"$1\" \"$2\"",
                QS_CLIENT_BIN, target, game.path()},
               "/", {}, false);
        std::string out = p.rest(30000);
        EXPECT_EQ(p.wait(30000), 6) << out;
        EXPECT_TRUE(has(out, w.says)) << out;
        EXPECT_FALSE(exists(game.file("addons")));
        removeall(game.file(".quillsync"));
    }
}

// A hard-killed client can leave its temporary files, named after its
// process id. A later client with the same id (common in a container) must
// take such a file's place, not fail on it. The shell prints its id and
// waits, so the leftovers are in place before it becomes the client.
TEST_F(sync, a_leftover_temporary_file_with_the_same_process_id_is_replaced)
{
    ASSERT_EQ(mkdir(game.file("addons").c_str(), 0755), 0);
    std::string target = "127.0.0.1:" + std::to_string(shared->good.port);
    proc p({"/bin/sh", "-c", "echo $$; read go; exec \"$0\" sync \"$1\" \"$2\"", QS_CLIENT_BIN, target, game.path()},
           "/");
    std::string pid;
    ASSERT_TRUE(p.readline(pid, 10000));
    // Members 1 to 3 of core.zip are written into addons.
    for (int ordinal = 1; ordinal <= 3; ordinal++)
        ASSERT_TRUE(writefile(game.file("addons/.quillsync-" + pid + "-" + std::to_string(ordinal) + ".tmp"), "old"));
    ASSERT_TRUE(p.write("go\n"));
    std::string out = p.rest(30000);
    EXPECT_EQ(p.wait(30000), 0) << out;
    EXPECT_EQ(files(game.path()), synced);
}

#endif
