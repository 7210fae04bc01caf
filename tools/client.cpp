// quillsync-client: asks a Quill-Sync server what it serves (query), fetches
// and checks its addon info block (fetch), shows a store file, a fetched
// block or a package cache file (show), and brings a game folder in line
// with the block (sync). Errors go to standard error as one
// line each; the exit status tells what kind of failure it was.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include "base/nstream.h"
#include "base/version.h"
#include "tools/blockfile.h"
#include "tools/blockprint.h"
#include "tools/blockunpack.h"
#include "tools/cmdargs.h"
#include "tools/exitcodes.h"
#include "tools/fetcher.h"
#include "tools/sync.h"

static const char usage[] =
    "usage: quillsync-client query HOST[:PORT] [--password P] [--protocol N] [--json]\n"
    "       quillsync-client fetch HOST[:PORT] [--password P] [--protocol N] [-o FILE] [--json]\n"
    "       quillsync-client show FILE [--json]\n"
    "       quillsync-client sync HOST[:PORT] GAMEDIR [--password P] [--optional] [--dry-run]\n"
    "                        [--base-url URL] [--json]\n"
    "       quillsync-client --help | --version\n"
    "PORT defaults to 2322. The password may also come from QUILLSYNC_PASSWORD.\n"
    "--protocol N is the client version sent in the query (default 1040).\n"
    "query, fetch and sync also take --timeout MS (wait for an answer, and the quiet\n"
    "interval before asking again; default 2000) and --tries N (default 5).\n"
    "Exit status: 0 done, 1 bad file or output, 2 bad command line, 3 no answer\n"
    "(also at once when the port is unreachable), 4 wrong password, 5 transfer\n"
    "failed, 6 a package could not be downloaded or installed (sync; the other\n"
    "packages are still done), 7 host name not found.\n";

// Filled by parse. The defaults for protocol, timeout and tries match those named in the usage
// text.
struct options {
    const char* command = nullptr;
    const char* target = nullptr;
    const char* password = nullptr;
    const char* output = nullptr;
    int protocol = 1040;
    int timeout = 2000;
    int tries = 5;
    bool json = false;
};

// Returns the code so a caller can write return error(...) and exit with that status.
static int error(int code, const char* text)
{
    fprintf(stderr, "Error: %s\n", text);
    return code;
}



// The first bare word is the command and the second the target; a third is refused. sync never
// reaches this parser, since main hands it off earlier.
static bool parse(int argc, char** argv, options& o, NSTR& why)
{
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // Alone, --version prints the client's own version (main); here it
        // is most likely the old name of --protocol, and must not pass as it.
        if (!strcmp(a, "--version"))
            return (why = "--version stands alone; the client version to send is --protocol N"), false;
        bool takes = !strcmp(a, "--password") || !strcmp(a, "--protocol") || !strcmp(a, "-o") ||
                     !strcmp(a, "--timeout") || !strcmp(a, "--tries");
        if (takes && !value) {
            why = NSTR("option ") + a + " needs a value";
            return false;
        }
        // Skipping the value keeps it from being taken as command or target. In "query --tries 3
        // host", the 3 is skipped and host becomes the target.
        if (takes) i++;
        if (!strcmp(a, "--password")) o.password = value;
        else if (!strcmp(a, "-o")) o.output = value;
        else if (!strcmp(a, "--protocol")) {
            if (!number(value, 0, 65535, o.protocol)) return (why = "--protocol needs a number from 0 to 65535"), false;
        } else if (!strcmp(a, "--timeout")) {
            if (!number(value, 1, 600000, o.timeout)) return (why = "--timeout needs milliseconds from 1 to 600000"), false;
        } else if (!strcmp(a, "--tries")) {
            if (!number(value, 1, 1000, o.tries)) return (why = "--tries needs a number from 1 to 1000"), false;
        } else if (!strcmp(a, "--json")) o.json = true;
        else if (a[0] == '-' && a[1]) {
            why = NSTR("unknown option ") + a;
            return false;
        } else if (!o.command) o.command = a;
        else if (!o.target) o.target = a;
        else {
            why = NSTR("unexpected argument ") + a;
            return false;
        }
    }
    if (!o.command) return (why = "no command given"), false;
    bool net = !strcmp(o.command, "query") || !strcmp(o.command, "fetch");
    // Only query, fetch and show are accepted here.
    if (!net && strcmp(o.command, "show")) return (why = NSTR("unknown command ") + o.command), false;
    if (!o.target) return (why = net ? "no HOST given" : "no FILE given"), false;
    if (!net && (o.password || o.output)) return (why = "show takes no --password or -o"), false;
    if (o.output && strcmp(o.command, "fetch")) return (why = "only fetch takes -o"), false;
    NSTR host;
    int port;
    // HOST[:PORT] is checked now so a bad port gives exit status 2. The host and port are thrown
    // away and split again in connectto.
    return !net || hostport(o.target, host, port, why);
}

