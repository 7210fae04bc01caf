// The sync: fetch the block, compare, download, install, report. What the
// server and the network give is bounded before it is used: names (length,
// depth, no "..") when the block is read, the archive's size by the block's
// figure during the download.
#include "tools/sync.h"
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include "base/nstream.h"
#include "base/shims.h"
#include "download/resume.h"
#include "infoblock/layoutread.h"
#include "tools/blockfile.h"
#include "tools/blockprint.h"
#include "tools/blockunpack.h"
#include "tools/bytebar.h"
#include "tools/cmdargs.h"
#include "tools/exitcodes.h"
#include "tools/fetcher.h"
#include "tools/gamedir.h"
#include "tools/install.h"

// Priority of a required package; every other one is optional.
static const int required = 10;
// The longest URL taken from a block, in bytes: real ones are far shorter.
static const size_t urlmax = 8192;
// The client's own folder in the game folder, for downloads.
static const char* const workfolder = ".quillsync";

// Zero until a stop signal arrives while stops are held; onstop stores the signal's number,
// install keeps a stopped archive when it is nonzero, and releasestops raises it again.
volatile sig_atomic_t stopasked = 0;

// Joins the parts with '/' between them, so {"maps","a.bsp"} gives "maps/a.bsp"; the separator is
// only added once s already holds text.
std::string listedfile::key() const
{
    std::string s;
    for (const std::string& x : parts) s += (s.empty() ? "" : "/") + x;
    return s;
}

namespace {

// The stop signals that holdstops and releasestops handle; nstops counts them (three), and callers
// size their saved-action arrays by it.
const int stopsignals[] = {SIGINT, SIGTERM, SIGHUP};
const int nstops = sizeof stopsignals / sizeof stopsignals[0];

// Only records the signal number, so the install can notice it between steps; a later signal
// overwrites an earlier one.
void onstop(int sig)
{
    stopasked = sig;
}

// Over an install, a signal to stop only sets stopasked, so that the
// install can take its temporary files and new folders away; a killed
// client would leave them in the game folder. A signal the client was
// started ignoring stays ignored.
void holdstops(struct sigaction* before)
{
    // The zeroed action has no flags, an empty mask and onstop as its handler.
    struct sigaction a;
    memset(&a, 0, sizeof a);
    a.sa_handler = onstop;
    sigemptyset(&a.sa_mask);
    for (int i = 0; i < nstops; i++) {
        // Each signal's current action is read into before[i] first, so before must hold nstops
        // entries.
        sigaction(stopsignals[i], nullptr, &before[i]);
        if (before[i].sa_handler != SIG_IGN) sigaction(stopsignals[i], &a, nullptr);
    }
}

// Puts the actions back; a signal that came meanwhile then takes its course.
void releasestops(const struct sigaction* before)
{
    // Restores every saved action before raising, so the re-raised signal meets the action the
    // client had before the install (by default, termination).
    for (int i = 0; i < nstops; i++) sigaction(stopsignals[i], &before[i], nullptr);
    if (stopasked) raise(stopasked);
}

// Settings from the command line. target and dir point into argv. timeout is in milliseconds and
// defaults to 2000; tries defaults to 5.
struct syncoptions {
    const char* target = nullptr;
    const char* dir = nullptr;
    const char* password = nullptr;
    const char* baseurl = nullptr;
    bool optional = false;
    bool dryrun = false;
    bool json = false;
    int timeout = 2000;
    int tries = 5;
};

// Collects the package records of the block, each with its listed files
// as folder and name parts.
class collector : public layoutvisitor {
public:
    std::vector<syncpackage> packages;
    // Clearing folders keeps one package's open folders from prefixing the next package's files.
    void package(const layoutpackage& p) override
    {
        packages.emplace_back();
        syncpackage& s = packages.back();
        s.url = p.url;
        s.name = p.name;
        s.archivesize = p.archivesize;
        s.prio = p.prio;
        folders.clear();
    }
    void folder(const char* name, int depth) override
    {
        // Keeps the folders above this depth, padding with empty entries if the block skipped a
        // level; this folder's parts then sit at index depth.
        folders.resize(depth);
        folders.push_back(split(name));
    }
    void folderend(int depth) override { folders.resize(depth); }
    void file(const char* name, uint32_t size, uint32_t crc, int depth) override
    {
        // Needs package() to have run first, since the file joins the last package record.
        syncpackage& s = packages.back();
        listedfile f;
        // Prefixes the parts of every open folder above the file. For example, folder "maps" at
        // depth 0, folder "sub\x" at depth 1 and file "a.bsp" at depth 2 give
        // {"maps","sub","x","a.bsp"}. The bound on folders.size() keeps a depth deeper than any
        // folder seen from reading past the end.
        for (int i = 0; i < depth && i < static_cast<int>(folders.size()); i++)
            f.parts.insert(f.parts.end(), folders[i].begin(), folders[i].end());
        std::vector<std::string> last = split(name);
        f.parts.insert(f.parts.end(), last.begin(), last.end());
        f.size = size;
        f.crc = crc;
        // Only the first name that safeparts rejects is kept, in its raw form. The file is still
        // listed, and compare refuses the whole package.
        if (!safeparts(f.parts) && s.badname.length() == 0) s.badname = name;
        s.files.push_back(f);
    }
    void packageend() override {}

private:
    std::vector<std::vector<std::string> > folders;   // parts of each open folder

