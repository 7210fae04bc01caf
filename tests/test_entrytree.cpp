// Building a package's file tree: verification of every member, the rules
// and destinations, folders and duplicates, and archives as real writers
// and damaged or unusual archives leave them. Trees are compared by
// walking them.
#include <gtest/gtest.h>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include "base/nstream.h"
#include "infoblock/layout.h"
#include "infoblock/layoutread.h"
#include "package/zipper.h"
#include "testkit.h"
#include "zipfixture.h"

using namespace testkit;

namespace {

// The member that holds the rules block. Archives without it fall back to the default rules, which
// place files under addons.
const char* const control = "quill-sync.txt";

// Eight lowercase, zero-padded hex digits, so the lines from walk and from file match exactly.
std::string hex(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "%08x", v);
    return b;
}

// One line per node below the root, depth first in list order: the path,
// and for files the size, the CRC-32 and 'x' when the extract bit is set.
// The tree's invariants are checked on the way.
void walk(const a_fentry* n, const std::string& path, std::vector<std::string>& out)
{
    for (int i = 0; i < n->sub.count(); i++) {
        const a_fentry* c = const_cast<a_fentry*>(n)->sub[i].get();
        std::string name = static_cast<const char*>(c->name);
        EXPECT_EQ(c->parent, n) << name;
        if (i > 0) {
            // Siblings must already be in order. No child may compare less than the one before it
            // under a_fentry's operator<.
            EXPECT_FALSE(*c < *const_cast<a_fentry*>(n)->sub[i - 1]) << name;
        }
        // Every node below the root must have status 1 after a successful build.
        EXPECT_EQ(c->status, 1);
        if (c->isdir()) {
            // Directories carry only the directory bit. Their name ends in the one backslash it
            // holds, so each node stores a single path component.
            EXPECT_EQ(c->flags, a_fentry::dirbit) << name;
            ASSERT_FALSE(name.empty());
            EXPECT_EQ(name.back(), '\\');
            EXPECT_EQ(name.find('\\'), name.size() - 1);
            out.push_back(path + name);
            walk(c, path + name, out);
        } else {
            EXPECT_EQ(name.find('\\'), std::string::npos) << name;
            EXPECT_EQ(c->sub.count(), 0);
            // Files may carry the extract bit and nothing else, and never have children.
            EXPECT_EQ(c->flags & ~a_fentry::extractbit, 0);
            // The same line layout that file() builds for the expectations.
            out.push_back(path + name + " " + std::to_string(c->size) + " " + hex(c->crc) +
                          (c->flags & a_fentry::extractbit ? " x" : ""));
        }
    }
}

std::vector<std::string> tree(zipper& z)
{
    std::vector<std::string> out;
    // The root must exist, be a directory with an empty name and have no parent. Its children are
    // then listed by walk without the root itself.
    EXPECT_TRUE(z.root);
    if (!z.root) return out;
    EXPECT_TRUE(z.root->isdir());
    EXPECT_STREQ(z.root->name, "");
    EXPECT_EQ(z.root->parent, nullptr);
    walk(z.root.get(), "", out);
    return out;
}

std::string file(const std::string& path, const std::string& data, bool extract = false)
{
    return path + " " + std::to_string(data.size()) + " " + hex(crcof(data)) +
           (extract ? " x" : "");
}

// Wraps the rule lines in the start and end markers of the control block. An empty argument gives
// a block with no rules.
std::string block(const std::string& lines)
{
    return "QUILLSYNC_START\n" + lines + "QUILLSYNC_END\n";
}

struct pack {
    tmpdir dir;
    std::unique_ptr<zipper> z;
    void open(const std::string& path)
    {
        // A new zipper replaces any earlier one. readqsblock must succeed before the tree is
        // built. An ASSERT here returns only from open, so build checks z again.
        z.reset(new zipper(path.c_str(), 10));
        ASSERT_TRUE(z->readqsblock());
    }
    // Writes the rows, reads the control block and builds the tree.
    bool build(const std::vector<ziprow>& rows)
    {
        EXPECT_TRUE(writezip(dir.file("p.zip"), rows));
        open(dir.file("p.zip"));
        // Returns false if the archive could not be opened or buildentrytree refuses it. The
        // zipper stays available, so the callers can still inspect crcerror.
        return z && z->buildentrytree();
    }
};

