// The block layout reader on hand-built blocks: the worked example, what a
// walk tells its visitor, every cut of a block, damaged headers and counts,
// nesting, and one package record; and on the deepest tree the builder
// writes from a real archive.
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include "base/nstream.h"
#include "infoblock/layoutread.h"
#include "package/zipper.h"
#include "blockmake.h"
#include "testkit.h"
#include "zipfixture.h"

using namespace testkit;

// A whole package record whose one file lies under `folders` nested folders.
static std::string deeprecord(int folders)
{
    // Sets the record's fields from the pieces in order: url "u", archive size 0, name "n", an
    // empty info url and two empty reserved texts, then 10, which a walk reports as the priority.
    std::string r = text("u") + le32(0) + text("n") + text("") + text("") + text("") + le32(10);
    // Each text ending in a backslash opens a folder one level deeper, so the file lands at depth
    // `folders`.
    for (int i = 0; i < folders; i++) r += text("d\\");
    r += filerec("f.pbo", 1, 2);
    // An empty text closes one level. The loop runs folders + 1 times because the last empty text
    // ends the package's own top level, as after last.pbo in the nested record below.
    for (int i = 0; i <= folders; i++) r += text("");
    return r;
}

namespace {

// What a walk tells, one line per call, folders' contents indented.
class trace : public layoutvisitor {
public:
    // Collects every call the reader makes, so a whole walk can be compared against one expected
    // string.
    std::string text;

    void package(const layoutpackage& p) override
    {
        // The bracket holds the info url and the two reserved texts. The figure after the priority
        // is the file count, and it is already tallied when package() is called, before any file
        // is told.
        text += std::string("package ") + p.url + " " + std::to_string(p.archivesize) + " " + p.name + " [" +
                p.infourl + "|" + p.reserved1 + "|" + p.reserved2 + "] " + std::to_string(p.prio) + ", " +
                std::to_string(p.filecount) + " files\n";
    }
    void folder(const char* name, int depth) override { text += pad(depth) + name + "\n"; }
    void folderend(int depth) override { text += pad(depth) + "end\n"; }
    void file(const char* name, uint32_t size, uint32_t crc, int depth) override
    {
        char tail[32];
        snprintf(tail, sizeof tail, " %u %08x\n", size, crc);
        text += pad(depth) + name + tail;
    }
    void packageend() override { text += "package end\n"; }

private:
    // Depth 0 gets two spaces, so a package's contents sit under its line. A file at depth 1 gets
    // four, as mymod.pbo does under addons\.
    static std::string pad(int depth) { return std::string(2 + 2 * static_cast<size_t>(depth), ' '); }
};

}

TEST(layoutread, reads_the_worked_example)
{
    std::string b = header("S", 1) + mymod();
    // 80 bytes hold the header for one package plus the mymod record; the cut test below reads
    // every shorter length of these same bytes.
    ASSERT_EQ(b.size(), 80u);
    layoutblock blk;
    layoutreader r(b.data(), static_cast<uint32_t>(b.size()));
    ASSERT_TRUE(r.block(blk)) << r.error;
    EXPECT_EQ(blk.version, 1);
    EXPECT_STREQ(blk.texts[layoutblock::servername], "S");
    EXPECT_STREQ(blk.texts[layoutblock::reserved6 + 4], "");
    EXPECT_EQ(blk.declared, 1);
    trace t;
    // A second reader over the same bytes, now with a visitor; the first read passed none, so
    // visiting is optional.
    layoutreader again(b.data(), static_cast<uint32_t>(b.size()), &t);
    ASSERT_TRUE(again.block(blk)) << again.error;
    EXPECT_EQ(t.text, "package files/mymod.zip 1234 mymod [||] 10, 1 files\n"
                      "  addons\\\n"
                      "    mymod.pbo 1000 0a0b0c0d\n"
                      "  end\n"
                      "package end\n");
}

TEST(layoutread, a_walk_tells_each_record_in_order_with_the_count_first)
{
    std::string nested = text("u") + le32(7) + text("n") + text("i") + text("r1") + text("r2") + le32(3) +
                         filerec("top.pbo", 1, 2) + text("a\\") + text("b\\") + filerec("deep.pbo", 3, 4) +
                         text("") + text("empty\\") + text("") + filerec("mid.pbo", 5, 6) + text("") +
                         filerec("last.pbo", 7, 8) + text("");
    std::string b = header("", 2) + nested + mymod();
    trace t;
    layoutblock blk;
    layoutreader r(b.data(), static_cast<uint32_t>(b.size()), &t);
    ASSERT_TRUE(r.block(blk)) << r.error;
    // Both records were consumed and no bytes remain.
    EXPECT_TRUE(r.atend());
    EXPECT_EQ(t.text, "package u 7 n [i|r1|r2] 3, 4 files\n"
                      "  top.pbo 1 00000002\n"
                      "  a\\\n"
                      "    b\\\n"
                      "      deep.pbo 3 00000004\n"
                      "    end\n"
                      "    empty\\\n"
                      "    end\n"
                      "    mid.pbo 5 00000006\n"
                      "  end\n"
                      "  last.pbo 7 00000008\n"
                      "package end\n"
                      "package files/mymod.zip 1234 mymod [||] 10, 1 files\n"
                      "  addons\\\n"
                      "    mymod.pbo 1000 0a0b0c0d\n"
                      "  end\n"
                      "package end\n");
    // A record that fails is never told, not even in part.
    std::string cut = b.substr(0, b.size() - 3);
    trace partial;
    layoutreader rc(cut.data(), static_cast<uint32_t>(cut.size()), &partial);
    EXPECT_FALSE(rc.block(blk));
    EXPECT_EQ(partial.text.find("mymod"), std::string::npos) << partial.text;
    // "package end\n" is 12 characters, so this puts it at the very end: the first record was told
    // whole and nothing of the cut one followed.
    EXPECT_EQ(partial.text.rfind("package end\n"), partial.text.size() - 12);
}