    // Backslashes and slashes both separate; empty parts vanish.
    static std::vector<std::string> split(const char* name)
    {
        std::vector<std::string> parts;
        std::string part;
        // The NUL counts as a final separator, so the last part is pushed before returning. For
        // example, "a\b//c" gives {"a","b","c"}, and "" gives no parts.
        for (const char* c = name;; c++) {
            if (*c && *c != '\\' && *c != '/') {
                part += *c;
                continue;
            }
            if (!part.empty()) parts.push_back(part);
            part.clear();
            if (!*c) return parts;
        }
    }
};


bool allowedscheme(const std::string& url)
{
    for (const char* s : {"http://", "https://", "ftp://", "ftps://"})
        if (strncasecmp(url.c_str(), s, strlen(s)) == 0) return true;
    return false;
}

bool parse(int argc, char** argv, syncoptions& o, NSTR& why)
{
    // Options may come anywhere. An option that takes a value consumes the next argument whatever
    // it holds, so "--password --json" sets the password to "--json".
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool takes = !strcmp(a, "--password") || !strcmp(a, "--base-url") || !strcmp(a, "--timeout") ||
                     !strcmp(a, "--tries");
        if (takes && !value) return (why = NSTR("option ") + a + " needs a value"), false;
        if (takes) i++;
        if (!strcmp(a, "--password")) o.password = value;
        else if (!strcmp(a, "--base-url")) o.baseurl = value;
        else if (!strcmp(a, "--timeout")) {
            if (!number(value, 1, 600000, o.timeout)) return (why = "--timeout needs milliseconds from 1 to 600000"), false;
        } else if (!strcmp(a, "--tries")) {
            if (!number(value, 1, 1000, o.tries)) return (why = "--tries needs a number from 1 to 1000"), false;
        } else if (!strcmp(a, "--optional")) o.optional = true;
        else if (!strcmp(a, "--dry-run")) o.dryrun = true;
        else if (!strcmp(a, "--json")) o.json = true;
        else if (a[0] == '-' && a[1]) return (why = NSTR("unknown option ") + a), false;
        else if (!o.target) o.target = a;
        else if (!o.dir) o.dir = a;
        else return (why = NSTR("unexpected argument ") + a), false;
    }
    if (!o.target) return (why = "no HOST given"), false;
    if (!o.dir) return (why = "no GAMEDIR given"), false;
    // This check also gives resolve its precondition: a base URL always contains "://".
    if (o.baseurl && !allowedscheme(o.baseurl)) return (why = "--base-url needs an http, https, ftp or ftps URL"), false;
    return true;
}


bool hasscheme(const std::string& url)
{
    size_t at = url.find("://");
    if (at == std::string::npos || at == 0) return false;
    for (size_t i = 0; i < at; i++)
        if (!isalnum(static_cast<unsigned char>(url[i])) && !strchr("+-.", url[i])) return false;
    return true;
}

// The URL to download a package from: its own when it is absolute, else
// joined to the base URL as a link in a page at that URL would be.
bool resolve(const std::string& url, const char* base, std::string& out, NSTR& why)
{
    // Bytes at or below space are refused. Bytes of 0x80 and above pass, because the test works on
    // unsigned char.
    if (url.empty()) return (why = "it has no URL"), false;
    if (url.size() > urlmax) return (why = "its URL is too long"), false;
    for (char c : url)
        if (static_cast<unsigned char>(c) <= ' ') return (why = "its URL holds blanks or control bytes"), false;
    if (hasscheme(url)) {
        // out is filled even when the scheme is refused; the caller then marks the package failed
        // and does not use it.
        out = url;
        return allowedscheme(url) || ((why = "its URL is not http, https, ftp or ftps"), false);
    }
    if (!base) return (why = "its URL is relative and no --base-url was given"), false;
    std::string b = base, rel = url;
    // Backslashes in the relative URL become slashes, in line with how split treats listed names.
    for (char& c : rel)
        if (c == '\\') c = '/';
    size_t host = b.find("://") + 3;
    size_t path = b.find('/', host);
    if (path == std::string::npos) {
        path = b.size();
        b += '/';
    }
    out = rel[0] == '/' ? b.substr(0, path) + rel : b.substr(0, b.rfind('/') + 1) + rel;
    return true;
}