TEST(entrytree, default_rules_place_files_under_addons)
{
    pack p;
    const std::string x = textdata(3000, 1), r = "read me\n", y = noisedata(5000, 2);
    // There is no control member here, so default rules apply. .pbo files go to addons, the readme
    // text file goes there with the extract bit, and the archive folders are dropped.
    ASSERT_TRUE(p.build({{"x.pbo", x}, {"docs/readme.txt", r}, {"sub/Y.PBO", y}}));
    // Order is case-folded: readme.txt, then x.pbo, then Y.PBO. Member names keep their original
    // case.
    EXPECT_EQ(tree(*p.z), (std::vector<std::string>{"addons\\", file("addons\\readme.txt", r, true),
                                                    file("addons\\x.pbo", x),
                                                    file("addons\\Y.PBO", y)}));
    EXPECT_FALSE(p.z->crcerror);
}

struct treecase {
    const char* what;
    std::vector<ziprow> rows;
    std::vector<std::string> expect;
};

TEST(entrytree, rules_choose_each_members_destination)
{
    const std::string a = "alpha", b = "bravo!", c = textdata(700, 4);
    const treecase cases[] = {
        {"target without backslash renames; different content gives two nodes",
         {{control, block("INSTALL *.pbo addons/new.pbo\n")}, {"old.pbo", a}, {"z/other.pbo", b}},
         {"addons\\", file("addons\\new.pbo", a), file("addons\\new.pbo", b)}},
        {"installpath keeps the archive's path",
         {{control, block("INSTALLPATH *\n")}, {"a/b/c.pbo", c}},
         {"a\\", "a\\b\\", file("a\\b\\c.pbo", c)}},
        {"equal content at one destination gives one node",
         {{control, block("INSTALL *.pbo addons\\\n")}, {"a/x.pbo", c}, {"b/X.PBO", c}},
         {"addons\\", file("addons\\x.pbo", c)}},
        {"ignore before extract leaves text files out",
         {{control, block("IGNORE *.txt\nEXTRACT * addons\\\n")}, {"n.txt", a}, {"m.pbo", b}},
         {"addons\\", file("addons\\m.pbo", b, true)}},
        {"extract before ignore takes them",
         {{control, block("EXTRACT * addons\\\nIGNORE *.txt\n")}, {"n.txt", a}, {"m.pbo", b}},
         {"addons\\", file("addons\\m.pbo", b, true), file("addons\\n.txt", a, true)}},
        {"extractpath sets the extract bit on the archive's path",
         {{control, block("EXTRACTPATH docs/*\nINSTALLPATH *\n")}, {"docs/a.txt", a}, {"b.pbo", b}},
         {"docs\\", file("docs\\a.txt", a, true), file("b.pbo", b)}},
        {"no rule matches: left out", {{control, block("INSTALL *.pbo addons\\\n")}, {"r.txt", a}}, {}},
        {"a block without rules gives only the root", {{control, block("")}, {"x.pbo", a}}, {}},
        {"folder entries leave no trace",
         {{control, block("INSTALLPATH *\n")}, {"empty/", ""}, {"full/", ""}, {"full/f.pbo", a}},
         {"full\\", file("full\\f.pbo", a)}},
        {"directories before files, case folded, file and folder of one name",
         {{control, block("INSTALLPATH *\n")}, {"data", a}, {"b.pbo", b}, {"data/x", c},
          {"A.pbo", a}, {"Zz/q", b}, {"aa/q", a}},
         {"aa\\", file("aa\\q", a), "data\\", file("data\\x", c), "Zz\\", file("Zz\\q", b),
          file("A.pbo", a), file("b.pbo", b), file("data", a)}},
        {"folders are joined without regard to case",
         {{control, block("INSTALLPATH *\n")}, {"Maps/a.pbo", a}, {"MAPS/b.pbo", b}},
         {"Maps\\", file("Maps\\a.pbo", a), file("Maps\\b.pbo", b)}},
        {"equal names stay in member order",
         {{control, block("INSTALL * addons\\\n")}, {"1/Readme.txt", a}, {"2/readme.TXT", b}},
         {"addons\\", file("addons\\Readme.txt", a), file("addons\\readme.TXT", b)}},
    };
    for (const treecase& t : cases) {
        SCOPED_TRACE(t.what);
        pack p;
        ASSERT_TRUE(p.build(t.rows));
        EXPECT_EQ(tree(*p.z), t.expect);
    }
}

