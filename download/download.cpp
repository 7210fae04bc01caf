// The package download: the copy loop with its progress line, the local
// name derived from a URL, and the checks that keep a download from writing
// over the server's own files or over its own source. Every failure is
// printed with a second line that says why.
#include "download/download.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include "base/filenames.h"
#include "base/shims.h"
#include "download/urlstream.h"

// Reads and writes go in blocks of this size; large blocks keep the number
// of calls per megabyte low.
static const int blocksize = 256 * 1024;

// Progress reports on a terminal come at most once a second, as the line is
// only redrawn; a log keeps every line, so there one in 5 s is plenty.
static const uint32_t ttyms = 1000;
static const uint32_t linems = 5000;

NSTR filenamefromurl(const NSTR& url)
{
    int slash = url.rfind('/', -1);
    int back = url.rfind('\\', -1);
    int cut = slash > back ? slash : back;
    if (cut < 0) return url;
    return url.mid(cut + 1, url.length() - cut - 1);
}

bool safearchivename(const char* name)
{
    size_t n = strlen(name);
    size_t t = sizeof cachesuffix - 1;
    if (n == 0 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    if (strcasecmp(name, settingsname) == 0 || strcasecmp(name, storename) == 0) return false;
    if (strcasecmp(name, lockname) == 0) return false;
    return !(n >= t && strcasecmp(name + n - t, cachesuffix) == 0);
}

bool samefile(const char* a, const char* b)
{
    struct stat sa, sb;
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

static void printdone() { puts("Done...                        "); }

// The reason under an error line, indented so that it reads as part of it.
static void printreason(const char* why) { printf("  %s\n", why); }

static NSTR cannotwrite(const char* file)
{
    return NSTR("cannot write ") + file + " (" + strerror(errno) + ")";
}

void copyprogress::update(unsigned long long received, uint32_t now)
{
    if (static_cast<uint32_t>(now - last) <= (tty ? ttyms : linems)) return;
    last = now;
    if (tty) {
        printf("Received: %llu kb\r", received / 1024);
        fflush(stdout);
        return;
    }
    shownkb = static_cast<long long>(received / 1024);
    printf("Received: %llu kb\n", received / 1024);
    fflush(stdout);
}

void copyprogress::finish(unsigned long long received)
{
    if (tty || shownkb < 0 || shownkb == static_cast<long long>(received / 1024)) return;
    printf("Received: %llu kb\n", received / 1024);
}

// Copies the whole stream to out; false, with the reason in why, when the
// source failed part way or a write did not take all bytes.
static bool copyall(fcurl_data* source, FILE* out, const char* file, char* block, copyprogress& shown,
                    NSTR& why)
{
    unsigned long long received = 0;
    for (;;) {
        size_t n = url_fread(block, 1, blocksize, source);
        if (n == 0) {
            if (url_ferror(source)) return (why = urlreason()), false;
            shown.finish(received);
            return true;
        }
        if (fwrite(block, 1, n, out) != n) return (why = cannotwrite(file)), false;
        received += n;
        shown.update(received, static_cast<uint32_t>(GetTickCount()));
    }
}

// Says why a source is refused before anything is fetched: its last part
// names no file, or one that the server keeps for itself.
static NSTR badname(const char* name)
{
    if (!*name || !strcmp(name, ".") || !strcmp(name, "..")) return "the URL does not end in a file name";
    return NSTR("the file name ") + name + " belongs to the server's own files";
}

bool download(const char* url, const char* file)
{
    uint32_t start = static_cast<uint32_t>(GetTickCount());
    printf("Downloading %s\n", url);
    NSTR archive = filenamefromurl(file);
    if (!safearchivename(archive)) {
        puts("Error: Bad URL");
        printreason(badname(archive));
        return false;
    }
    // Opening the target for writing would empty a source that is the
    // target itself; it is already where it has to be.
    if (samefile(url, file)) {
        printdone();
        return true;
    }
    fcurl_data* source = url_fopen(url, "rb");
    if (!source) {
        puts("Error: Bad URL");
        printreason(urlreason());
        return false;
    }
    FILE* out = fopen(file, "wb");
    if (!out) {
        printf("Error: Could not open file for saving: %s (%s)\n", file, strerror(errno));
        url_fclose(source);
        return false;
    }
    char* block = new char[blocksize];
    copyprogress shown(isatty(1) == 1, start);
    NSTR why;
    bool ok = copyall(source, out, file, block, shown, why);
    delete[] block;
    if (fclose(out) != 0 && ok) {
        why = cannotwrite(file);
        ok = false;
    }
    url_fclose(source);
    if (!ok) {
        remove(file);
        puts("Error: Downloading file                    ");
        printreason(why);
        return false;
    }
    printdone();
    return true;
}
