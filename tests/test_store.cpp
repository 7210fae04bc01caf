// Block labels and the store file: layout, round trip, refusal of damaged
// stores with their reasons, the replace-by-rename write, and the server's
// load and store of its block.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>
#include "infoblock/store.h"
#include "server/block.h"
#include "server/globals.h"
#include "server/srv.h"
#include "blockmake.h"
#include "testkit.h"

using testkit::getle32;
using testkit::le32;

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

TEST(blocklabel, is_hex_without_leading_zeros)
{
    EXPECT_STREQ(blocklabel(0x100000002ull), "100000002");
    EXPECT_STREQ(blocklabel(0), "0");
    EXPECT_STREQ(blocklabel(0xffffffffffffffffull), "ffffffffffffffff");
    EXPECT_STREQ(blocklabel(0xABCDEFull), "abcdef");
}

// A store file's bytes for a block cut from `block`.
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
    std::string block = pattern(600);
    chunklist chunks;
    cutblock(u(block), 600, chunks);
    uint64_t id = 0x0102030405060708ull;
    ASSERT_TRUE(writestore(path.c_str(), id, chunks));
    std::string file = testkit::readfile(path);
    ASSERT_EQ(file.size(), 642u);
    EXPECT_EQ(file, storebytes(id, block));
    EXPECT_EQ(static_cast<unsigned char>(file[0]), 0x08);   // low half first
    EXPECT_EQ(getle32(file, 4), 0x01020304u);
    EXPECT_EQ(getle32(file, 8), 3u);
    EXPECT_EQ(getle32(file, 12), 262u);
    EXPECT_FALSE(testkit::exists(path + ".tmp"));

    uint64_t got = 0;
    chunklist loaded;
    ASSERT_EQ(readstore(path.c_str(), got, loaded), storeloaded);
    EXPECT_EQ(got, id);
    ASSERT_EQ(loaded.count(), 3);
    for (int i = 0; i < 3; i++) EXPECT_EQ(bytesof(*loaded[i]), bytesof(*chunks[i]));

    std::string again = dir.file("again.udp");
    ASSERT_TRUE(writestore(again.c_str(), got, loaded));
    EXPECT_EQ(testkit::readfile(again), file);
}

TEST_F(store, an_empty_chunk_list_loads)
{
    testkit::writefile(path, le32(5) + le32(0) + le32(0));
    uint64_t id = 0;
    chunklist chunks;
    EXPECT_EQ(readstore(path.c_str(), id, chunks), storeloaded);
    EXPECT_EQ(id, 5u);
    EXPECT_EQ(chunks.count(), 0);
}

TEST_F(store, a_missing_file_leaves_the_id_alone)
{
    uint64_t id = 9;
    chunklist chunks;
    EXPECT_EQ(readstore(path.c_str(), id, chunks), storemissing);
    EXPECT_EQ(id, 9u);
}

TEST_F(store, damaged_files_are_refused)
{
    const std::string good = storebytes(0x1234, pattern(600));   // chunks at 12, 278, 544; 642 bytes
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
    struct row {
        const char* what;
        std::string bytes;
        const char* why;   // part of the reason
    };
    const row rows[] = {
        {"empty file", "", "shorter than the 12 bytes"},
        {"header cut short", good.substr(0, 11), "shorter than the 12 bytes"},
        {"ends inside a size field", good.substr(0, 14), "truncated: chunk 0 of 3 is missing"},
        {"ends inside a chunk", good.substr(0, 100), "truncated: chunk 0 of 3 needs 262 bytes, 84 are left"},
        {"last byte missing", good.substr(0, good.size() - 1), "chunk 2 of 3 needs 94 bytes, 93 are left"},
        {"negative count", patch32(8, 0xFFFFFFFFu), "chunk count -1 is impossible"},
        {"count larger than the file holds", patch32(8, 4), "chunk 2 is damaged"},
        {"huge count", patch32(8, 0x7FFFFFFFu), "is impossible"},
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
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        testkit::writefile(path, r.bytes);
        uint64_t id = 77;
        chunklist chunks;
        NSTR why;
        EXPECT_EQ(readstore(path.c_str(), id, chunks, &why), storedamaged);
        EXPECT_NE(std::string(why).find(r.why), std::string::npos) << why;
        EXPECT_EQ(id, 77u);
        EXPECT_EQ(chunks.count(), 0);
    }
    testkit::writefile(path, good);
    uint64_t id = 0;
    chunklist chunks;
    EXPECT_EQ(readstore(path.c_str(), id, chunks), storeloaded);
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
    EXPECT_FALSE(writestore(target.c_str(), 2, chunks));
    EXPECT_FALSE(testkit::exists(target + ".tmp"));
    EXPECT_EQ(testkit::readfile(target + "/keep"), old);

    std::string nowhere = dir.file("missing/addoninfoblock.udp");
    EXPECT_FALSE(writestore(nowhere.c_str(), 2, chunks));
}