// The state of one sync: the options, the opened game folder, the packages collected from the
// block, and the exit status that summary sets.
class syncrun {
public:
    syncoptions o;
    gamedir dir;
    collector block;
    int exitcode = exitok;
    NSTR server;   // HOST:PORT as given

    int fetchblock();
    void compare(syncpackage& p);
    void download(syncpackage& p);
    void install(syncpackage& p, const std::string& path);
    void report(const syncpackage& p);
    void summary();
    void printjson();
    bool workdir();
    static void progress(void* ctx, uint64_t have, uint64_t total);

private:
    // Points at download's local bar, and is reset to null before download returns, so progress
    // never uses a stale bar.
    bytebar* bar = nullptr;   // the download's, while one runs
};

// One line on standard error; gives the exit status.
int error(int code, const char* text)
{
    fprintf(stderr, "Error: %s\n", text);
    return code;
}

// The steps run in order: check the target, connect, fetch the compressed block, unpack it, parse
// and check it, then walk it into the collector. Each step's failure returns its own exit status.
int syncrun::fetchblock()
{
    NSTR host, why;
    int port;
    if (!hostport(o.target, host, port, why)) return error(exitusage, why);
    fetcher f;
    f.where = server = o.target;
    f.timeout = o.timeout;
    f.tries = o.tries;
    f.tty = isatty(2);
    const char* env = getenv("QUILLSYNC_PASSWORD");
    // The --password option wins over the QUILLSYNC_PASSWORD environment variable; with neither,
    // the password is empty.
    f.password = o.password ? o.password : env ? env : "";
    nmemfile compressed(4096);
    if (!f.open(host, port)) return error(exitnoanswer, f.error);
    // A refused password gives exitpassword. A fetch that got some chunks counts as a broken
    // transfer, and one with no chunks as no answer.
    if (!f.fetch(compressed)) return error(f.wrong ? exitpassword : f.chunkcount ? exittransfer : exitnoanswer, f.error);
    nmemfile plain(4096);
    if (!unpackblock(compressed.getbuf(), compressed.getsize(), plain, why)) return error(exittransfer, why);
    blockfile checked;
    if (!checked.parseblock(plain.getbuf(), plain.getsize())) return error(exittransfer, checked.error);
    checked.walk(block);
    return exitok;
}

// A bad name refuses the package before any file is examined. Otherwise each listed file is stale
// when it cannot be found or does not match its size and CRC. For example, three files with one
// 500-byte file missing give stale 1 and stalebytes 500. The URL is only resolved when something
// is stale.
void syncrun::compare(syncpackage& p)
{
    if (p.badname.length() > 0) {
        p.state = syncpackage::failed;
        p.reason = NSTR("refused: the block lists ") + p.badname + ", which would leave the game folder";
        return;
    }
    for (listedfile& f : p.files) {
        std::string rel;
        f.there = dir.find(f.parts, rel);
        f.stale = !f.there || !dir.matches(rel, f.size, f.crc);
        if (!f.stale) continue;
        p.stale++;
        p.stalebytes += f.size;
    }
    p.state = p.stale ? syncpackage::wouldinstall : syncpackage::uptodate;
    if (!p.stale) return;
    NSTR why;
    if (!resolve(p.url, o.baseurl, p.source, why)) {
        p.state = syncpackage::failed;
        p.reason = NSTR("not downloadable: ") + why;
    }
}

// The folder for downloads; it must be a folder of its own, not a link.
bool syncrun::workdir()
{
    // lstat does not follow links, so an existing link named like the folder fails the S_ISDIR
    // check instead of being used. A missing folder is created and then checked again.
    std::string path = dir.full(workfolder);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 && mkdir(path.c_str(), 0755) != 0) return false;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ctx is the syncrun passed through resume's ctx. The total is ignored, because the bar was built
// with the block's archive size.
void syncrun::progress(void* ctx, uint64_t have, uint64_t)
{
    syncrun* run = static_cast<syncrun*>(ctx);
    if (run->bar) run->bar->update(have, GetTickCount());
}

