// Member-level access to a package archive. The library on this platform
// ignores zip64 extra fields, so sizes that a writer stored there are read
// here, and the library's reads are kept within each member's true size.
#include "package/ziparchive.h"
#include <minizip/unzip.h>
#include <cstring>
#include <vector>

static const uint64_t field32full = 0xFFFFFFFFu;

static read_file_func plainread = nullptr;

// When a member's compressed size is known only from its zip64 field, the
// library believes it is 4 GiB and reads its input buffer in full even at
// the end of the file, where a short read would fail the member. Such a
// read is padded with zeros; zipreader::open makes sure a member's data
// lies wholly inside the file, so padding is never handed out as data.
static uLong ZCALLBACK paddedread(voidpf opaque, voidpf stream, void* buf, uLong size)
{
    uLong got = plainread(opaque, stream, buf, size);
    if (got > 0 && got < size) {
        memset(static_cast<char*>(buf) + got, 0, size - got);
        got = size;
    }
    return got;
}

void* openarchive(const char* path)
{
    zlib_filefunc64_def io;
    fill_fopen64_filefunc(&io);
    plainread = io.zread_file;
    io.zread_file = paddedread;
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
