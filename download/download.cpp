// The package download: the copy loop with its progress line, the local
// name derived from a URL, and the checks that keep a download from writing
// over the server's own files or over its own source.
#include "download/download.h"
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include "base/filenames.h"
#include "base/shims.h"
#include "download/urlstream.h"

// Reads and writes go in blocks of this size; large blocks keep the number
// of calls per megabyte low.
static const int blocksize = 256 * 1024;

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

// Copies the whole stream to out; false when the source failed part way or
// a write did not take all bytes.
static bool copyall(fcurl_data* source, FILE* out, char* block, unsigned long start)
{
    unsigned long last = start;
    unsigned long long received = 0;
    for (;;) {
        size_t n = url_fread(block, 1, blocksize, source);
        if (n == 0) return !url_ferror(source);
        if (fwrite(block, 1, n, out) != n) return false;
        received += n;
        unsigned long now = GetTickCount();
        if (static_cast<uint32_t>(now - last) > 1000) {
            printf("Received: %llu kb\r", received / 1024);
            fflush(stdout);
            last = now;
        }
    }
}

bool download(const char* url, const char* file)
{
    unsigned long start = GetTickCount();
    printf("Downloading %s\n", url);
    if (!safearchivename(filenamefromurl(file))) {
        puts("Error: Bad URL");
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
        return false;
    }
    FILE* out = fopen(file, "wb");
    if (!out) {
        puts("Error: Could not open file for saving");
        url_fclose(source);
        return false;
    }
    char* block = new char[blocksize];
    bool ok = copyall(source, out, block, start);
    delete[] block;
    ok = fclose(out) == 0 && ok;
    url_fclose(source);
    if (!ok) {
        remove(file);
        puts("Error: Downloading file                    ");
        return false;
    }
    printdone();
    return true;
}
