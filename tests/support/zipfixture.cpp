// Test archives written with the archive library's zip half. Crafted
// members are written raw, so their recorded size, CRC-32 and method can
// differ from the data; zip64-only sizes are patched into the central
// directory afterwards, as writers of large members leave them.
#include "zipfixture.h"
#include <minizip/zip.h>
#include <cstring>
#include <zlib.h>
#include "testkit.h"

namespace testkit {

uint32_t crcof(const std::string& data)
{
    // crc32 seeded with 0 gives the data's standard CRC-32. The size is narrowed to zlib's 32-bit
    // uInt.
    return static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string textdata(size_t n, unsigned seed)
{
    static const char* words[] = {"class", "texture", "model", "config", "addons", "vehicle",
                                  "=", "{", "}", ";", "1.25", "weapon", "\n"};
    std::string s;
    // The same seed always gives the same text.
    uint32_t x = seed * 2654435761u + 1;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        // The upper bits of the state pick one of the 13 words.
        s += words[(x >> 16) % 13];
        s += ' ';
    }
    // Words are joined with spaces, and the last one is cut so the text is exactly n bytes.
    s.resize(n);
    return s;
}

std::string noisedata(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    // For seed 0 the state starts at 1 and not at zero, which the shifts would keep at zero
    // forever.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Only the low byte of each state is kept.
        s[i] = static_cast<char>(x);
    }
    return s;
}

static std::string rawdeflate(const std::string& data)
{
    z_stream z;
    memset(&z, 0, sizeof z);
    // Negative window bits give raw deflate with no zlib header or trailer, the form a zip member
    // holds.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound sizes the output so that a single Z_FINISH call completes.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

static std::string le64(uint64_t v)
{
    return le32(static_cast<unsigned>(v)) + le32(static_cast<unsigned>(v >> 32));
}

static bool writerow(zipFile zf, const ziprow& r, uint64_t& csize)
{
    zip_fileinfo zi;
    memset(&zi, 0, sizeof zi);
    zi.tmz_date.tm_year = 2024;
    zi.tmz_date.tm_mday = 1;
    bool crafted = r.opts & (badcrc | claimsize | rawmethod | zip64 | zip64size | halfdata);
    int method = (r.opts & stored) ? 0 : Z_DEFLATED;
    // With halfdata, 10 bytes of data keep 5, while the size and CRC-32 recorded are those of all
    // 10.
    std::string bytes = (r.opts & halfdata) ? r.data.substr(0, r.data.size() / 2) : r.data;
    if (r.opts & rawmethod) method = 0;   // the recorded method is patched in
    else if (crafted && method == Z_DEFLATED) bytes = rawdeflate(bytes);
    uint64_t size = (r.opts & claimsize) ? r.size : r.data.size();
    // XOR with a fixed non-zero mask always makes the recorded CRC-32 differ from the real one.
    uint32_t crc = crcof(r.data) ^ ((r.opts & badcrc) ? 0x5A5A5A5Au : 0);
    // A stored member's claim covers its compressed size as well.
    csize = (method == 0 && (r.opts & claimsize)) ? size : bytes.size();
    std::string extra;
    // zip64 extra field: id 1 and length 16, holding the uncompressed size and then the compressed
    // size; zip64size carries only the first 8 bytes.
    if (r.opts & zip64) extra = le16(1) + le16(16) + le64(size) + le64(csize);
    else if (r.opts & zip64size) extra = le16(1) + le16(8) + le64(size);
    const char* password = (r.opts & encrypt) ? "secret" : nullptr;
    unsigned long flags = (r.opts & encryptflag) ? 1 : 0;
    // This local variable hides the enum constant, so the constant is named through the namespace.
    int zip64 = (r.opts & (testkit::zip64 | zip64size)) ? 1 : 0;
    if (zipOpenNewFileInZip4_64(zf, r.name.c_str(), &zi, nullptr, 0,
                                extra.empty() ? nullptr : extra.data(),
                                static_cast<uInt>(extra.size()), nullptr, method,
                                Z_DEFAULT_COMPRESSION, crafted ? 1 : 0, -MAX_WBITS, 8,
                                Z_DEFAULT_STRATEGY, password, crcof(r.data), 0, flags, zip64)
        != ZIP_OK)
        return false;
    // Empty data skips the write, which covers folder entries and empty members.
    if (!bytes.empty()
        && zipWriteInFileInZip(zf, bytes.data(), static_cast<unsigned>(bytes.size())) != ZIP_OK)
        return false;
    // A raw close records the given size and CRC-32 instead of the ones the library would compute.
    if (crafted) return zipCloseFileInZipRaw64(zf, size, crc) == ZIP_OK;
    return zipCloseFileInZip(zf) == ZIP_OK;
}

void putle(std::string& z, size_t at, uint64_t v, int n)
{
    // putle(z, 0, 0x0102, 2) sets z[0] = 0x02 and z[1] = 0x01. The bytes must already exist.
    for (int i = 0; i < n; i++) z[at + i] = static_cast<char>(v >> (8 * i));
}

std::vector<size_t> centralrecords(const std::string& zip)
{
    std::vector<size_t> at;
    // The last end record is taken, since it sits at the archive's end, ahead of only the comment.
    size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos || end + 22 > zip.size()) return at;
    // In the end record, +16 holds the offset of the first central record and +10 the number of
    // records.
    size_t next = getle32(zip, end + 16);
    // The walk stops early when a record would run past the end of the file.
    for (unsigned i = getle16(zip, end + 10); i > 0 && next + 46 <= zip.size(); i--) {
        at.push_back(next);
        // Each central record has 46 fixed bytes, followed by the name, extra and comment, whose
        // lengths sit at +28, +30 and +32.
        next += 46 + getle16(zip, next + 28) + getle16(zip, next + 30) + getle16(zip, next + 32);
    }
    return at;
}

