// Time of the inputs that once made a package build stall: long rule
// patterns against long member names, matched alone and through the real
// package reader, and a control member of a mebibyte of empty lines.
// Usage: bench_matcher [RULES MEMBERS] (40 rules and 20 members by default).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <minizip/zip.h>
#include "package/zipper.h"

static double now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Seconds one run of f takes: runs it again until half a second has gone
// by, so fast code gets a steady figure and slow code runs once.
static double perrun(const std::function<void()>& f)
{
    int runs = 0;
    double start = now(), spent = 0;
    do {
        f();
        runs++;
        spent = now() - start;
    } while (spent < 0.5);
    return spent / runs;
}

static void report(const char* what, double seconds)
{
    if (seconds >= 1) printf("%-58s %10.2f s\n", what, seconds);
    else printf("%-58s %10.3f ms\n", what, seconds * 1e3);
    fflush(stdout);
}

// Runs of 3 998 'a' cut by "cc", n bytes: no run of 4 093 'a' fits, nor
// a's at every other byte over 4 092 bytes, so a search reads all of it.
static std::string cuttext(size_t n)
{
    std::string t;
    while (t.size() < n) t += std::string(3998, 'a') + "cc";
    t.resize(n);
    return t;
}

static void matchcase(const char* what, const std::string& s, const std::string& pattern, bool want)
{
    if (NSTR::ncmpcard(s.c_str(), pattern.c_str()) != want) {
        printf("%s: wrong answer\n", what);
        exit(1);
    }
    report(what, perrun([&] { NSTR::ncmpcard(s.c_str(), pattern.c_str()); }));
}

static bool addmember(zipFile zf, const std::string& name, const std::string& data)
{
    zip_fileinfo zi;
    memset(&zi, 0, sizeof zi);
    if (zipOpenNewFileInZip64(zf, name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION,
                              0) != ZIP_OK)
        return false;
    bool ok = zipWriteInFileInZip(zf, data.data(), static_cast<unsigned>(data.size())) == ZIP_OK;
    return zipCloseFileInZip(zf) == ZIP_OK && ok;
}

// A package of `members` members with 30 000-byte names and a control
// block of `rules` rules "*" + 4 095 'a' that none of them matches.
static void writerulepack(const std::string& path, int rules, int members)
{
    std::string block = "QUILLSYNC_START\nPACKAGE slow\n";
    for (int i = 0; i < rules; i++) block += "IGNORE *" + std::string(4095, 'a') + "\n";
    block += "QUILLSYNC_END\n";
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    bool ok = zf && addmember(zf, "quill-sync.txt", block);
    for (int i = 0; ok && i < members; i++) {
        char lead[16];
        snprintf(lead, sizeof lead, "m%03d", i);
        ok = addmember(zf, lead + std::string(30000 - 4 - 1, 'a') + "b", "data");
    }
    if (!zf || zipClose(zf, nullptr) != ZIP_OK || !ok) {
        printf("cannot write %s\n", path.c_str());
        exit(1);
    }
}

// A package whose control member is one mebibyte: the markers and empty
// lines between them.
static void writeblankpack(const std::string& path)
{
    const std::string start = "QUILLSYNC_START\n", end = "QUILLSYNC_END\n";
    std::string block = start + std::string((1 << 20) - start.size() - end.size(), '\n') + end;
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    bool ok = zf && addmember(zf, "quill-sync.txt", block) && addmember(zf, "x.pbo", "data");
    if (!zf || zipClose(zf, nullptr) != ZIP_OK || !ok) {
        printf("cannot write %s\n", path.c_str());
        exit(1);
    }
}

static double readpack(const std::string& path, bool tree, int wantrules)
{
    double t = now();
    zipper z(path.c_str(), 10);
    bool ok = z.readqsblock() && z.blockfound && (!tree || z.buildentrytree());
    t = now() - t;
    if (!ok || z.lines.count() != wantrules + 1 || (tree && z.root->sub.count() != 0)) {
        printf("%s: not read as it should be\n", path.c_str());
        exit(1);
    }
    return t;
}

int main(int argc, char** argv)
{
    int rules = argc == 3 ? atoi(argv[1]) : 40, members = argc == 3 ? atoi(argv[2]) : 20;
    if ((argc != 1 && argc != 3) || rules < 1 || members < 1) {
        printf("usage: bench_matcher [RULES MEMBERS]\n");
        return 2;
    }
    std::string qa;
    for (int i = 0; i < 2046; i++) qa += "?a";
    matchcase("one pair: \"*\" + 4 095 a, 30 000-byte name ending in b", std::string(29999, 'a') + "b",
              "*" + std::string(4095, 'a'), false);
    matchcase("one pair: \"*\" + 4 093 a + \"*b\", 65 535-byte name", cuttext(65534) + "b",
              "*" + std::string(4093, 'a') + "*b", false);
    matchcase("one pair: \"*\" + \"?a\" x 2 046 + \"?*b\", 65 535-byte name", cuttext(65534) + "b", "*" + qa + "?*b",
              false);

    char dir[] = "/tmp/bench_matcher.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string rulepack = std::string(dir) + "/rules.zip", blankpack = std::string(dir) + "/blank.zip";
    writerulepack(rulepack, rules, members);
    writeblankpack(blankpack);
    char what[96];
    snprintf(what, sizeof what, "reader: %d rules x %d members of 30 000 bytes", rules, members);
    double t = readpack(rulepack, true, rules);
    report(what, t);
    report("  per rule and member", t / (rules * members));
    report("reader: 1 MiB control member of empty lines", readpack(blankpack, false, 0));
    unlink(rulepack.c_str());
    unlink(blankpack.c_str());
    rmdir(dir);
    return 0;
}