void syncrun::download(syncpackage& p)
{
    if (!workdir()) {
        p.state = syncpackage::failed;
        p.reason = NSTR("cannot make the folder ") + dir.full(workfolder).c_str();
        return;
    }
    // Named after the URL and size, so that a later run finds and resumes it.
    char name[64];
    // The CRC of the source URL and the archive size name the file, for example
    // ".quillsync/1a2b3c4d-1048576.part". A 32-bit CRC and a 32-bit size fit well within 64 bytes.
    uLong urlsum = crc32(0L, reinterpret_cast<const Bytef*>(p.source.data()), static_cast<uInt>(p.source.size()));
    snprintf(name, sizeof name, "%s/%08lx-%u.part", workfolder, urlsum, p.archivesize);
    std::string path = dir.full(name);
    struct stat st;
    // An existing partial file's size starts the bar where the resume will continue.
    uint64_t have = stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    fprintf(stderr, "%s: downloading %s (%u bytes)\n", p.name.c_str(), p.source.c_str(), p.archivesize);
    bytebar shown(stderr, isatty(2), p.name.c_str(), p.archivesize, have, GetTickCount());
    bar = &shown;
    resume r;
    // The block's archive size bounds what the download may accept.
    r.expect = p.archivesize;
    r.progress = progress;
    r.ctx = this;
    bool ok = r.get(p.source.c_str(), path.c_str());
    shown.finish();
    bar = nullptr;
    // Bytes received are recorded whether or not the download succeeded, and both the report and
    // the JSON show them.
    p.fetched = r.received;
    if (ok) {
        install(p, path);
        return;
    }
    // Bytes received stay for a later run to resume from; nothing received
    // leaves nothing behind.
    if (stat(path.c_str(), &st) == 0 && st.st_size == 0) unlink(path.c_str());
    p.state = syncpackage::failed;
    p.reason = NSTR("download failed: ") + r.error;
}

// Installs the downloaded archive at path, then removes it: a package that
// does not match its block is no better on the next try. An install that a
// signal stopped keeps it, complete, for the next run.
void syncrun::install(syncpackage& p, const std::string& path)
{
    NSTR why;
    // Stops are held only around installpackage and the removal of the archive. A signal re-raised
    // by releasestops therefore comes after the archive was removed or, when the install stopped,
    // deliberately kept.
    struct sigaction before[nstops];
    holdstops(before);
    bool ok = installpackage(dir, path.c_str(), p, why);
    if (ok || !stopasked) unlink(path.c_str());
    releasestops(before);
    p.state = ok ? syncpackage::installed : syncpackage::failed;
    if (!ok) p.reason = why;
}

// One line per package: the state, and what was or would be done.
void syncrun::report(const syncpackage& p)
{
    // In JSON mode nothing is printed per package; printjson writes everything at the end.
    if (o.json) return;
    printf("%s: ", p.name.c_str());
    switch (p.state) {
    case syncpackage::skipped: printf("skipped (optional; --optional takes it)\n"); break;
    case syncpackage::uptodate: printf("up to date (%zu files)\n", p.files.size()); break;
    case syncpackage::installed:
        printf("installed %d file%s", p.written, p.written == 1 ? "" : "s");
        if (p.extracted) printf(", extracted %d", p.extracted);
        printf(" (%" PRIu64 " bytes fetched)\n", p.fetched);
        break;
    case syncpackage::failed: printf("failed: %s\n", static_cast<const char*>(p.reason)); break;
    case syncpackage::wouldinstall:
        printf("would download %s (%u bytes) and install %d file%s:\n", p.source.c_str(), p.archivesize, p.stale,
               p.stale == 1 ? "" : "s");
        for (const listedfile& f : p.files)
            if (f.stale) printf("  %s  %u bytes  %s\n", f.key().c_str(), f.size, f.there ? "different" : "missing");
        break;
    }
}

