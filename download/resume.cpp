// The resumable download: one URL stream per transfer, its bytes written at
// their offset in the file, and the answer code read to tell a range from a
// whole file.
#include "download/resume.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include "base/fdio.h"
#include "download/urlstream.h"

// Bytes read from the stream and written at a time: large blocks keep the
// number of calls per megabyte low, and one block is all the memory a
// download holds beside the stream's own buffer.
static const int blocksize = 256 * 1024;

// HTTP's answers to a range request: the range, and "the file has fewer
// bytes than you already have".
static const long partialcontent = 206;
static const long rangenotsatisfiable = 416;

int resume::fail(const NSTR& why)
{
    error = why;
    return fatal;
}

// FTP answers a range with the rest of the file or with a failure; it has
// no answer code that says "all of it".
static bool isftp(const char* url)
{
    return strncasecmp(url, "ftp://", 6) == 0 || strncasecmp(url, "ftps://", 7) == 0;
}

static NSTR number(uint64_t v)
{
    char b[24];
    snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(v));
    return b;
}

// One transfer from `have` on; moves `have` along with the bytes written.
int resume::transfer(const char* url, int fd, uint64_t& have, char* block)
{
    long status = 0;
    requests++;
    fcurl_data* s = url_fopenat(url, have, status);
    if (!s && status == rangenotsatisfiable && have > 0) {
        // The file is shorter than what is kept: those bytes are another file's.
        have = 0;
        return ftruncate(fd, 0) == 0 ? brokeoff : fail("cannot empty the partial download");
    }
    // The stream's own reason names the status and its phrase, a refused
    // connection, an unknown host or a TLS failure.
    if (!s && *urlreason()) return fail(urlreason());
    if (!s && status >= 400) return fail(NSTR("the server answers ") + number(status));
    if (!s) return fail(status ? NSTR("the server sends nothing (answer ") + number(status) + ")"
                               : NSTR("no answer from the server"));
    if (have > 0 && status != partialcontent && !isftp(url)) {
        have = 0;   // the range was ignored: the whole file comes again
        if (ftruncate(fd, 0) != 0) {
            url_fclose(s);
            return fail("cannot empty the partial download");
        }
    }
    kept = have;
    int r = ended;
    for (;;) {
        size_t n = url_fread(block, 1, blocksize, s);
        if (n == 0) break;
        if (n > expect - have) {
            have = 0;
            r = ftruncate(fd, 0) == 0 ? fail(NSTR("the server sends more than the ") + number(expect) + " bytes listed")
                                     : fail("cannot empty the partial download");
            break;
        }
        if (!writeat(fd, block, n, have)) {
            r = fail(NSTR("cannot write the download: ") + strerror(errno));
            break;
        }
        have += n;
        received += n;
        if (progress) progress(ctx, have, expect);
    }
    if (r == ended && (url_ferror(s) || have < expect)) r = brokeoff;
    url_fclose(s);
    return r;
}

bool resume::get(const char* url, const char* path)
{
    requests = 0;
    kept = received = 0;
    error = "";
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = NSTR("cannot create ") + path;
        return false;
    }
    struct stat st;
    uint64_t have = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (have > expect && ftruncate(fd, 0) == 0) have = 0;
    char* block = new char[blocksize];
    int r = ended;
    for (int t = 0; have < expect && t < tries; t++) {
        r = transfer(url, fd, have, block);
        if (r == fatal) break;
    }
    delete[] block;
    if (close(fd) != 0 && r != fatal) r = fail(NSTR("cannot write the download: ") + strerror(errno));
    if (r != fatal && have < expect)
        error = NSTR("the download broke off at ") + number(have) + " of " + number(expect) + " bytes";
    return r != fatal && have == expect;
}
