// Member-level access to a package archive. The library on this platform
// ignores zip64 extra fields, so sizes that a writer stored there are read
// here, and the library's reads are kept within each member's true size;
// a damaged directory and members that share bytes are told apart here too.
#include "package/ziparchive.h"
#include <minizip/unzip.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

static const uint64_t field32full = 0xFFFFFFFFu;

// The library reads each record a few bytes at a time and seeks before
// every record; through stdio every seek is a system call that drops the
// buffer, which for many small members costs more than the inflating. Its
// reads go through a few windows of the file here instead: the walk goes
// back and forth between the central directory and the members, and each
// keeps a window of its own.
struct archivefile {
    // 16 KiB: a record or a local header is far smaller, and the library
    // reads member data in pieces of this size, which then pass by.
    static const uint64_t windowsize = 16 * 1024;
    static const int windows = 4;
    struct window {
        uint64_t at = 0;     // file offset of bytes[0]
        uint64_t have = 0;   // bytes of the file held
        uint64_t used = 0;   // when last read from, for reuse of the oldest
        unsigned char bytes[windowsize];
    };

    int fd = -1;
    uint64_t size = 0;     // file size when opened
    uint64_t pos = 0;      // where the library reads next
    uint64_t reads = 0;    // reads so far, the clock of window::used
    bool failed = false;   // a read failed
    window w[windows];
};

static voidpf ZCALLBACK fileopen(voidpf, const void* path, int mode)
{
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
    int fd = open(static_cast<const char*>(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return nullptr;
    }
    archivefile* f = new archivefile;
    f->fd = fd;
    f->size = static_cast<uint64_t>(st.st_size);
    return f;
}

// The window that holds the byte at pos, or null.
static archivefile::window* windowat(archivefile* f)
{
    for (archivefile::window& w : f->w)
        if (f->pos >= w.at && f->pos < w.at + w.have) return &w;
    return nullptr;
}

// Fills the window read from longest ago with the bytes from pos on.
static archivefile::window* windowfill(archivefile* f)
{
    archivefile::window* w = &f->w[0];
    for (archivefile::window& o : f->w)
        if (o.used < w->used) w = &o;
    w->at = f->pos;
    w->have = 0;
    ssize_t n = pread(f->fd, w->bytes, sizeof w->bytes, static_cast<off_t>(f->pos));
    if (n < 0) f->failed = true;
    if (n <= 0) return nullptr;
    w->have = static_cast<uint64_t>(n);
    return w;
}

// Bytes read into buf, fewer only at the end of the file or on an error.
static uLong windowread(archivefile* f, unsigned char* buf, uLong size)
{
    uLong done = 0;
    f->reads++;
    // Past the end nothing can be read, and asking the system each time
    // would cost a call per byte: the library reads a damaged record's
    // extra field a few bytes at a time, up to 64 KiB of it.
    while (done < size && f->pos < f->size) {
        archivefile::window* w = windowat(f);
        if (!w && size - done >= archivefile::windowsize) {
            // A piece this large gains nothing from a window, and would
            // push out one that the walk comes back to.
            ssize_t n = pread(f->fd, buf + done, size - done, static_cast<off_t>(f->pos));
            if (n < 0) f->failed = true;
            if (n <= 0) break;
            done += static_cast<uLong>(n);
            f->pos += static_cast<uint64_t>(n);
            continue;
        }
        if (!w) w = windowfill(f);
        if (!w) break;
        w->used = f->reads;
        uint64_t n = std::min<uint64_t>(size - done, w->at + w->have - f->pos);
        memcpy(buf + done, w->bytes + (f->pos - w->at), n);
        done += n;
        f->pos += n;
    }
    return done;
}

// When a member's compressed size is known only from its zip64 field, the
// library believes it is 4 GiB and reads its input buffer in full even at
// the end of the file, where a short read would fail the member. Such a
// read is padded with zeros; zipreader::open makes sure a member's data
// lies wholly inside the file, so padding is never handed out as data.
static uLong ZCALLBACK fileread(voidpf, voidpf stream, void* buf, uLong size)
{
    uLong got = windowread(static_cast<archivefile*>(stream), static_cast<unsigned char*>(buf), size);
    if (got > 0 && got < size) {
        memset(static_cast<char*>(buf) + got, 0, size - got);
        got = size;
    }
    return got;
}

static uLong ZCALLBACK filewrite(voidpf, voidpf, const void*, uLong)
{
    return 0;
}

static ZPOS64_T ZCALLBACK filetell(voidpf, voidpf stream)
{
    return static_cast<archivefile*>(stream)->pos;
}

static long ZCALLBACK fileseek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    archivefile* f = static_cast<archivefile*>(stream);
    uint64_t to = offset;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) to += f->pos;
    else if (origin == ZLIB_FILEFUNC_SEEK_END) to += f->size;
    // Positions are file offsets, which are signed.
    if (to > static_cast<uint64_t>(INT64_MAX)) return -1;
    f->pos = to;
    return 0;
}

static int ZCALLBACK fileclose(voidpf, voidpf stream)
{
    archivefile* f = static_cast<archivefile*>(stream);
    int r = close(f->fd);
    delete f;
    return r;
}

static int ZCALLBACK fileerror(voidpf, voidpf stream)
{
    return static_cast<archivefile*>(stream)->failed ? 1 : 0;
}

void* openarchive(const char* path)
{
    zlib_filefunc64_def io;
    io.zopen64_file = fileopen;
    io.zread_file = fileread;
    io.zwrite_file = filewrite;
    io.ztell64_file = filetell;
    io.zseek64_file = fileseek;
    io.zclose_file = fileclose;
    io.zerror_file = fileerror;
    io.opaque = nullptr;
    return unzOpen2_64(path, &io);
}