// Copies the options into the fetcher and opens it. The password is taken from --password first,
// then from QUILLSYNC_PASSWORD, else it is empty.
static bool connectto(fetcher& f, const options& o, NSTR& why)
{
    NSTR host;
    int port;
    if (!hostport(o.target, host, port, why)) return false;
    f.where = o.target;
    f.version = o.protocol;
    f.timeout = o.timeout;
    f.tries = o.tries;
    // File descriptor 2 is standard error; this records whether it is a terminal.
    f.tty = isatty(2);
    const char* env = getenv("QUILLSYNC_PASSWORD");
    f.password = o.password ? o.password : env ? env : "";
    // On failure the fetcher's message becomes why. main then picks exit 7 when f.unresolved is
    // set, and 3 otherwise.
    if (!f.open(host, port)) return (why = f.error), false;
    return true;
}

static int runquery(fetcher& f, const options& o)
{
    int r = f.query();
    if (r == fetcher::wrongpassword) return error(exitpassword, "wrong password");
    if (r != fetcher::accepted) return error(exitnoanswer, f.error);
    // A uint64_t needs at most 16 hex digits, so 24 bytes hold it with the terminating null.
    char id[24];
    snprintf(id, sizeof id, "%" PRIx64, f.blockid);
    // A game state of 0xFFFF is treated as no report. JSON then prints null and leaves out the
    // age.
    bool stale = f.gamestate == 0xFFFF;
    if (o.json) {
        printf("{\"server\":");
        putjson(stdout, f.where);
        printf(",\"chunks\":%d,\"blockid\":\"%s\"", f.chunkcount, id);
        if (f.hasstate && stale) printf(",\"gamestate\":null");
        else if (f.hasstate) printf(",\"gamestate\":%u,\"age\":%u", f.gamestate, f.stateage);
        printf("}\n");
        return exitok;
    }
    printf("server      : ");
    puttext(stdout, f.where);
    printf("\nchunks      : %d\nblock id    : %s\n", f.chunkcount, id);
    // Without a report the age is no age: before the first report the server
    // counts it from the zero of its clock.
    if (f.hasstate && stale)
        printf("game state  : none reported\n");
    else if (f.hasstate)
        printf("game state  : %u, for %u.%03u s\n", f.gamestate, f.stateage / 1000, f.stateage % 1000);
    return exitok;
}

// False, with errno telling why, when the file could not be written whole.
static bool writeall(const char* path, const unsigned char* d, uint32_t n)
{
    FILE* out = fopen(path, "wb");
    if (!out) return false;
    bool ok = fwrite(d, 1, n, out) == n && fflush(out) == 0;
    // errno is saved after the write and flush so that a successful fclose cannot overwrite it.
    int why = errno;
    // When only fclose fails, false is returned with fclose's own errno.
    if (fclose(out) != 0 && ok) return false;
    errno = why;
    return ok;
}