TEST(layoutread, every_cut_of_a_block_is_truncated)
{
    std::string b = header("S", 1) + mymod();
    // Every length from 0 to 79 stops inside the header or the record, and each must fail with the
    // truncated flag rather than with some other error.
    for (size_t n = 0; n < b.size(); n++) {
        SCOPED_TRACE(n);
        layoutblock blk;
        layoutreader r(b.data(), static_cast<uint32_t>(n));
        EXPECT_FALSE(r.block(blk));
        EXPECT_TRUE(r.truncated) << r.error;
    }
}

TEST(layoutread, good_blocks_read_and_bad_ones_say_why)
{
    std::string deep = header("", 1) + text("u") + le32(0) + text("n") + text("") + text("") + text("") + le32(10);
    // maxdepth + 2 folders open and then the bytes stop; the depth error must be reported instead
    // of the early end.
    for (int i = 0; i <= a_fentry::maxdepth + 1; i++) deep += text("d\\");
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
        {"whole record at the deepest", header("", 1) + deeprecord(a_fentry::maxdepth), true, 1, ""},
        {"whole record a folder deeper", header("", 1) + deeprecord(a_fentry::maxdepth + 1), false, 0, "too deep"},
        {"200 000 folders deep", header("", 1) + deeprecord(200000), false, 0, "too deep"},
    };
    // A good row must declare its package count. A bad row's error must contain the row's phrase;
    // for example, a count of 2 with only one record says "ends early".
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        layoutblock blk;
        layoutreader rd(r.bytes.data(), static_cast<uint32_t>(r.bytes.size()));
        EXPECT_EQ(rd.block(blk), r.ok) << rd.error;
        if (r.ok) EXPECT_EQ(blk.declared, r.packages);
        else EXPECT_NE(std::string(rd.error).find(r.error), std::string::npos) << rd.error;
    }
}

TEST(layoutread, one_package_wants_exactly_one_record)
{
    // onepackage reads a single record with no block header in front, the form buildbin writes in
    // the last test.
    std::string rec = mymod();
    layoutpackage p;
    layoutreader r(rec.data(), static_cast<uint32_t>(rec.size()));
    EXPECT_TRUE(r.onepackage(p)) << r.error;
    EXPECT_STREQ(p.url, "files/mymod.zip");
    EXPECT_EQ(p.filecount, 1);
    std::string more = rec + "\x01";
    layoutpackage q;
    layoutreader r2(more.data(), static_cast<uint32_t>(more.size()));
    // One byte after the record makes it fail: the record must fill the buffer exactly.
    EXPECT_FALSE(r2.onepackage(q));
}

// The deepest tree a package may give, built from a real archive and
// written as the builder writes it, reads back whole.
TEST(layoutread, reads_the_deepest_tree_the_builder_writes)
{
    tmpdir dir;
    std::string target;
    // maxdepth folders named "a/" in the install target. They come back from the layout as "a\"
    // folders, which are counted below.
    for (int i = 0; i < a_fentry::maxdepth; i++) target += "a/";
    ASSERT_TRUE(writezip(
        dir.file("deep.zip"),
        {{"quill-sync.txt", "QUILLSYNC_START\nINSTALL *.pbo " + target + "\nQUILLSYNC_END\n"}, {"x.pbo", "data"}}));
    zipper z(dir.file("deep.zip").c_str(), 10);
    ASSERT_TRUE(z.readqsblock());
    ASSERT_TRUE(z.buildentrytree());
    // Starts with 4096 bytes and grows as the builder writes into it.
    nmemfile rec(4096);
    ASSERT_EQ(buildbin(rec, z), 1);
    layoutpackage p;
    trace t;
    layoutreader r(rec.getbuf(), rec.getsize(), &t);
    ASSERT_TRUE(r.onepackage(p)) << r.error;
    EXPECT_EQ(p.filecount, 1);
    // The one file, at the bottom of the folders, indented once per level.
    std::string bottom = std::string(2 + 2 * size_t(a_fentry::maxdepth), ' ') + "x.pbo 4 ";
    EXPECT_NE(t.text.find(bottom), std::string::npos) << t.text.substr(0, 300);
    size_t folders = 0;
    // at++ moves past each match so that the next search looks further on; each "a\" line is one
    // folder.
    for (size_t at = 0; (at = t.text.find("a\\\n", at)) != std::string::npos; at++) folders++;
    EXPECT_EQ(folders, size_t(a_fentry::maxdepth));
}