void syncrun::summary()
{
    // Indexed by the state enum, whose five values are 0 to 4.
    int counts[5] = {};
    int files = 0;
    uint64_t bytes = 0;
    for (const syncpackage& p : block.packages) {
        counts[p.state]++;
        // A dry run counts what would be installed and downloaded; a real run counts files written
        // and bytes received.
        files += o.dryrun ? (p.state == syncpackage::wouldinstall ? p.stale : 0) : p.written;
        bytes += o.dryrun ? (p.state == syncpackage::wouldinstall ? p.archivesize : 0) : p.fetched;
        // Any failed package makes the exit status exitpackage, even in JSON mode, since this runs
        // before the early return.
        if (p.state == syncpackage::failed) exitcode = exitpackage;
    }
    if (o.json) return printjson();
    // Skipped packages are left out of the package total.
    int taken = static_cast<int>(block.packages.size()) - counts[syncpackage::skipped];
    if (o.dryrun)
        printf("summary (dry run): %d package%s, %d up to date, %d to install, %d failed; %d file%s, %" PRIu64
               " bytes to fetch\n", taken, taken == 1 ? "" : "s", counts[syncpackage::uptodate],
               counts[syncpackage::wouldinstall], counts[syncpackage::failed], files, files == 1 ? "" : "s", bytes);
    else
        printf("summary: %d package%s, %d up to date, %d installed, %d failed; %d file%s, %" PRIu64
               " bytes fetched\n", taken, taken == 1 ? "" : "s", counts[syncpackage::uptodate],
               counts[syncpackage::installed], counts[syncpackage::failed], files, files == 1 ? "" : "s", bytes);
}

void syncrun::printjson()
{
    // The names follow the order of syncpackage's state enum, so p.state indexes them directly.
    static const char* const states[] = {"skipped", "uptodate", "wouldinstall", "installed", "failed"};
    printf("{\"server\":");
    putjson(stdout, server);
    printf(",\"gamedir\":");
    putjson(stdout, dir.root.c_str());
    printf(",\"dryrun\":%s,\"packages\":[", o.dryrun ? "true" : "false");
    int files = 0;
    uint64_t bytes = 0;
    int taken = 0;
    for (size_t i = 0; i < block.packages.size(); i++) {
        const syncpackage& p = block.packages[i];
        printf("%s{\"name\":", i ? "," : "");
        putjson(stdout, p.name.c_str());
        printf(",\"url\":");
        putjson(stdout, p.url.c_str());
        printf(",\"priority\":%d,\"archivesize\":%u,\"state\":\"%s\",\"files\":%zu", p.prio, p.archivesize,
               states[p.state], p.files.size());
        if (p.state == syncpackage::installed)
            printf(",\"installed\":%d,\"extracted\":%d,\"fetched\":%" PRIu64, p.written, p.extracted, p.fetched);
        if (p.state == syncpackage::failed) {
            printf(",\"fetched\":%" PRIu64 ",\"reason\":", p.fetched);
            putjson(stdout, p.reason);
        }
        if (p.state == syncpackage::wouldinstall) {
            printf(",\"download\":");
            putjson(stdout, p.source.c_str());
            printf(",\"install\":[");
            bool first = true;
            for (const listedfile& f : p.files) {
                if (!f.stale) continue;
                printf("%s{\"path\":", first ? "" : ",");
                putjson(stdout, f.key().c_str());
                printf(",\"size\":%u,\"state\":\"%s\"}", f.size, f.there ? "different" : "missing");
                first = false;
            }
            printf("]");
        }
        printf("}");
        // The totals are gathered here the same way summary gathers them, so the JSON summary
        // agrees with the text one.
        taken += p.state != syncpackage::skipped;
        files += o.dryrun ? (p.state == syncpackage::wouldinstall ? p.stale : 0) : p.written;
        bytes += o.dryrun ? (p.state == syncpackage::wouldinstall ? p.archivesize : 0) : p.fetched;
    }
    printf("],\"summary\":{\"packages\":%d,\"files\":%d,\"bytes\":%" PRIu64 "}}\n", taken, files, bytes);
}

}

int syncmain(int argc, char** argv)
{
    syncrun run;
    NSTR why;
    if (!parse(argc, argv, run.o, why)) {
        fprintf(stderr, "Error: %s (quillsync-client --help shows the usage)\n", static_cast<const char*>(why));
        return exitusage;
    }
    if (!run.dir.open(run.o.dir)) return error(exitbad, run.dir.error);
    int code = run.fetchblock();
    if (code != exitok) return code;
    for (syncpackage& p : run.block.packages) {
        // Packages other than required ones stay skipped unless --optional is given; they are
        // reported but never compared.
        if (p.prio != required && !run.o.optional) {
            run.report(p);
            continue;
        }
        run.compare(p);
        // A dry run stops after compare, so nothing is written to the game folder.
        if (p.state == syncpackage::wouldinstall && !run.o.dryrun) run.download(p);
        run.report(p);
    }
    // The download folder goes when it holds nothing more.
    if (!run.o.dryrun) rmdir(run.dir.full(workfolder).c_str());
    run.summary();
    return run.exitcode;
}