// What fetch -o FILE --json prints: where the block went and which it is.
static void printwritten(const fetcher& f, const options& o, uint32_t size, uint32_t compressed)
{
    printf("{\"server\":");
    putjson(stdout, f.where);
    printf(",\"file\":");
    putjson(stdout, o.output);
    printf(",\"bytes\":%u,\"blockid\":\"%" PRIx64 "\",\"chunks\":%d,\"compressedsize\":%u}\n", size, f.blockid,
           f.chunkcount, compressed);
}

static int runfetch(fetcher& f, const options& o)
{
    nmemfile compressed(4096);
    if (!f.fetch(compressed)) {
        if (f.wrong) return error(exitpassword, f.error);
        // A nonzero chunk count without a refusal means the transfer itself failed, giving exit 5.
        // Otherwise no usable answer came, giving exit 3.
        return error(f.chunkcount && !f.refused ? exittransfer : exitnoanswer, f.error);
    }
    nmemfile plain(4096);
    NSTR why;
    // Inflating the joined chunks can fail; the reason from unpackblock becomes the message, with
    // exit status 5.
    if (!unpackblock(compressed.getbuf(), compressed.getsize(), plain, why)) return error(exittransfer, why);
    blockfile shown;
    // shown reads into plain, which lives until the function returns, so every later walk sees
    // valid bytes.
    shown.kind = blockfile::block;
    if (!shown.parseblock(plain.getbuf(), plain.getsize())) return error(exittransfer, shown.error);
    // Set after parsing, so that printjson also prints the block id, chunk count and compressed
    // size.
    shown.fetched = true;
    shown.blockid = f.blockid;
    shown.chunks = f.chunkcount;
    shown.compressed = compressed.getsize();
    if (!o.output) {
        if (o.json) printjson(stdout, shown, f.where);
        else printtext(stdout, shown, f.where);
        return exitok;
    }
    // The file gets the uncompressed block, not the chunks as they arrived.
    if (!writeall(o.output, plain.getbuf(), plain.getsize()))
        return error(exitbad, NSTR("cannot write ") + o.output + ": " + strerror(errno));
    if (o.json) {
        printwritten(f, o, plain.getsize(), compressed.getsize());
        return exitok;
    }
    printf("wrote %u bytes to ", plain.getsize());
    puttext(stdout, o.output);
    // "chunk" gets an "s" for any count but 1.
    printf(" (block id %" PRIx64 ", %d chunk%s)\n", f.blockid, f.chunkcount, f.chunkcount == 1 ? "" : "s");
    return exitok;
}

static int runshow(const options& o)
{
    blockfile shown;
    // A file that cannot be read or is not recognised gives exit status 1, with the path before
    // the reason.
    if (!shown.load(o.target)) return error(exitbad, NSTR(o.target) + ": " + shown.error);
    if (o.json) printjson(stdout, shown, o.target);
    else printtext(stdout, shown, o.target);
    return exitok;
}

int main(int argc, char** argv)
{
    // Line buffering sends each finished line at once even when stdout is a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // --help and --version count only as the sole argument. Elsewhere parse refuses --version.
    if (argc == 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
        fputs(usage, stdout);
        return exitok;
    }
    if (argc == 2 && !strcmp(argv[1], "--version")) {
        puts("quillsync-client " QS_VERSION);
        return exitok;
    }
    // sync has its own parser. argv is shifted so that "sync" stands in argv[0].
    if (argc >= 2 && !strcmp(argv[1], "sync")) return syncmain(argc - 1, argv + 1);
    options o;
    NSTR why;
    // With no arguments at all, the usage goes to standard error with status 2.
    if (argc < 2) {
        fputs(usage, stderr);
        return exitusage;
    }
    if (!parse(argc, argv, o, why)) {
        fprintf(stderr, "Error: %s (quillsync-client --help shows the usage)\n", static_cast<const char*>(why));
        return exitusage;
    }
    if (!strcmp(o.command, "show")) return runshow(o);
    fetcher f;
    if (!connectto(f, o, why)) return error(f.unresolved ? exithost : exitnoanswer, why);
    if (!strcmp(o.command, "query")) return runquery(f, o);
    // Only fetch is left after parse, since show returned and query was handled above.
    return runfetch(f, o);
}
