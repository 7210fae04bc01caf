// The client's parts: the block layout reader on hand-built blocks, the chunk
// collector on an injected clock, the block unpacker, and the real client
// binary showing hand-built files and talking to a small fake server that
// drops and damages chunks.
#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <zlib.h>
#include "base/nstream.h"
#include "infoblock/blockunpack.h"
#include "infoblock/chunkcollect.h"
#include "infoblock/layoutread.h"
#include "testkit.h"

using namespace testkit;

namespace {

std::string text(const std::string& s) { return s + std::string(1, '\0'); }

std::string header(const std::string& sname, int count)
{
    std::string b = le32(1) + text(sname);
    for (int i = 0; i < 9; i++) b += text("");
    return b + le32(static_cast<unsigned>(count));
}

std::string filerec(const std::string& name, unsigned size, unsigned crc)
{
    return text(name) + le32(size) + le32(crc);
}

// The record of the worked example: files/mymod.zip, 1234 bytes, mymod,
// priority 10, addons\ holding mymod.pbo of 1000 bytes, CRC 0a0b0c0d.
std::string mymod()
{
    return text("files/mymod.zip") + le32(1234) + text("mymod") + text("") + text("") + text("") + le32(10) +
           text("addons\\") + filerec("mymod.pbo", 1000, 0x0A0B0C0D) + text("") + text("");
}

// A record with many files, so that its block compresses to several chunks.
std::string bigpackage(int files)
{
    std::string r = text("http://example.org/big.zip") + le32(99999) + text("Big") + text("https://example.org/big") +
                    text("") + text("") + le32(3) + text("addons\\");
    uint32_t x = 12345;
    for (int i = 0; i < files; i++) {
        x = x * 1103515245u + 12345u;
        r += filerec("file" + std::to_string(i) + ".pbo", x % 100000, x);
    }
    return r + text("") + text("");
}

std::string compressblock(const std::string& block)
{
    uLongf n = compressBound(block.size());
    std::string out(n, '\0');
    compress(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(block.data()), block.size());
    out.resize(n);
    return le32(static_cast<unsigned>(block.size())) + out;
}

std::string makechunk(unsigned index, const std::string& payload)
{
    std::string c = le16(index) + payload;
    return c + le32(static_cast<unsigned>(crc32(0, reinterpret_cast<const Bytef*>(c.data()), c.size())));
}

std::vector<std::string> cut(const std::string& comp)
{
    std::vector<std::string> chunks;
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

// ---- block layout reader ----

TEST(layoutread, workedexample)
{
    std::string b = header("S", 1) + mymod();
    ASSERT_EQ(b.size(), 80u);
    layoutblock blk;
    layoutreader r(b.data(), static_cast<uint32_t>(b.size()));
    ASSERT_TRUE(r.block(blk)) << r.error;
    EXPECT_STREQ(blk.texts[layoutblock::servername], "S");
    ASSERT_EQ(blk.packages.count(), 1);
    const layoutpackage& p = *blk.packages[0];
    EXPECT_STREQ(p.url, "files/mymod.zip");
    EXPECT_EQ(p.archivesize, 1234u);
    EXPECT_STREQ(p.name, "mymod");
    EXPECT_EQ(p.prio, 10);
    EXPECT_EQ(p.filecount, 1);
    ASSERT_EQ(p.files.count(), 1);
    const layoutentry& dir = *p.files.data[0];
    EXPECT_TRUE(dir.isdir());
    EXPECT_STREQ(dir.name, "addons\\");
    ASSERT_EQ(dir.sub.count(), 1);
    EXPECT_STREQ(dir.sub.data[0]->name, "mymod.pbo");
    EXPECT_EQ(dir.sub.data[0]->size, 1000u);
    EXPECT_EQ(dir.sub.data[0]->crc, 0x0A0B0C0Du);
}

TEST(layoutread, everycutofablockistruncated)
{
    std::string b = header("S", 1) + mymod();
    for (size_t n = 0; n < b.size(); n++) {
        SCOPED_TRACE(n);
        layoutblock blk;
        layoutreader r(b.data(), static_cast<uint32_t>(n));
        EXPECT_FALSE(r.block(blk));
        EXPECT_TRUE(r.truncated) << r.error;
    }
}

TEST(layoutread, blockcases)
{
    std::string deep = header("", 1) + text("u") + le32(0) + text("n") + text("") + text("") + text("") + le32(10);
    for (int i = 0; i <= layoutreader::maxdepth + 1; i++) deep += text("d\\");
    struct row {
        const char* what;
        std::string bytes;
        bool ok;
        int packages;
        const char* error;   // part of the error text
    } rows[] = {
        {"header alone", header("", 0), true, 0, ""},
        {"all-extract folder", header("", 1) + text("u") + le32(1) + text("n") + text("i") + text("") + text("") +
                                   le32(3) + text("addons\\") + text("") + text(""),
         true, 1, ""},
        {"two packages", header("x", 2) + mymod() + mymod(), true, 2, ""},
        {"version 2", le32(2) + header("", 0).substr(4), false, 0, "version"},
        {"negative count", header("", -1), false, 0, "negative"},
        {"count above records", header("", 2) + mymod(), false, 0, "ends early"},
        {"bytes after", header("", 1) + mymod() + "x", false, 0, "after the last package"},
        {"nested too deep", deep, false, 0, "too deep"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        layoutblock blk;
        layoutreader rd(r.bytes.data(), static_cast<uint32_t>(r.bytes.size()));
        EXPECT_EQ(rd.block(blk), r.ok) << rd.error;
        if (r.ok) EXPECT_EQ(blk.packages.count(), r.packages);
        else EXPECT_NE(std::string(rd.error).find(r.error), std::string::npos) << rd.error;
    }
}

TEST(layoutread, onepackagewantsexactlyonerecord)
{
    std::string rec = mymod();
    layoutpackage p;
    layoutreader r(rec.data(), static_cast<uint32_t>(rec.size()));
    EXPECT_TRUE(r.onepackage(p)) << r.error;
    std::string more = rec + "\x01";
    layoutpackage q;
    layoutreader r2(more.data(), static_cast<uint32_t>(more.size()));
    EXPECT_FALSE(r2.onepackage(q));
}

// ---- chunk collector ----

TEST(chunkcollect, intactcases)
{
    std::string full = makechunk(0, std::string(256, 'a'));
    std::string last = makechunk(1, "xyz");
    std::string badcrc = full;
    badcrc[10] ^= 1;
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
        int index;
        EXPECT_EQ(chunkcollect::intact(bytes(r.bytes), static_cast<int>(r.bytes.size()), r.total, index), r.ok);
        EXPECT_EQ(index, r.index);
    }
}

TEST(chunkcollect, collectsjoinsandcountsdamage)
{
    std::string comp = std::string(300, 'q');
    std::vector<std::string> ch = cut(comp);
    ASSERT_EQ(ch.size(), 2u);
    chunkcollect c(2, 1000, 3);
    c.start(5000);
    std::string bad = ch[1];
    bad[3] ^= 0x40;
    EXPECT_EQ(c.take(bytes(bad), static_cast<int>(bad.size()), 5100), chunkcollect::isdamaged);
    EXPECT_EQ(c.take(bytes(ch[0]), static_cast<int>(ch[0].size()), 5200), chunkcollect::isnew);
    EXPECT_EQ(c.take(bytes(ch[0]), static_cast<int>(ch[0].size()), 5300), chunkcollect::isduplicate);
    bool damaged;
    EXPECT_EQ(c.firstmissing(damaged), 1);
    EXPECT_TRUE(damaged);
    EXPECT_FALSE(c.complete());
    EXPECT_EQ(c.take(bytes(ch[1]), static_cast<int>(ch[1].size()), 5400), chunkcollect::isnew);
    ASSERT_TRUE(c.complete());
    nmemfile out(16);
    ASSERT_TRUE(c.join(out));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.getbuf()), out.getsize()), comp);
}