// The expected crcxor folds in the control block, the installed file and the ignored skip.txt. A
// member left out of the tree still counts.
TEST(entrytree, every_file_member_is_folded_into_crcxor)
{
    pack p;
    const std::string ctl = block("INSTALL *.pbo addons\\\n"), a = "a", b = textdata(900, 5);
    ASSERT_TRUE(p.build({{control, ctl}, {"dir/", ""}, {"x.pbo", a}, {"skip.txt", b}}));
    EXPECT_EQ(p.z->crcxor, crcof(ctl) ^ crcof(a) ^ crcof(b));
    EXPECT_EQ(tree(*p.z), (std::vector<std::string>{"addons\\", file("addons\\x.pbo", a)}));
}

TEST(entrytree, long_names_stay_distinct)
{
    pack p;
    // The two member names share their first 300 characters and differ only after them.
    std::string stem(300, 'n');
    ASSERT_TRUE(p.build({{control, block("INSTALL * addons\\\n")}, {stem + "1.pbo", "1"},
                         {stem + "2.pbo", "2"}}));
    EXPECT_EQ(tree(*p.z), (std::vector<std::string>{"addons\\", file("addons\\" + stem + "1.pbo", "1"),
                                                    file("addons\\" + stem + "2.pbo", "2")}));
}

struct failcase {
    const char* what;
    ziprow row;
    // Whether the build's own check flagged a CRC or size mismatch. It stays false where the
    // library reports the fault, the method or encryption cannot be decoded, or the path is
    // refused.
    bool crcerror;
};

TEST(entrytree, damaged_and_undecodable_members_fail)
{
    const std::string d = textdata(20000, 6);
    const failcase cases[] = {
        // The library itself finds the mismatch after the full read.
        {"wrong CRC at full length, deflated", {"x.pbo", d, badcrc}, false},
        {"wrong CRC at full length, stored", {"x.pbo", d, badcrc | stored}, false},
        {"data shorter than recorded, deflated", {"x.pbo", d, halfdata}, true},
        {"data shorter than recorded, stored", {"x.pbo", d, halfdata | stored}, true},
        // The CRC-32 recorded is that of the data there, but not its size.
        {"size claims more than there is, deflated", {"x.pbo", d, claimsize, 30000}, true},
        {"size claims more than there is, stored", {"x.pbo", d, claimsize | stored, 30000}, true},
        {"sizes in zip64, wrong CRC", {"x.pbo", d, zip64 | badcrc}, true},
        {"sizes in zip64, shorter than recorded", {"x.pbo", d, zip64 | halfdata | stored}, true},
        {"sizes in zip64, deflated shorter", {"x.pbo", d, zip64 | halfdata}, true},
        {"zip64 data claimed past the end of the file",
         {"x.pbo", d, zip64 | claimsize | stored, d.size() + 300}, false},
        {"4 GiB member", {"x.pbo", d, zip64 | claimsize, 1ull << 32}, false},
        {"bzip2", {"x.pbo", d, rawmethod, 0, 12}, false},
        {"deflate64", {"x.pbo", d, rawmethod, 0, 9}, false},
        {"encrypted", {"x.pbo", d, encrypt}, false},
        {"marked encrypted", {"x.pbo", d, encryptflag}, false},
        {"ignored members are verified too", {"skip.txt", d, badcrc}, false},
        {"installpath out of the folder", {"a/../../evil.pbo", d}, false},
        {"installpath from the top down", {"../evil.pbo", d}, false},
    };
    for (const failcase& c : cases) {
        SCOPED_TRACE(c.what);
        pack p;
        // A good member comes before each bad one, so the failure is the bad member's doing.
        // Because of IGNORE *.txt, skip.txt is ignored yet still checked.
        EXPECT_FALSE(p.build({{control, block("IGNORE *.txt\nINSTALLPATH *\n")}, {"a.pbo", "ok"}, c.row}));
        ASSERT_TRUE(p.z);
        EXPECT_EQ(p.z->crcerror, c.crcerror);
    }
}

