// The block layout reader on hand-built blocks: the worked example, every
// cut of a block, damaged headers and counts, nesting, and one package
// record; and on the deepest tree the builder writes from a real archive.
#include <gtest/gtest.h>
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
    std::string r = text("u") + le32(0) + text("n") + text("") + text("") + text("") + le32(10);
    for (int i = 0; i < folders; i++) r += text("d\\");
    r += filerec("f.pbo", 1, 2);
    for (int i = 0; i <= folders; i++) r += text("");
    return r;
}

TEST(layoutread, reads_the_worked_example)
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

TEST(layoutread, every_cut_of_a_block_is_truncated)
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

TEST(layoutread, good_blocks_read_and_bad_ones_say_why)
{
    std::string deep = header("", 1) + text("u") + le32(0) + text("n") + text("") + text("") + text("") + le32(10);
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
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        layoutblock blk;
        layoutreader rd(r.bytes.data(), static_cast<uint32_t>(r.bytes.size()));
        EXPECT_EQ(rd.block(blk), r.ok) << rd.error;
        if (r.ok) EXPECT_EQ(blk.packages.count(), r.packages);
        else EXPECT_NE(std::string(rd.error).find(r.error), std::string::npos) << rd.error;
    }
}

TEST(layoutread, one_package_wants_exactly_one_record)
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

// The deepest tree a package may give, built from a real archive and
// written as the builder writes it, reads back whole.
TEST(layoutread, reads_the_deepest_tree_the_builder_writes)
{
    tmpdir dir;
    std::string target;
    for (int i = 0; i < a_fentry::maxdepth; i++) target += "a/";
    ASSERT_TRUE(writezip(
        dir.file("deep.zip"),
        {{"quill-sync.txt", "QUILLSYNC_START\nINSTALL *.pbo " + target + "\nQUILLSYNC_END\n"}, {"x.pbo", "data"}}));
    zipper z(dir.file("deep.zip").c_str(), 10);
    ASSERT_TRUE(z.readqsblock());
    ASSERT_TRUE(z.buildentrytree());
    nmemfile rec(4096);
    ASSERT_EQ(buildbin(rec, z), 1);
    layoutpackage p;
    layoutreader r(rec.getbuf(), rec.getsize());
    ASSERT_TRUE(r.onepackage(p)) << r.error;
    EXPECT_EQ(p.filecount, 1);
    const narray<autoptr<layoutentry> >* list = &p.files;
    int folders = 0;
    while (list->count() == 1 && list->data[0]->isdir()) {
        list = &list->data[0]->sub;
        folders++;
    }
    EXPECT_EQ(folders, a_fentry::maxdepth);
    ASSERT_EQ(list->count(), 1);
    EXPECT_STREQ(list->data[0]->name, "x.pbo");
}
