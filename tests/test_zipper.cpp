// The package's control block: finding the control member, the markers,
// the commands and their rules, the package name, and the limits on what
// an archive may claim about its control member.
#include <gtest/gtest.h>
#include <memory>
#include "package/zipper.h"
#include "testkit.h"
#include "zipfixture.h"

using namespace testkit;

namespace {

// This is the name the control member is looked for under. It also appears as the pattern of the
// kind-4 rule that every rule list in these tests begins with.
const char* const control = "quill-sync.txt";

// Each rule is flattened to "kind pattern target" so that whole rule lists can be compared as
// vectors. An empty target leaves a trailing space, as in "4 quill-sync.txt ".
std::vector<std::string> rules(zipper& z)
{
    std::vector<std::string> out;
    for (int i = 0; i < z.lines.count(); i++) {
        const zipper::autoline& r = *z.lines[i];
        out.push_back(std::to_string(r.kind) + " " + (const char*)r.pattern + " " +
                      (const char*)r.target);
    }
    return out;
}

// These are the rules used when no block is found. Targets are stored with backslashes: the table
// below shows "addons/" in a block coming back as "addons\".
const std::vector<std::string> defaults = {"4 quill-sync.txt ", "0 *.pbo addons\\",
                                           "2 * addons\\"};

struct pack {
    tmpdir dir;
    std::unique_ptr<zipper> z;
    // Writes the rows to file and reads the control block.
    bool read(const std::vector<ziprow>& rows, const std::string& file = "mypack.zip")
    {
        EXPECT_TRUE(writezip(dir.file(file), rows));
        // Each read replaces the previous zipper, with priority 10, so one pack can be reused. The
        // file it reads lives in dir, which the pack owns.
        z.reset(new zipper(dir.file(file).c_str(), 10));
        return z->readqsblock();
    }
    bool readblock(const std::string& text)
    {
        // The control member goes in second, after x.pbo, so it is found even when it is not the
        // first entry.
        return read({{"x.pbo", "data"}, {control, text}});
    }
};

TEST(zipper, construction_measures_the_file_and_opens_nothing)
{
    tmpdir dir;
    ASSERT_TRUE(writezip(dir.file("p.zip"), {{"x.pbo", textdata(5000, 1)}}));
    zipper z(dir.file("p.zip").c_str(), 3);
    // filesize must equal the archive's byte count on disk, while archive, root and lines stay
    // empty until readqsblock is called.
    EXPECT_EQ(z.filesize, readfile(dir.file("p.zip")).size());
    EXPECT_EQ(z.prio, 3);
    EXPECT_EQ(z.archive, nullptr);
    EXPECT_FALSE(z.root);
    EXPECT_EQ(z.lines.count(), 0);
    EXPECT_STREQ(z.path, dir.file("p.zip").c_str());

    zipper missing(dir.file("none.zip").c_str(), 10);
    // A missing file gives filesize 0 without failing the constructor. The failure shows only when
    // readqsblock returns false and archive stays null.
    EXPECT_EQ(missing.filesize, 0u);
    EXPECT_FALSE(missing.readqsblock());
    EXPECT_EQ(missing.archive, nullptr);
}

TEST(zipper, unreadable_archives_fail)
{
    tmpdir dir;
    writefile(dir.file("text.zip"), "this is not an archive at all\n");
    zipper notzip(dir.file("text.zip").c_str(), 10);
    EXPECT_FALSE(notzip.readqsblock());
    EXPECT_EQ(notzip.archive, nullptr);

    // An archive with no entries at all also fails readqsblock, unlike an archive that merely
    // lacks a control member.
    ASSERT_TRUE(writezip(dir.file("empty.zip"), {}));
    zipper empty(dir.file("empty.zip").c_str(), 10);
    EXPECT_FALSE(empty.readqsblock());
}

TEST(zipper, without_control_member_the_default_rules_apply)
{
    pack p;
    // The only control text is inside docs/, which is not the top level. So blockfound stays
    // false, the name comes from the file and the default rules apply, while the archive stays
    // open.
    ASSERT_TRUE(p.read({{"x.pbo", "data"}, {"docs/", ""}, {"docs/quill-sync.txt",
                         "QUILLSYNC_START\nPACKAGE hidden\nQUILLSYNC_END\n"}}));
    EXPECT_FALSE(p.z->blockfound);
    EXPECT_STREQ(p.z->name, "mypack");
    EXPECT_STREQ(p.z->infourl, "");
    EXPECT_EQ(rules(*p.z), defaults);
    EXPECT_NE(p.z->archive, nullptr);
}

TEST(zipper, the_control_member_is_found_at_top_without_regard_to_case)
{
    pack p;
    ASSERT_TRUE(p.read({{"a/b.pbo", "x"}, {"QUILL-SYNC.TXT",
                         "QUILLSYNC_START\nPACKAGE Found\nINSTALLPATH *\nQUILLSYNC_END\n"}}));
    EXPECT_TRUE(p.z->blockfound);
    EXPECT_STREQ(p.z->name, "Found");
    // INSTALLPATH * gives kind 1 with an empty target, placed after the kind-4 rule for the
    // control member.
    EXPECT_EQ(rules(*p.z), (std::vector<std::string>{"4 quill-sync.txt ", "1 * "}));
}

TEST(zipper, the_first_control_member_wins)
{
    pack p;
    // The folder entry "quill-sync.txt/" is passed over. Of the two files whose names differ only
    // in case, the earlier one in archive order supplies the name.
    ASSERT_TRUE(p.read({{"quill-sync.txt/", ""},
                        {control, "QUILLSYNC_START\nPACKAGE one\nQUILLSYNC_END\n"},
                        {"Quill-Sync.txt", "QUILLSYNC_START\nPACKAGE two\nQUILLSYNC_END\n"}}));
    EXPECT_STREQ(p.z->name, "one");
}

// result is what readqsblock returns. found, name, infourl and rules are the expected state
// afterwards; everything except found is checked only when result is true.
struct blockcase {
    const char* text;
    bool result;
    bool found;
    const char* name;
    const char* infourl;
    std::vector<std::string> rules;
};

TEST(zipper, block_texts_are_read_between_start_and_end)
{
    const std::string s = "QUILLSYNC_START\n", e = "QUILLSYNC_END\n";
    const std::vector<std::string> none = {"4 quill-sync.txt "};
    std::string nul = "QUILLSYNC_START\nPACKAGE a\n";
    nul += '\0';
    nul += "QUILLSYNC_END\n";
    // hidden puts a NUL byte before the start marker, so the marker falls in the part of the text
    // that is never looked at.
    std::string hidden = std::string("junk", 4) + '\0' + s + "PACKAGE a\n" + e;
    // Rows read in order: no markers keep the defaults; markers and commands ignore case; a start
    // with no end fails; an end before the start still counts as found but applies nothing;
    // INSTALL needs a target, while a third word after it is dropped; ".." in a pattern or a
    // target fails; unknown and blank lines are skipped; the last PACKAGE wins; quotes let names
    // hold spaces; commands given no argument fail.
    const blockcase cases[] = {
        {"", true, false, "mypack", "", defaults},
        {"no markers here\nINSTALL * x\\\n", true, false, "mypack", "", defaults},
        {"quillsync_start\npackage low\nquillsync_end", true, true, "low", "", none},
        {"QUILLSYNC_START\nPACKAGE x\n", false, false, "x", "", {}},
        {"QUILLSYNC_START\nQUILLSYNC_END\n", true, true, "mypack", "", none},
        {"QUILLSYNC_STARTQUILLSYNC_END", true, true, "mypack", "", none},
        {"QUILLSYNC_END\nQUILLSYNC_START\nPACKAGE after\n", true, true, "mypack", "", none},
        {"INSTALL a b\nQUILLSYNC_START\r\nINSTALL *.pbo addons/\r\nQUILLSYNC_END", true, true,
         "mypack", "", {"4 quill-sync.txt ", "0 *.pbo addons\\"}},
        {"QUILLSYNC_START\nINSTALL *.pbo\nQUILLSYNC_END\n", false, false, "", "", {}},
        {"QUILLSYNC_START\ninstall *.pbo addons/ extra\nQUILLSYNC_END\n", true, true, "mypack",
         "", {"4 quill-sync.txt ", "0 *.pbo addons\\"}},
        {"QUILLSYNC_START\nINSTALL *.pbo a/../b\nQUILLSYNC_END\n", false, false, "", "", {}},
        {"QUILLSYNC_START\nIGNORE ..x\nQUILLSYNC_END\n", false, false, "", "", {}},
        {"QUILLSYNC_START\nEXTRACTPATH docs/../../x\nQUILLSYNC_END\n", false, false, "", "", {}},
        {"QUILLSYNC_START\nFOO bar\n\n   \nIGNORE *.txt\nQUILLSYNC_END\n", true, true, "mypack",
         "", {"4 quill-sync.txt ", "4 *.txt "}},
        {"QUILLSYNC_START\nPACKAGE\nQUILLSYNC_END\n", false, false, "", "", {}},
        {"QUILLSYNC_START\nPACKAGE one\nPACKAGE two\nINFOURL http://a/b\nQUILLSYNC_END\n", true,
         true, "two", "http://a/b", none},
        {"QUILLSYNC_START\nPACKAGE \"My Pack\"\nINSTALLPATH \"maps/*.pbo\"\nEXTRACT * "
         "\"docs/read me/\"\nEXTRACTPATH *.txt\nQUILLSYNC_END\n",
         true, true, "My Pack", "",
         {"4 quill-sync.txt ", "1 maps\\*.pbo ", "2 * docs\\read me\\", "3 *.txt "}},
        {"QUILLSYNC_START\nEXTRACT *\nQUILLSYNC_END\n", false, false, "", "", {}},
        {"QUILLSYNC_START\nINSTALLPATH\nQUILLSYNC_END\n", false, false, "", "", {}},
        {"QUILLSYNC_START\nIGNORE\nQUILLSYNC_END\n", false, false, "", "", {}},
        {"QUILLSYNC_START\nINFOURL\nQUILLSYNC_END\n", false, false, "", "", {}},
    };
    for (const blockcase& c : cases) {
        SCOPED_TRACE(c.text);
        pack p;
        EXPECT_EQ(p.readblock(c.text), c.result);
        EXPECT_EQ(p.z->blockfound, c.found);
        // A failed read leaves name, infourl and rules unchecked, since only the return value and
        // blockfound are specified for a failure.
        if (!c.result) continue;
        EXPECT_STREQ(p.z->name, c.name);
        EXPECT_STREQ(p.z->infourl, c.infourl);
        EXPECT_EQ(rules(*p.z), c.rules);
    }
    {
        SCOPED_TRACE("NUL inside the block hides the end marker");
        pack p;
        // The block text ends at the NUL, so the end marker is never reached and the read fails,
        // as in the row with no end marker.
        EXPECT_FALSE(p.readblock(nul));
    }
    {
        SCOPED_TRACE("NUL before the start marker hides the block");
        pack p;
        EXPECT_TRUE(p.readblock(hidden));
        EXPECT_FALSE(p.z->blockfound);
        EXPECT_STREQ(p.z->name, "mypack");
    }
}

// This repeats part n times; for example, times("a/", 3) gives "a/a/a/".
static std::string times(const std::string& part, int n)
{
    std::string out;
    for (int i = 0; i < n; i++) out += part;
    return out;
}

// A rule's pattern and target are bounded in bytes, and a target also in
// the folders it puts files under; a rule out of bounds makes the block bad.
TEST(zipper, rule_texts_are_bounded_in_length_and_depth)
{
    // most is the byte limit for a pattern or target, and deepest is the most folders a target may
    // place a file under.
    const int most = zipper::autoline::maxtext, deepest = a_fentry::maxdepth;
    const struct {
        const char* what;
        std::string line;
        bool result;
    } cases[] = {
        {"target 200 000 folders deep", "INSTALL *.pbo " + times("a\\", 200000), false},
        {"target at the deepest", "INSTALL *.pbo " + times("a/", deepest), true},
        {"target a folder deeper", "INSTALL *.pbo " + times("a/", deepest + 1), false},
        {"a target's last name is the file's", "INSTALL *.pbo " + times("a/", deepest) + "x.pbo", true},
        {"extract target a folder deeper", "EXTRACT * " + times("a/", deepest + 1), false},
        {"target short enough but too deep", "INSTALL *.pbo " + times("a/", most / 2), false},
        {"a deep pattern places nothing", "INSTALLPATH " + times("a/", 300) + "*", true},
        {"pattern at the longest", "INSTALL " + times("*?", most / 2) + " addons/", true},
        {"pattern a byte longer", "INSTALL " + times("*?", most / 2) + "* addons/", false},
        {"ignore pattern a byte longer", "IGNORE " + std::string(most + 1, 'x'), false},
        {"target at the longest", "INSTALL *.pbo addons/" + std::string(most - 7, 'x'), true},
        {"target a byte longer", "INSTALL *.pbo addons/" + std::string(most - 6, 'x'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pack p;
        EXPECT_EQ(p.readblock("QUILLSYNC_START\n" + c.line + "\nQUILLSYNC_END\n"), c.result);
        if (c.result) {
            // A good block yields exactly two rules: the control member's kind-4 rule and the
            // single rule under test.
            EXPECT_EQ(p.z->lines.count(), 2);
        }
    }
}

TEST(zipper, the_package_name_comes_from_the_file_name)
{
    // A trailing ".zip" is cut off whatever its case, but only the last one ("pack.beta.zip" gives
    // "pack.beta"), and not when nothing would be left (".zip" stays ".zip").
    const struct { const char* file; const char* name; } cases[] = {
        {"pack.beta.zip", "pack.beta"}, {".zip", ".zip"}, {"pack", "pack"}, {"My Pack.ZIP", "My Pack"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        pack p;
        ASSERT_TRUE(p.read({{"x.pbo", "1"}}, c.file));
        EXPECT_STREQ(p.z->name, c.name);
    }
}

// What the archive says about its control member comes from outside: the
// read is bounded by the limit and by the data really there.
TEST(zipper, control_member_size_claims_are_bounded)
{
    const std::string block = "QUILLSYNC_START\nPACKAGE claimed\nQUILLSYNC_END\n";
    // The limit is 1 MiB (1,048,576 bytes). A claim of 1,048,577 fails, a claim of exactly 1 MiB
    // with shorter stored data passes, and a claim smaller than the data really there fails.
    const struct { const char* what; ziprow row; bool result; } cases[] = {
        {"claims 2 GiB", {control, block, claimsize | stored, 0x80000000u}, false},
        {"claims nearly 4 GiB", {control, block, claimsize, 0xFFFFFFF0u}, false},
        {"claims 16 GiB in zip64", {control, block, claimsize | zip64 | stored, 1ull << 34}, false},
        {"claims 1 MiB + 1", {control, block, claimsize | stored, (1u << 20) + 1}, false},
        {"claims 1 MiB, shorter stored", {control, block, claimsize | stored, 1u << 20}, true},
        {"claims more, deflated shorter", {control, block, claimsize, 5000}, true},
        {"claims less than there is", {control, block, claimsize | stored, 40}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pack p;
        EXPECT_EQ(p.read({{"x.pbo", "1"}, c.row}), c.result);
        if (c.result) {
            EXPECT_STREQ(p.z->name, "claimed");
        }
    }
    {
        SCOPED_TRACE("1 MiB of real text with the block at its end");
        pack p;
        // The filler plus the block come to exactly 1 << 20 bytes and pass. One more byte makes
        // 1,048,577 and fails, so the limit applies to the real bytes and not only to the claimed
        // size.
        std::string big = textdata((1u << 20) - block.size(), 3) + block;
        EXPECT_TRUE(p.read({{control, big}}));
        EXPECT_STREQ(p.z->name, "claimed");
        pack q;
        EXPECT_FALSE(q.read({{control, big + "x"}}));
    }
}

TEST(zipper, a_control_member_that_cannot_be_decoded_fails)
{
    const std::string block = "QUILLSYNC_START\nPACKAGE x\nQUILLSYNC_END\n";
    const struct { const char* what; ziprow row; } cases[] = {
        {"bzip2 method", {control, block, rawmethod, 0, 12}},
        {"deflate64 method", {control, block, rawmethod, 0, 9}},
        {"encrypted", {control, block, encrypt}},
        {"marked encrypted", {control, block, encryptflag | stored}},
    };
    // A control member of a method that cannot be read, or one that is encrypted or merely flagged
    // encrypted, fails the read instead of falling back to the default rules.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pack p;
        EXPECT_FALSE(p.read({c.row}));
    }
}

TEST(zipper, long_names_are_read_whole)
{
    std::string longdir(300, 'd');
    pack p;
    // Cut at 259 bytes this name would read as a top-level control member.
    std::string trap = std::string(control) + std::string(250, '/') + "x";
    // Neither the deep control member nor the trap is top-level, so blockfound must stay false.
    // The third entry's name of 35,000 bytes must be read without failing.
    ASSERT_TRUE(p.read({{longdir + "/" + control, "QUILLSYNC_START\nPACKAGE deep\nQUILLSYNC_END\n"},
                        {trap, "QUILLSYNC_START\nPACKAGE trap\nQUILLSYNC_END\n"},
                        {std::string(70000 / 2, 'n'), "x"}}));
    EXPECT_FALSE(p.z->blockfound);
    EXPECT_STREQ(p.z->name, "mypack");
}

TEST(zipper, the_control_member_is_found_in_zip64_and_commented_archives)
{
    const std::string block = "QUILLSYNC_START\nPACKAGE wide\nINFOURL u\nQUILLSYNC_END\n";
    const struct { const char* what; ziprow row; } cases[] = {
        {"sizes only in zip64, stored", {control, block, zip64 | stored}},
        {"sizes only in zip64, deflated", {control, block, zip64}},
        {"uncompressed size only in zip64", {control, block, zip64size}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tmpdir dir;
        // The archive comment and sizes kept only in zip64 extra fields must still lead to the
        // control member, which is confirmed by both PACKAGE and INFOURL being applied.
        ASSERT_TRUE(writezip(dir.file("p.zip"), {{"a.pbo", "1"}, c.row}, "a comment"));
        zipper z(dir.file("p.zip").c_str(), 10);
        ASSERT_TRUE(z.readqsblock());
        EXPECT_STREQ(z.name, "wide");
        EXPECT_STREQ(z.infourl, "u");
    }
}

}