TEST(entrytree, a_member_name_that_becomes_dots_is_refused)
{
    pack p;
    // A member whose last component is ".." is refused without any CRC error.
    EXPECT_FALSE(p.build({{control, block("INSTALL * addons\\\n")}, {"x/..", "1"}}));
    EXPECT_FALSE(p.z->crcerror);
}

// A client refuses a block whose folders nest deeper than a tree may, so a
// package that would place a file that deep is refused when it is indexed,
// whether the depth comes from the member's own path or from a rule's
// target. At the limit the record still reads back.
TEST(entrytree, a_path_deeper_than_a_client_reads_is_refused)
{
    // folders(n, sep) gives n folders named d, each followed by sep. Member paths use "/" and rule
    // targets use "\\".
    auto folders = [](int n, const char* sep) {
        std::string s;
        for (int i = 0; i < n; i++) s += std::string("d") + sep;
        return s;
    };
    const int most = a_fentry::maxdepth;
    const struct {
        const char* what;
        std::string rules;
        std::string member;
        bool builds;
    } cases[] = {
        {"member path at the limit", "INSTALLPATH *\n", folders(most, "/") + "x.pbo", true},
        {"member path one folder deeper", "INSTALLPATH *\n", folders(most + 1, "/") + "x.pbo", false},
        {"extracted member one folder deeper", "EXTRACTPATH *\n", folders(most + 1, "/") + "x.txt", false},
        {"target at the limit", "INSTALL *.pbo " + folders(most, "\\") + "\n", "x.pbo", true},
        {"target one folder deeper", "INSTALL *.pbo " + folders(most + 1, "\\") + "\n", "x.pbo", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pack p;
        // Traced with maxdepth folders: the member or the target at that depth builds, and one
        // folder more is refused. Both outcomes come without a CRC error.
        EXPECT_EQ(p.build({{control, block(c.rules)}, {c.member, "data"}}), c.builds);
        ASSERT_TRUE(p.z);
        EXPECT_FALSE(p.z->crcerror);
        if (!c.builds) continue;
        // A package at the depth limit must turn into a record with buildbin, and layoutreader
        // must then read it back as one package, with its error text shown if not.
        nmemfile record(4096);
        EXPECT_EQ(buildbin(record, *p.z), 1);
        layoutpackage back;
        layoutreader r(record.getbuf(), record.getsize());
        EXPECT_TRUE(r.onepackage(back)) << r.error;
    }
}

TEST(entrytree, unopened_and_empty_archives_give_no_tree)
{
    tmpdir dir;
    ASSERT_TRUE(writezip(dir.file("p.zip"), {{"x.pbo", "1"}}));
    zipper notread(dir.file("p.zip").c_str(), 10);
    // readqsblock was never called on this zipper, and buildentrytree refuses to build. It sets no
    // CRC error.
    EXPECT_FALSE(notread.buildentrytree());
    EXPECT_FALSE(notread.crcerror);

    // An archive without members cannot pass readqsblock; the walk refuses
    // it too.
    ASSERT_TRUE(writezip(dir.file("e.zip"), {}));
    zipper empty(dir.file("e.zip").c_str(), 10);
    EXPECT_FALSE(empty.readqsblock());
    EXPECT_FALSE(empty.buildentrytree());
}

TEST(entrytree, sizes_are_taken_from_zip64_fields)
{
    // The last member's data ends close to the end of the file, where the
    // library reads ahead of it.
    const std::string t = textdata(70000, 7), n = noisedata(100000, 8), s = textdata(40000, 9);
    const struct { const char* what; unsigned opts; } cases[] = {
        {"stored, both sizes", zip64 | stored},
        {"deflated, both sizes", zip64},
        {"deflated, uncompressed size", zip64size},
        {"stored, uncompressed size", zip64size | stored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pack p;
        // The unmarked s.pbo sits between two zip64 members. The tree lists n, s, t by name, not
        // member order.
        ASSERT_TRUE(p.build({{"t.pbo", t, c.opts}, {"s.pbo", s}, {"n.pbo", n, c.opts}}));
        EXPECT_EQ(tree(*p.z), (std::vector<std::string>{"addons\\", file("addons\\n.pbo", n),
                                                        file("addons\\s.pbo", s),
                                                        file("addons\\t.pbo", t)}));
    }
}

TEST(entrytree, an_archive_of_4_gib_or_more_is_refused)
{
    tmpdir dir;
    ASSERT_TRUE(writezip(dir.file("small.zip"), {{"x.pbo", "1"}}));
    std::string bytes = readfile(dir.file("small.zip"));
    // A hole in front of the archive, as a self-extracting stub would be.
    FILE* f = fopen(dir.file("big.zip").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), 1ll << 32), 0);
    ASSERT_EQ(fseeko(f, 0, SEEK_END), 0);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
    zipper z(dir.file("big.zip").c_str(), 10);
    // The file size saturates at the largest 32-bit value. The control block is still found, but
    // the tree is refused without a CRC error.
    EXPECT_EQ(z.filesize, 0xFFFFFFFFu);
    ASSERT_TRUE(z.readqsblock());
    EXPECT_FALSE(z.buildentrytree());
    EXPECT_FALSE(z.crcerror);
}