// The zip half records only methods it can write, and keeps sizes below
// 4 GiB in their 32-bit fields. Rows that ask otherwise are patched here:
// the method in both headers; for zip64 rows the 32-bit fields are filled
// with ones and the local zip64 field gets the sizes, as writers of large
// members leave them.
static bool patchheaders(const std::string& path, const std::vector<ziprow>& rows,
                         const std::vector<uint64_t>& csizes)
{
    std::string z = readfile(path);
    size_t end = z.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos) return false;
    size_t at = getle32(z, end + 16);
    for (size_t i = 0; i < rows.size(); i++) {
        const ziprow& r = rows[i];
        if (at + 46 > z.size()) return false;
        // +42 of a central record holds the offset of its local header.
        size_t local = getle32(z, at + 42);
        if (r.opts & rawmethod) {
            // The method sits at +10 in the central record and at +8 in the local header.
            putle(z, at + 10, r.method, 2);
            putle(z, local + 8, r.method, 2);
        }
        if (r.opts & (zip64 | zip64size)) {
            // The 32-bit sizes are filled with ones: uncompressed at central +24 and local +22,
            // compressed at +20 and +18, the latter only for zip64.
            putle(z, at + 24, 0xFFFFFFFFu, 4);
            putle(z, local + 22, 0xFFFFFFFFu, 4);
            if (r.opts & zip64) {
                putle(z, at + 20, 0xFFFFFFFFu, 4);
                putle(z, local + 18, 0xFFFFFFFFu, 4);
            }
            // The local extra follows 30 fixed bytes and the name. The patch requires it to begin
            // with a 16-byte zip64 field, or the whole write fails.
            size_t x = local + 30 + getle16(z, local + 26);
            if (getle16(z, x) != 1 || getle16(z, x + 2) != 16) return false;
            // The recorded uncompressed size, then the compressed size that writerow reported.
            putle(z, x + 4, (r.opts & claimsize) ? r.size : r.data.size(), 8);
            putle(z, x + 12, csizes[i], 8);
        }
        at += 46 + getle16(z, at + 28) + getle16(z, at + 30) + getle16(z, at + 32);
    }
    // The whole archive is read, patched in memory, and written back over the file.
    return writefile(path, z);
}

bool writezip(const std::string& path, const std::vector<ziprow>& rows, const char* comment)
{
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zf) return false;
    bool ok = true;
    std::vector<uint64_t> csizes(rows.size());
    // Writing stops at the first row that fails.
    for (size_t i = 0; i < rows.size() && ok; i++) ok = writerow(zf, rows[i], csizes[i]);
    // zipClose runs even after a failure, so the file is finished; comment becomes the archive
    // comment.
    if (zipClose(zf, comment) != ZIP_OK) ok = false;
    // Patching comes after close, because the central directory exists only then.
    return ok && patchheaders(path, rows, csizes);
}

}