TEST_F(store, replaces_the_old_store_and_never_the_object_of_a_link)
{
    std::string victim = dir.file("victim");
    testkit::writefile(victim, "untouched");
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
        ASSERT_NE(getcwd(old, sizeof old), nullptr);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        clear();
    }
    void TearDown() override
    {
        clear();
        if (chdir(old) != 0) ADD_FAILURE() << "cannot return to " << old;
    }
    static void clear()
    {
        srv.chunks.count(0);
        srv.blockid = 0;
        seed = 0;
    }
};

TEST_F(serverblock, storeblock_labels_prints_writes_and_loads_back)
{
    std::string block = pattern(600);
    seed = 0xDEADBEEF12345678ull;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(storeblock(u(block), 600));
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(srv.blockid >> 32, 0xDEADBEEFull);
    EXPECT_EQ(seed, srv.blockid);
    EXPECT_EQ(srv.chunks.count(), 3);
    std::string label = static_cast<const char*>(blocklabel(srv.blockid));
    EXPECT_EQ(out, "    chunk labeled " + label + " and split into 3 packages\n    total size of 618 bytes\n");
    EXPECT_EQ(testkit::readfile("addoninfoblock.udp"), storebytes(srv.blockid, block));

    uint64_t id = srv.blockid;
    clear();
    EXPECT_TRUE(loadchunk());
    EXPECT_EQ(srv.blockid, id);
    EXPECT_EQ(srv.chunks.count(), 3);
}

TEST_F(serverblock, an_unwritable_store_warns_and_keeps_the_block)
{
    ASSERT_EQ(mkdir("addoninfoblock.udp", 0755), 0);
    testkit::writefile("addoninfoblock.udp/x", "x");
    std::string block = pattern(300);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(storeblock(u(block), 300));
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("total size of 312 bytes\nWarning: Could not write addoninfoblock.udp\n"),
              std::string::npos) << out;
    EXPECT_EQ(srv.chunks.count(), 2);
}

TEST_F(serverblock, a_too_large_block_is_refused)
{
    std::string block(size_t(chunkpart::maxcount) * chunkpart::maxpayload + 1, 'x');
    testing::internal::CaptureStdout();
    EXPECT_FALSE(storeblock(u(block), static_cast<uint32_t>(block.size())));
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: Addon info block too large\n");
    EXPECT_EQ(srv.chunks.count(), 0);
    EXPECT_FALSE(testkit::exists("addoninfoblock.udp"));
}

TEST_F(serverblock, a_damaged_store_warns_and_loads_nothing)
{
    testkit::writefile("addoninfoblock.udp", storebytes(3, pattern(600)).substr(0, 500));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(loadchunk());
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning: Stored addon info block is damaged\n");
    EXPECT_EQ(srv.chunks.count(), 0);
    EXPECT_EQ(srv.blockid, 0u);

    testing::internal::CaptureStdout();
    remove("addoninfoblock.udp");
    EXPECT_FALSE(loadchunk());
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