// Archives as the writers operators use leave them.
struct toolcase {
    const char* what;
    const char* tool;
    const char* command;   // run in the source folder; the archive is ../out.zip
};

// Whether the row's writer is installed. The rows whose writer is not are
// noted, so the test runs the rows it can and then says it skipped these.
bool installed(const char* what, const char* tool, std::string& skipped)
{
    if (havetool(tool)) return true;
    skipped += (skipped.empty() ? "" : ", ") + std::string(what) + " (" + tool + " is not installed)";
    return false;
}

TEST(entrytree, archives_from_real_writers_give_the_same_tree)
{
    const std::string a = textdata(30000, 10), r = noisedata(100000, 11), u = textdata(5000, 12);
    const std::string utf8 = "sub/deep/\xc3\xbcn\xc3\xafk\xc3\xb6" "d.pbo";
    // Ignoring META-INF keeps members that some writers add there out of the tree. INSTALLPATH
    // keeps every other member's archive path.
    const std::string ctl = block("IGNORE META-INF\\*\nINSTALLPATH *\n");
    // Folders before files at each level. The empty file and the non-ASCII name appear as written.
    const std::vector<std::string> expect = {
        "sub\\", "sub\\deep\\", file("sub\\deep\\\xc3\xbcn\xc3\xafk\xc3\xb6" "d.pbo", u),
        file("sub\\r.bin", r), file("a.pbo", a), file("empty.pbo", "")};
    const toolcase cases[] = {
        {"zip with a comment", "zip", "echo 'a comment' | zip -q -r -z ../out.zip ."},
        {"zip -fz", "zip", "zip -q -r -fz ../out.zip ."},
        {"zip -fz stored", "zip", "zip -q -r -0 -fz ../out.zip ."},
        {"zip -fd", "zip", "zip -q -r -fd ../out.zip ."},
        {"zip streamed", "zip", "zip -q -r - . | cat > ../out.zip"},
        {"zip streamed input", "zip",
         "cat a.pbo | zip -q -fz ../out.zip - && printf '@ -\\n@=a.pbo\\n' | zipnote -w ../out.zip"
         " && zip -q -r ../out.zip sub empty.pbo quill-sync.txt"},
        {"7z", "7z", "7z a -bd -tzip ../out.zip a.pbo empty.pbo quill-sync.txt sub >/dev/null"},
        {"7z stored", "7z", "7z a -bd -tzip -mx0 ../out.zip a.pbo empty.pbo quill-sync.txt sub >/dev/null"},
        {"bsdtar", "bsdtar", "bsdtar -a -cf ../out.zip a.pbo empty.pbo quill-sync.txt sub"},
        {"bsdtar streamed", "bsdtar", "bsdtar --format zip -cf - a.pbo empty.pbo quill-sync.txt sub > ../out.zip"},
        {"jar", "jar", "jar cf ../out.zip a.pbo empty.pbo quill-sync.txt sub"},
    };
    std::string skipped;
    for (const toolcase& c : cases) {
        SCOPED_TRACE(c.what);
        if (!installed(c.what, c.tool, skipped)) continue;
        tmpdir dir;
        std::string src = dir.file("src");
        // Each row builds its source tree afresh in its own temporary folder.
        ASSERT_EQ(system(("mkdir -p '" + src + "/sub/deep'").c_str()), 0);
        writefile(src + "/a.pbo", a);
        writefile(src + "/sub/r.bin", r);
        writefile(src + "/" + utf8, u);
        writefile(src + "/empty.pbo", "");
        writefile(src + "/quill-sync.txt", ctl);
        // Each command runs inside src and writes to ../out.zip, so the archive never includes
        // itself.
        ASSERT_EQ(system(("cd '" + src + "' && " + c.command).c_str()), 0);
        pack p;
        p.open(dir.file("out.zip"));
        // The block must be found in the writer's archive before the tree built from it is
        // compared.
        ASSERT_TRUE(p.z->blockfound);
        ASSERT_TRUE(p.z->buildentrytree());
        EXPECT_EQ(tree(*p.z), expect);
    }
    // Rows whose writer is missing are reported as one skip, after the installed ones have run.
    if (!skipped.empty()) GTEST_SKIP() << "not tried: " << skipped;
}