static uint64_t getle(const unsigned char* p, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

// The zip64 extra field (id 1) holds, in this order, the uncompressed and
// the compressed size, each only when its 32-bit field is full.
static void takezip64(const unsigned char* x, unsigned len, bool wantsize, bool wantcsize,
                      zipentry& e)
{
    unsigned at = 0;
    while (at + 4 <= len) {
        unsigned id = static_cast<unsigned>(getle(x + at, 2));
        unsigned n = static_cast<unsigned>(getle(x + at + 2, 2));
        const unsigned char* d = x + at + 4;
        at += 4;
        if (n > len - at) return;
        at += n;
        if (id != 1) continue;
        unsigned pos = 0;
        if (wantsize && pos + 8 <= n) { e.size = getle(d + pos, 8); pos += 8; }
        if (wantcsize && pos + 8 <= n) e.csize = getle(d + pos, 8);
        return;
    }
}

bool readentry(void* archive, zipentry& e)
{
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return false;
    bool wantsize = info.uncompressed_size == field32full;
    bool wantcsize = info.compressed_size == field32full;
    std::vector<unsigned char> extra;
    if (wantsize || wantcsize) extra.resize(info.size_file_extra + 1);
    int n = static_cast<int>(info.size_filename);
    NSTR name;
    char* buf = name.lockbuf(n);
    if (unzGetCurrentFileInfo64(archive, &info, buf, n + 1, extra.empty() ? nullptr : extra.data(),
                                static_cast<uLong>(extra.size()), nullptr, 0) != UNZ_OK) {
        name.releasebuf(0);
        return false;
    }
    name.releasebuf(-1);
    e.name = name;
    e.size = info.uncompressed_size;
    e.csize = info.compressed_size;
    e.crc = static_cast<uint32_t>(info.crc);
    if (!extra.empty())
        takezip64(extra.data(), info.size_file_extra, wantsize, wantcsize, e);
    e.stored = info.compression_method == 0;
    e.decodable = (e.stored || info.compression_method == Z_DEFLATED)
                  && !(info.flag & 1);
    return true;
}

// An end record with this count has no count to give: the library then
// walks the records until one fails to read, and that is the list's end
// once at least this many members were read.
static const uint64_t countunknown = 0xFFFF;

zipwalk::zipwalk(void* archive) : archive(archive)
{
    unz_global_info64 gi;
    if (unzGetGlobalInfo64(archive, &gi) == UNZ_OK) claimed = gi.number_entry;
}

bool zipwalk::first()
{
    damaged = false;
    walked = 0;
    if (unzGoToFirstFile(archive) != UNZ_OK) return false;
    walked = 1;
    return true;
}

bool zipwalk::next()
{
    int r = unzGoToNextFile(archive);
    if (r == UNZ_OK) {
        walked++;
        return true;
    }
    // The library stops by itself at the count the end record gives; a
    // record that fails to read before it means damage.
    damaged = r != UNZ_END_OF_LIST_OF_FILE && !(claimed == countunknown && walked >= countunknown);
    return false;
}

// A local header is 30 bytes, then the name and the extra field.
static const uint64_t localheadersize = 30;

// The bytes of the current member, from its local header to the end of
// its compressed data (a data descriptor after it is not counted); false
// when the library refuses the member's header.
static bool memberspan(void* archive, uint64_t csize, uint64_t& start, uint64_t& end)
{
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return false;
    if (unzOpenCurrentFile(archive) != UNZ_OK) return false;
    // The library has made sure that the local name is as long as the
    // central one; the local extra field's length is its own.
    uint64_t data = unzGetCurrentFileZStreamPos64(archive);
    int extra = unzGetLocalExtrafield(archive, nullptr, 0);
    unzCloseCurrentFile(archive);
    uint64_t header = localheadersize + info.size_filename + static_cast<uint64_t>(extra);
    if (extra < 0 || data < header || csize > UINT64_MAX - data) return false;
    start = data - header;
    end = data + csize;
    return true;
}

bool membersapart(void* archive, uint64_t archivesize)
{
    std::vector<std::pair<uint64_t, uint64_t> > spans;
    zipwalk walk(archive);
    zipentry e;
    for (bool more = walk.first(); more; more = walk.next()) {
        if (!readentry(archive, e)) return false;
        uint64_t start = 0, end = 0;
        if (!memberspan(archive, e.csize, start, end)) continue;
        if (end > archivesize) return false;
        spans.push_back({start, end});
    }
    if (walk.damaged) return false;
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); i++)
        if (spans[i].first < spans[i - 1].second) return false;
    return true;
}

zipreader::zipreader(void* archive, const zipentry& e, uint64_t archivesize)
    : archive(archive), left(e.size), csize(e.csize), archivesize(archivesize)
{
    // Stored data ends with its compressed bytes, whatever the size claims.
    if (e.stored && csize < left) left = csize;
}

zipreader::~zipreader()
{
    if (isopen) unzCloseCurrentFile(archive);
}

bool zipreader::open()
{
    if (unzOpenCurrentFile(archive) != UNZ_OK) return false;
    isopen = true;
    uint64_t start = unzGetCurrentFileZStreamPos64(archive);
    return start <= archivesize && csize <= archivesize - start;
}

int zipreader::read(void* buf, unsigned n)
{
    if (left == 0) return 0;
    if (n > left) n = static_cast<unsigned>(left);
    int got = unzReadCurrentFile(archive, buf, n);
    if (got > 0) left -= static_cast<unsigned>(got);
    return got;
}

int zipreader::close()
{
    isopen = false;
    return unzCloseCurrentFile(archive);
}
