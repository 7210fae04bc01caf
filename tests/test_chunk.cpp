// Chunks: cutting a block into chunks and joining it again, the limit of
// 65 535 chunks, and the one check of an intact chunk.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <zlib.h>
#include "base/nstream.h"
#include "infoblock/chunk.h"
#include "blockmake.h"
#include "testkit.h"

using namespace testkit;

// Byte i is (i * 31 + salt) mod 256, so every block is known in advance, and because 31 is odd the
// bytes repeat only every 256; pattern(3, 1) gives 1, 32, 63.
static std::string pattern(size_t n, unsigned salt = 0)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 31 + salt) & 255);
    return s;
}

// Copies the whole chunk, index and CRC included, so the tests can cut it apart with plain string
// offsets.
static std::string bytesof(const chunkpart& c)
{
    return std::string(reinterpret_cast<const char*>(c.data), c.size);
}

// zlib's crc32 seeded with 0 over the whole string, the value a chunk must carry in its last four
// bytes.
static unsigned crcof(const std::string& s)
{
    return static_cast<unsigned>(crc32(0, bytes(s), static_cast<uInt>(s.size())));
}

TEST(chunk, cutblock_gives_sizes_indices_and_total)
{
    struct row {
        size_t len;
        std::vector<int> sizes;
    };
    // A chunk is a 2-byte little-endian index, at most 256 payload bytes and a 4-byte CRC, so 600
    // bytes give 262, 262 and 600 - 512 + 6 = 94, and an empty block gives no chunks at all.
    const row rows[] = {
        {600, {262, 262, 94}},
        {256, {262}},
        {257, {262, 7}},
        {1, {7}},
        {0, {}},
        {512, {262, 262}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.len);
        std::string block = pattern(r.len);
        chunklist chunks;
        int total = cutblock(bytes(block), static_cast<uint32_t>(block.size()), chunks);
        ASSERT_EQ(chunks.count(), static_cast<int>(r.sizes.size()));
        int sum = 0;
        std::string joined;
        for (int i = 0; i < chunks.count(); i++) {
            std::string c = bytesof(*chunks[i]);
            EXPECT_EQ(static_cast<int>(c.size()), r.sizes[i]);
            EXPECT_EQ(getle16(c, 0), static_cast<unsigned>(i));
            // The CRC covers everything before it, index and payload both.
            EXPECT_EQ(getle32(c, c.size() - 4), crcof(c.substr(0, c.size() - 4)));
            joined += c.substr(2, c.size() - 6);
            sum += chunks[i]->size;
        }
        // The returned total is the sum of the chunk sizes, not the block length: 600 bytes give
        // 618.
        EXPECT_EQ(total, sum);
        EXPECT_EQ(joined, block);
        nmemfile again(16);
        joinchunks(chunks, again);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(again.getbuf()), again.getsize()), block);
    }
}

TEST(chunk, the_crc_covers_the_index)
{
    std::string same = pattern(256, 7);
    std::string block = same + same;
    chunklist chunks;
    cutblock(bytes(block), 512, chunks);
    ASSERT_EQ(chunks.count(), 2);
    std::string a = bytesof(*chunks[0]), b = bytesof(*chunks[1]);
    EXPECT_EQ(a.substr(2, 256), b.substr(2, 256));
    // Offset 258 = 2 + 256 is where the CRC starts in a full chunk; the payloads are equal, so the
    // CRCs differ only because the index is part of them.
    EXPECT_NE(getle32(a, 258), getle32(b, 258));
}

// The chunk count goes out in 16 bits, where 65 536 would read as 0.
TEST(chunk, cutblock_stops_at_65535_chunks)
{
    // 65 535 full chunks plus one byte would need a 65 536th chunk.
    std::string block = pattern(size_t(65535) * 256 + 1);
    chunklist chunks;
    EXPECT_EQ(cutblock(bytes(block), static_cast<uint32_t>(block.size()), chunks), -1);
    EXPECT_EQ(chunks.count(), 0);

    int total = cutblock(bytes(block), static_cast<uint32_t>(block.size() - 1), chunks);
    ASSERT_EQ(chunks.count(), 65535);
    // Exactly 65 535 full chunks of 262 bytes, the last with index 65 534.
    EXPECT_EQ(total, 65535 * 262);
    EXPECT_EQ(getle16(bytesof(*chunks[65534]), 0), 65534u);
}

TEST(chunk, only_intact_chunks_pass_the_check)
{
    std::string full = makechunk(0, std::string(256, 'a'));
    std::string last = makechunk(1, "xyz");
    std::string badcrc = full;
    // Flips one payload bit without updating the CRC.
    badcrc[10] ^= 1;
    // Only the chunk at index total - 1 may hold fewer than 256 bytes; an empty payload fails even
    // as the last chunk, and 257 payload bytes are too many.
    struct row {
        const char* what;
        std::string bytes;
        int total;
        bool ok;
        int index;
    } rows[] = {
        {"full first", full, 2, true, 0},
        {"short last", last, 2, true, 1},
        {"short but not last", makechunk(0, "xyz"), 2, false, 0},
        {"index beyond total", last, 1, false, 1},
        {"damaged byte", badcrc, 2, false, 0},
        {"six bytes", makechunk(0, ""), 1, false, 0},
        {"263 bytes", makechunk(0, std::string(257, 'b')), 1, false, 0},
        {"one byte", "x", 1, false, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Left unset on purpose: the last column checks that chunkintact writes the index in every
        // case, failures included, and writes -1 when the bytes are too short to hold one.
        int index;
        EXPECT_EQ(chunkintact(bytes(r.bytes), static_cast<int>(r.bytes.size()), r.total, index), r.ok);
        EXPECT_EQ(index, r.index);
    }
}