TEST(entrytree, undecodable_members_from_real_writers_fail)
{
    const struct { const char* what; const char* tool; const char* command; } cases[] = {
        {"zip encrypted", "zip", "zip -q -P secret ../out.zip a.pbo"},
        {"zip bzip2", "zip", "zip -q -Z bzip2 ../out.zip a.pbo"},
        {"7z deflate64", "7z", "7z a -bd -tzip -mm=Deflate64 ../out.zip a.pbo >/dev/null"},
        {"7z bzip2", "7z", "7z a -bd -tzip -mm=BZip2 ../out.zip a.pbo >/dev/null"},
        {"7z encrypted", "7z", "7z a -bd -tzip -psecret ../out.zip a.pbo >/dev/null"},
    };
    std::string skipped;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!installed(c.what, c.tool, skipped)) continue;
        tmpdir dir;
        ASSERT_EQ(system(("mkdir -p '" + dir.file("src") + "'").c_str()), 0);
        writefile(dir.file("src/a.pbo"), textdata(20000, 13));
        ASSERT_EQ(system(("cd '" + dir.file("src") + "' && " + c.command).c_str()), 0);
        pack p;
        p.open(dir.file("out.zip"));
        // Encrypted members and methods that cannot be decoded make the build fail without setting
        // crcerror.
        EXPECT_FALSE(p.z->buildentrytree());
        EXPECT_FALSE(p.z->crcerror);
    }
    if (!skipped.empty()) GTEST_SKIP() << "not tried: " << skipped;
}

}
