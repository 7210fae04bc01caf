// The hand-built blocks, chunks and store files.
#include "blockmake.h"
#include <zlib.h>
#include "testkit.h"

namespace testkit {

// A text is its bytes and one zero byte, so text("") is that single byte.
std::string text(const std::string& s) { return s + std::string(1, '\0'); }

std::string header(const std::string& sname, int count)
{
    // The 1 comes first, as the test reader's walk demands, then ten texts in all before the
    // count.
    std::string b = le32(1) + text(sname);
    for (int i = 0; i < 9; i++) b += text("");
    return b + le32(static_cast<unsigned>(count));
}

std::string filerec(const std::string& name, unsigned size, unsigned crc)
{
    return text(name) + le32(size) + le32(crc);
}

std::string mymod()
{
    return text("files/mymod.zip") + le32(1234) + text("mymod") + text("") + text("") + text("") + le32(10) +
           text("addons\\") + filerec("mymod.pbo", 1000, 0x0A0B0C0D) + text("") + text("");
}

std::string bigpackage(int files)
{
    std::string r = text("http://example.org/big.zip") + le32(99999) + text("Big") + text("https://example.org/big") +
                    text("") + text("") + le32(3) + text("addons\\");
    // A fixed-seed multiply-and-add step, so each run builds the same files with sizes and CRCs
    // that differ from file to file.
    uint32_t x = 12345;
    for (int i = 0; i < files; i++) {
        x = x * 1103515245u + 12345u;
        r += filerec("file" + std::to_string(i) + ".pbo", x % 100000, x);
    }
    return r + text("") + text("");
}

std::string compressblock(const std::string& block)
{
    // compress sets n to the bytes it wrote within the compressBound room, and the length field
    // holds the size before compression.
    uLongf n = compressBound(block.size());
    std::string out(n, '\0');
    compress(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(block.data()), block.size());
    out.resize(n);
    return le32(static_cast<unsigned>(block.size())) + out;
}

std::string packedblock(size_t n)
{
    // Each stored block costs 5 bytes (its type byte, LEN and NLEN) and holds
    // up to 65535 bytes; the rest is the length field, the zlib head (2) and
    // the Adler-32 at the end (4).
    const size_t most = 65535, fixed = 4 + 2 + 4;
    // Rounds up: n = 40 * 256 = 10240 gives (10230 + 65539) / 65540 = 1 block and data = 10240 -
    // 10 - 5 = 10225 bytes, which cut turns into 40 full chunks.
    size_t blocks = (n - fixed + most + 5 - 1) / (most + 5);
    if (blocks == 0) blocks = 1;
    size_t data = n - fixed - 5 * blocks;
    std::string plain(data, '\0');
    for (size_t i = 0; i < data; i++) plain[i] = static_cast<char>((i * 31 + i / 251) & 255);
    std::string z = "\x78\x01";
    for (size_t b = 0, at = 0; b < blocks; b++) {
        size_t len = b + 1 < blocks ? most : data - at;
        // The type byte is 0 for an inner stored block and 1 for the last one; NLEN is the ones'
        // complement of LEN.
        z += static_cast<char>(b + 1 < blocks ? 0 : 1) + le16(static_cast<unsigned>(len)) +
             le16(static_cast<unsigned>(~len & 0xFFFF)) + plain.substr(at, len);
        at += len;
    }
    uLong adler = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(plain.data()), plain.size());
    // The Adler-32 of the inflated bytes goes in big-endian.
    for (int k = 3; k >= 0; k--) z += static_cast<char>(adler >> (8 * k));
    return le32(static_cast<unsigned>(data)) + z;
}

std::string makechunk(unsigned index, const std::string& payload)
{
    std::string c = le16(index) + payload;
    return c + le32(static_cast<unsigned>(crc32(0, reinterpret_cast<const Bytef*>(c.data()), c.size())));
}

std::vector<std::string> cut(const std::string& comp)
{
    std::vector<std::string> chunks;
    // Payloads of 256 bytes each with indexes from 0; only the last may be shorter, and an empty
    // input gives no chunks.
    for (size_t pos = 0; pos < comp.size(); pos += 256)
        chunks.push_back(makechunk(static_cast<unsigned>(chunks.size()), comp.substr(pos, 256)));
    return chunks;
}

std::string storefile(uint64_t id, const std::vector<std::string>& chunks)
{
    std::string s = le32(static_cast<unsigned>(id)) + le32(static_cast<unsigned>(id >> 32)) +
                    le32(static_cast<unsigned>(chunks.size()));
    for (const auto& c : chunks) s += le32(static_cast<unsigned>(c.size())) + c;
    return s;
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}
