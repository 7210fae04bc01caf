// Block labels and the store file: layout, round trip, refusal of damaged
// stores with their reasons (a store no client could use among them), the
// replace-by-rename write, and the server's load and store of its block.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>
#include "infoblock/packed.h"
#include "infoblock/store.h"
#include "server/block.h"
#include "server/globals.h"
#include "server/srv.h"
#include "blockmake.h"
#include "testkit.h"

using testkit::getle32;
using testkit::le32;
using testkit::packedblock;

// Byte i is (i*31 + salt) mod 256; with salt 0 the bytes run 0, 31, 62 and so on.
static std::string pattern(size_t n, unsigned salt = 0)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 31 + salt) & 255);
    return s;
}

static const unsigned char* u(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

static std::string bytesof(const chunkpart& c)
{
    return std::string(reinterpret_cast<const char*>(c.data), c.size);
}

// Lower-case hex with no leading zeros; 0 gives the single digit 0.
TEST(blocklabel, is_hex_without_leading_zeros)
{
    EXPECT_STREQ(blocklabel(0x100000002ull), "100000002");
    EXPECT_STREQ(blocklabel(0), "0");
    EXPECT_STREQ(blocklabel(0xffffffffffffffffull), "ffffffffffffffff");
    EXPECT_STREQ(blocklabel(0xABCDEFull), "abcdef");
}

// A store file's bytes for the compressed block `block`, cut into chunks.
static std::string storebytes(uint64_t id, const std::string& block)
{
    std::string s = le32(static_cast<unsigned>(id)) + le32(static_cast<unsigned>(id >> 32));
    chunklist chunks;
    cutblock(u(block), static_cast<uint32_t>(block.size()), chunks);
    s += le32(static_cast<unsigned>(chunks.count()));
    for (int i = 0; i < chunks.count(); i++) s += le32(chunks[i]->size) + bytesof(*chunks[i]);
    return s;
}

class store : public testing::Test {
protected:
    testkit::tmpdir dir;
    std::string path = dir.file("addoninfoblock.udp");
};

TEST_F(store, writes_the_layout_and_rewrites_it_byte_identical)
{
    std::string block = packedblock(600);
    chunklist chunks;
    cutblock(u(block), 600, chunks);
    uint64_t id = 0x0102030405060708ull;
    ASSERT_TRUE(writestore(path.c_str(), id, chunks));
    std::string file = testkit::readfile(path);
    ASSERT_EQ(file.size(), 642u);
    EXPECT_EQ(file, storebytes(id, block));
    EXPECT_EQ(static_cast<unsigned char>(file[0]), 0x08);   // low half first
    EXPECT_EQ(getle32(file, 4), 0x01020304u);
    // Offset 8 holds the count and offset 12 the first chunk's size. 262 is 256 payload bytes plus
    // 6 more, and the last chunk's 94 is 88 plus 6.
    EXPECT_EQ(getle32(file, 8), 3u);
    EXPECT_EQ(getle32(file, 12), 262u);
    // The write goes through path.tmp, which must be gone afterwards.
    EXPECT_FALSE(testkit::exists(path + ".tmp"));

    uint64_t got = 0;
    chunklist loaded;
    ASSERT_EQ(readstore(path.c_str(), got, loaded), storeloaded);
    EXPECT_EQ(got, id);
    ASSERT_EQ(loaded.count(), 3);
    for (int i = 0; i < 3; i++) EXPECT_EQ(bytesof(*loaded[i]), bytesof(*chunks[i]));

    // Writing the loaded chunks again gives the same bytes, so reading keeps every chunk
    // unchanged.
    std::string again = dir.file("again.udp");
    ASSERT_TRUE(writestore(again.c_str(), got, loaded));
    EXPECT_EQ(testkit::readfile(again), file);
}

TEST_F(store, a_missing_file_leaves_the_id_alone)
{
    uint64_t id = 9;
    chunklist chunks;
    // A missing file is its own result, not damage, and the id is left as it was.
    EXPECT_EQ(readstore(path.c_str(), id, chunks), storemissing);
    EXPECT_EQ(id, 9u);
}

TEST_F(store, damaged_files_are_refused)
{
    const std::string block = packedblock(600);                   // inflates to 585 bytes
    const std::string good = storebytes(0x1234, block);           // chunks at 12, 278, 544; 642 bytes
    // patch32 overwrites one 32-bit little-endian field and flip toggles the lowest bit of one
    // byte; both work on copies of good.
    auto patch32 = [&](size_t at, unsigned v) { std::string s = good; s.replace(at, 4, le32(v)); return s; };
    auto flip = [&](size_t at) { std::string s = good; s[at] = static_cast<char>(s[at] ^ 1); return s; };
    // The first two chunks swapped: each keeps a CRC that is right for its own index.
    std::string swapped = good.substr(0, 12) + good.substr(278, 266) + good.substr(12, 266) + good.substr(544);
    // A chunk that is not the last must be full: a client refuses a short one.
    std::string shortfirst = le32(9) + le32(0) + le32(2);
    for (unsigned i = 0; i < 2; i++) {
        std::string c = testkit::makechunk(i, "abc");
        shortfirst += le32(static_cast<unsigned>(c.size())) + c;
    }
    // Intact chunks whose payloads do not inflate to the length field.
    auto lengthfield = [&](unsigned v) { return storebytes(0x1234, le32(v) + block.substr(4)); };
    struct row {
        const char* what;
        std::string bytes;
        const char* why;   // part of the reason
    };
    // Cutting at 100 leaves 100 - 16 = 84 of chunk 0's 262 bytes. A count of 4 makes chunk 2, with
    // only 88 payload bytes, a chunk before the last, which must be full. A count of 2 leaves
    // chunk 2's 4 + 94 = 98 bytes trailing. Byte 16 is the first byte after chunk 0's size field,
    // and flipping it reads as index 1.
    const row rows[] = {
        {"empty file", "", "shorter than the 12 bytes"},
        {"header cut short", good.substr(0, 11), "shorter than the 12 bytes"},
        {"ends inside a size field", good.substr(0, 14), "truncated: chunk 0 of 3 is missing"},
        {"ends inside a chunk", good.substr(0, 100), "truncated: chunk 0 of 3 needs 262 bytes, 84 are left"},
        {"last byte missing", good.substr(0, good.size() - 1), "chunk 2 of 3 needs 94 bytes, 93 are left"},
        {"negative count", patch32(8, 0xFFFFFFFFu), "chunk count -1 is impossible"},
        {"count larger than the file holds", patch32(8, 4), "chunk 2 is damaged"},
        {"huge count", patch32(8, 0x7FFFFFFFu), "is impossible"},
        {"count of 65 536", patch32(8, 65536), "the chunk count 65536 is impossible"},
        {"count smaller than the chunks", patch32(8, 2), "98 bytes follow the last chunk"},
        {"trailing byte", good + "x", "1 bytes follow the last chunk"},
        {"chunk size below 7", patch32(12, 6), "chunk 0 has the impossible size 6"},
        {"chunk size above 262", patch32(12, 263), "impossible size 263"},
        {"negative chunk size", patch32(12, 0x80000000u), "impossible size 2147483648"},
        {"last chunk size past the end", patch32(544, 95), "chunk 2 of 3 needs 95 bytes, 94 are left"},
        {"index out of order", swapped, "chunk 0 is damaged (index 1,"},
        {"index byte changed", flip(16), "chunk 0 is damaged (index 1,"},
        {"payload byte changed", flip(300), "chunk 1 is damaged"},
        {"crc byte changed", flip(641), "chunk 2 is damaged"},
        {"short chunk before the last", shortfirst, "chunk 0 is damaged"},
        {"no chunks", le32(5) + le32(0) + le32(0), "it holds no chunks, so no block"},
        {"payloads not a zlib stream", storebytes(0x1234, le32(585) + pattern(596)),
         "the zlib stream of the block is damaged"},
        {"inflates short of its length", lengthfield(586), "the block inflates to 585 bytes, its length field says 586"},
        {"inflates past its length", lengthfield(584), "the block inflates beyond its length field of 584 bytes"},
        {"length beyond what a client takes", lengthfield(unpacklimit + 1), "beyond 64 MiB"},
        {"stream cut short", storebytes(0x1234, block.substr(0, 599)), "the zlib stream of the block is cut short"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        testkit::writefile(path, r.bytes);
        uint64_t id = 77;
        chunklist chunks;
        NSTR why;
        // Every refusal leaves the id at 77 and the chunk list empty, and the reason contains the
        // row's text.
        EXPECT_EQ(readstore(path.c_str(), id, chunks, &why), storedamaged);
        EXPECT_NE(std::string(why).find(r.why), std::string::npos) << why;
        EXPECT_EQ(id, 77u);
        EXPECT_EQ(chunks.count(), 0);
    }
    // The unpatched file still loads, so each refusal comes from the changed bytes.
    testkit::writefile(path, good);
    uint64_t id = 0;
    chunklist chunks;
    EXPECT_EQ(readstore(path.c_str(), id, chunks), storeloaded);
}

// The query answer announces the chunk count in 16 bits, so 65 535 chunks is
// the largest block a client can be told of.
TEST_F(store, the_largest_store_holds_65535_chunks)
{
    struct row {
        const char* what;
        size_t packed;   // bytes of the compressed block
        bool loads;
    } rows[] = {
        {"65 535 full chunks", size_t(65535) * 256, true},
        {"one byte more, so 65 536 chunks", size_t(65535) * 256 + 1, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> cut = testkit::cut(packedblock(r.packed));
        testkit::writefile(path, testkit::storefile(7, cut));
        uint64_t id = 0;
        chunklist chunks;
        NSTR why;
        // The 65 535-chunk store loads whole; the larger one is refused and loads nothing.
        EXPECT_EQ(readstore(path.c_str(), id, chunks, &why), r.loads ? storeloaded : storedamaged);
        EXPECT_EQ(chunks.count(), r.loads ? 65535 : 0);
        // Chunks that many are more bytes than a store of 65 535 can hold.
        if (!r.loads) {
            EXPECT_STREQ(why, "cannot be read whole, or is larger than any store can be");
        }
    }
}

TEST_F(store, a_failed_write_leaves_the_old_store_and_no_temporary)
{
    std::string old = storebytes(1, pattern(300));
    std::string sub = dir.file("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::string target = sub + "/addoninfoblock.udp";
    // A folder in the store's place cannot be replaced by a file.
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    testkit::writefile(target + "/keep", old);
    chunklist chunks;
    std::string block = pattern(600);
    cutblock(u(block), 600, chunks);
    // writestore reports failure, leaves no temporary file, and does not change the file inside
    // the folder.
    EXPECT_FALSE(writestore(target.c_str(), 2, chunks));
    EXPECT_FALSE(testkit::exists(target + ".tmp"));
    EXPECT_EQ(testkit::readfile(target + "/keep"), old);

    // A missing parent folder also makes the write fail.
    std::string nowhere = dir.file("missing/addoninfoblock.udp");
    EXPECT_FALSE(writestore(nowhere.c_str(), 2, chunks));
}

TEST_F(store, replaces_the_old_store_and_never_the_object_of_a_link)
{
    std::string victim = dir.file("victim");
    testkit::writefile(victim, "untouched");
    // path.tmp starts as a link to victim. The write must replace the link rather than write into
    // victim, then take the old store's place.
    ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
    testkit::writefile(path, storebytes(1, pattern(40)));
    chunklist chunks;
    std::string block = pattern(300);
    cutblock(u(block), 300, chunks);
    ASSERT_TRUE(writestore(path.c_str(), 2, chunks));
    EXPECT_EQ(testkit::readfile(victim), "untouched");
    EXPECT_EQ(testkit::readfile(path), storebytes(2, block));
    EXPECT_FALSE(testkit::exists(path + ".tmp"));
}

// The service-side operations work on srv and the working directory.
class serverblock : public testing::Test {
protected:
    testkit::tmpdir dir;
    char old[4096] = {};
    void SetUp() override
    {
        // storeblock and loadchunk use the relative name addoninfoblock.udp, so each test runs in
        // its own folder and returns to the old one afterwards.
        ASSERT_NE(getcwd(old, sizeof old), nullptr);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        clear();
    }
    void TearDown() override
    {
        clear();
        if (chdir(old) != 0) ADD_FAILURE() << "cannot return to " << old;
    }
    // Resets the srv fields and the seed that storeblock and loadchunk share, so no test sees
    // another test's block.
    static void clear()
    {
        srv.chunks.count(0);
        srv.blockid = 0;
        seed = 0;
    }
};

TEST_F(serverblock, storeblock_labels_prints_writes_and_loads_back)
{
    std::string block = packedblock(600);
    seed = 0xDEADBEEF12345678ull;
    testing::internal::CaptureStdout();
    // The id takes its high 32 bits from seed, and seed then becomes the new id. The printed total
    // of 618 is 600 bytes plus 6 for each of the 3 chunks.
    EXPECT_TRUE(storeblock(u(block), 600));
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(srv.blockid >> 32, 0xDEADBEEFull);
    EXPECT_EQ(seed, srv.blockid);
    EXPECT_EQ(srv.chunks.count(), 3);
    std::string label = static_cast<const char*>(blocklabel(srv.blockid));
    EXPECT_EQ(out, "    chunk labeled " + label + " and split into 3 packages\n    total size of 618 bytes\n");
    // The file holds exactly the id and chunks now in srv.
    EXPECT_EQ(testkit::readfile("addoninfoblock.udp"), storebytes(srv.blockid, block));

    uint64_t id = srv.blockid;
    clear();
    // After clearing, loadchunk restores the same id and chunk count from the file.
    EXPECT_TRUE(loadchunk());
    EXPECT_EQ(srv.blockid, id);
    EXPECT_EQ(srv.chunks.count(), 3);
}

TEST_F(serverblock, an_unwritable_store_warns_and_keeps_the_block)
{
    // A folder in the store's place makes the write fail. storeblock warns but still returns true
    // and keeps 2 chunks in memory; 300 bytes plus 6 for each chunk gives 312.
    ASSERT_EQ(mkdir("addoninfoblock.udp", 0755), 0);
    testkit::writefile("addoninfoblock.udp/x", "x");
    std::string block = packedblock(300);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(storeblock(u(block), 300));
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("total size of 312 bytes\nWarning: Could not write addoninfoblock.udp\n"),
              std::string::npos) << out;
    EXPECT_EQ(srv.chunks.count(), 2);
}

// The builder stores no block the store reader would refuse: none of more
// chunks than a 16-bit count announces, none longer than a client inflates.
TEST_F(serverblock, only_a_block_that_fits_is_stored)
{
    // Over either limit, storeblock prints one error, returns false, keeps no chunks and writes no
    // file.
    struct row {
        const char* what;
        std::string block;
        const char* out;   // empty: stored as 65 535 chunks
    } rows[] = {
        {"65 535 chunks", packedblock(size_t(65535) * 256), ""},
        {"65 536 chunks", packedblock(size_t(65535) * 256 + 1), "Error: Addon info block too large\n"},
        {"length field beyond 64 MiB", le32(unpacklimit + 1) + packedblock(600).substr(4),
         "Error: Addon info block too large\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        clear();
        remove("addoninfoblock.udp");
        testing::internal::CaptureStdout();
        bool stored = storeblock(u(r.block), static_cast<uint32_t>(r.block.size()));
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        if (*r.out) {
            EXPECT_FALSE(stored);
            EXPECT_EQ(out, r.out);
            EXPECT_EQ(srv.chunks.count(), 0);
            EXPECT_FALSE(testkit::exists("addoninfoblock.udp"));
            continue;
        }
        EXPECT_TRUE(stored);
        // The largest block is stored and reads back as 65 535 chunks.
        EXPECT_NE(out.find("split into 65535 packages"), std::string::npos) << out;
        clear();
        EXPECT_TRUE(loadchunk());
        EXPECT_EQ(srv.chunks.count(), 65535);
    }
}

// Each damaged file gives the same single warning and leaves srv empty. A missing file loads
// nothing and prints nothing.
TEST_F(serverblock, a_damaged_store_warns_and_loads_nothing)
{
    const std::string block = packedblock(600);
    struct row {
        const char* what;
        std::string bytes;
    } rows[] = {
        {"cut short", storebytes(3, block).substr(0, 500)},
        {"65 536 chunks", testkit::storefile(3, testkit::cut(packedblock(size_t(65535) * 256 + 1)))},
        {"inflates short of its length", storebytes(3, le32(586) + block.substr(4))},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        testkit::writefile("addoninfoblock.udp", r.bytes);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(loadchunk());
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning: Stored addon info block is damaged\n");
        EXPECT_EQ(srv.chunks.count(), 0);
        EXPECT_EQ(srv.blockid, 0u);
    }

    testing::internal::CaptureStdout();
    remove("addoninfoblock.udp");
    EXPECT_FALSE(loadchunk());
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