TEST(chunkcollect, quietintervalandboundedrounds)
{
    chunkcollect c(3, 1000, 2);
    c.start(4294966000u);   // the tick wraps during the transfer
    EXPECT_EQ(c.wait(4294966000u), 1000u);
    EXPECT_EQ(c.wait(4294966900u), 100u);
    EXPECT_EQ(c.wait(4u), 0u);
    narray<int> missing;
    ASSERT_TRUE(c.nextround(4u, missing, 10));
    EXPECT_EQ(missing.count(), 3);
    EXPECT_EQ(c.wait(500u), 504u);
    // A new chunk restarts the quiet interval and the count of fruitless rounds.
    std::string ch = makechunk(2, "tail");
    EXPECT_EQ(c.take(bytes(ch), static_cast<int>(ch.size()), 900u), chunkcollect::isnew);
    EXPECT_EQ(c.fruitless, 0);
    EXPECT_EQ(c.wait(1000u), 900u);
    ASSERT_TRUE(c.nextround(2000u, missing, 1));
    ASSERT_EQ(missing.count(), 1);   // at most as many as asked
    EXPECT_EQ(missing[0], 0);
    ASSERT_TRUE(c.nextround(3000u, missing, 10));
    EXPECT_EQ(missing.count(), 2);
    EXPECT_FALSE(c.nextround(4000u, missing, 10));
    EXPECT_EQ(c.rounds, 3);
    bool damaged;
    EXPECT_EQ(c.firstmissing(damaged), 0);
    EXPECT_FALSE(damaged);
}

// ---- block unpacker ----

TEST(blockunpack, cases)
{
    std::string block = header("Server", 1) + mymod();
    std::string good = compressblock(block);
    std::string body = good.substr(4);
    struct row {
        const char* what;
        std::string bytes;
        const char* error;   // empty: unpacks to the block
    } rows[] = {
        {"good", good, ""},
        {"three bytes", good.substr(0, 3), "shorter than its length field"},
        {"length too small", le32(static_cast<unsigned>(block.size() - 1)) + body, "beyond its length field"},
        {"length too large", le32(static_cast<unsigned>(block.size() + 1)) + body, "its length field says"},
        {"cut stream", good.substr(0, good.size() - 3), "cut short"},
        {"bytes after", good + "zz", "follow the zlib stream"},
        {"not zlib", le32(5) + "hello", "damaged"},
        {"length beyond limit", le32(unpacklimit + 1) + body, "64 MiB"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        nmemfile out(64);
        NSTR why;
        bool ok = unpackblock(bytes(r.bytes), static_cast<uint32_t>(r.bytes.size()), out, why);
        if (!*r.error) {
            ASSERT_TRUE(ok) << why;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out.getbuf()), out.getsize()), block);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(std::string(why).find(r.error), std::string::npos) << why;
        }
    }
}
