// The info block layout byte for byte: the header, package records and file
// trees built by hand, written to a memory file and compared with the bytes
// a client expects.
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include "base/nstream.h"
#include "infoblock/layout.h"
#include "package/fentry.h"
#include "testkit.h"

using testkit::le32;

namespace {

// Builds a folder node whose children keep the given order and point back to it as their parent.
// Nothing here sorts, so the layout tests see exactly this order.
autoptr<a_fentry> dir(const char* name, std::initializer_list<autoptr<a_fentry> > subs = {})
{
    autoptr<a_fentry> d(new a_fentry);
    d->name = name;
    d->flags = a_fentry::dirbit;
    for (const autoptr<a_fentry>& s : subs) {
        s->parent = d.get();
        // Appending at count() instead of sortinsert fixes the order the writer sees, duplicates
        // included.
        d->sub.insert(d->sub.count(), s);
    }
    return d;
}

autoptr<a_fentry> file(const char* name, uint32_t size, uint32_t crc, bool extract = false)
{
    autoptr<a_fentry> f(new a_fentry);
    f->name = name;
    // Only the extract bit is set for an extracted file; otherwise the flags stay zero and the
    // node is a plain file.
    f->flags = extract ? a_fentry::extractbit : 0;
    f->size = size;
    f->crc = crc;
    return f;
}

// The whole memory file as written so far: getsize() bytes from the start of its buffer.
std::string bytes(const nmemfile& m)
{
    return std::string(reinterpret_cast<const char*>(m.getbuf()), m.getsize());
}

// A text as the block stores it: its bytes followed by one NUL. So text("") is the single byte 0
// that also ends a folder's list.
std::string text(const std::string& s) { return s + std::string(1, '\0'); }

// Spells each byte as two lowercase digits and a space, so "A\n" gives "41 0a ". A failing
// comparison then shows which byte differs.
std::string hex(const std::string& s)
{
    static const char* digits = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
        h += ' ';
    }
    return h;
}

// Each test starts with every header text empty.
class layout : public ::testing::Test {
protected:
    // One slot per header text. A test overwrites the slots it needs, and the rest are written as
    // single NULs.
    const char* texts[headertexts] = {"", "", "", "", "", "", "", "", "", ""};
    nmemfile out{4096};
};

// A package record with an empty info URL and the given tree.
int record(nstream& out, a_fentry* root, const char* url = "u", int32_t prio = 10)
{
    // Fixes every field except the URL, priority and tree, so recordhead can rebuild the same
    // leading bytes. The tests compare the returned value with the number of files written.
    return writepackage(out, url, 1, "n", "", "", "", prio, root);
}

std::string recordhead(const char* url = "u", uint32_t prio = 10)
{
    // Must match record's arguments field for field: the URL, 1 as four little-endian bytes, name
    // "n", three empty texts, then the priority.
    return text(url) + le32(1) + text("n") + text("") + text("") + text("") + le32(prio);
}

}  // namespace

TEST_F(layout, the_worked_example_is_eighty_bytes)
{
    texts[0] = "S";
    writeheader(out, texts, 1);
    autoptr<a_fentry> root = dir("", {dir("Addons\\", {file("MyMod.pbo", 1000, 0x0A0B0C0D)})});
    EXPECT_EQ(writepackage(out, "files/mymod.zip", 1234, "mymod", "", "", "", 10, root.get()), 1);
    // 19 header bytes (version 1, "S", nine empty texts, one package) and 33 of record head come
    // first. Then "addons\\", "mymod.pbo", size 1000 as e8 03 00 00, and the CRC low byte first.
    // Two NULs close the Addons and root lists, making 80 bytes.
    const unsigned char expect[80] = {
        0x01, 0x00, 0x00, 0x00, 0x53, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x01, 0x00, 0x00, 0x00, 0x66, 0x69, 0x6c, 0x65, 0x73, 0x2f, 0x6d, 0x79, 0x6d, 0x6f, 0x64,
        0x2e, 0x7a, 0x69, 0x70, 0x00, 0xd2, 0x04, 0x00, 0x00, 0x6d, 0x79, 0x6d, 0x6f, 0x64, 0x00,
        0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x61, 0x64, 0x64, 0x6f, 0x6e, 0x73, 0x5c, 0x00,
        0x6d, 0x79, 0x6d, 0x6f, 0x64, 0x2e, 0x70, 0x62, 0x6f, 0x00, 0xe8, 0x03, 0x00, 0x00, 0x0d,
        0x0c, 0x0b, 0x0a, 0x00, 0x00,
    };
    EXPECT_EQ(hex(bytes(out)), hex(std::string(reinterpret_cast<const char*>(expect), 80)));
    // Lowercasing happens only in the output; the node's name is left as built.
    EXPECT_STREQ(static_cast<const char*>(root->sub[0]->name), "Addons\\") << "the tree keeps its case";
}

TEST_F(layout, the_header_holds_the_settings_texts_unchanged)
{
    struct row {
        const char* what;
        const char* servername;
        const char* deactivation;
        int packages;
        std::string expect;
    } rows[] = {
        {"all empty, no packages", "", "", 0, le32(1) + std::string(10, '\0') + le32(0)},
        {"count is little-endian", "", "", 0x01020304, le32(1) + std::string(10, '\0') + le32(0x01020304)},
        {"texts keep their case and bytes", "My Server \xE9", "a:b:c:", 2,
         le32(1) + text("My Server \xE9") + std::string(3, '\0') + text("a:b:c:") +
             std::string(5, '\0') + le32(2)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Both slots are set on every row, so a row never inherits the previous row's texts.
        texts[0] = r.servername;
        texts[4] = r.deactivation;
        // Each row writes to a fresh memory file, and the check after the loop shows the shared
        // out stayed empty.
        nmemfile m(16);
        writeheader(m, texts, r.packages);
        EXPECT_EQ(hex(bytes(m)), hex(r.expect));
    }
    EXPECT_EQ(bytes(out).size(), 0u);
}

TEST_F(layout, the_header_texts_go_in_given_order)
{
    std::string expect = le32(1);
    std::string letters[headertexts];
    // One letter per slot (a, b, c…), so any swap of two texts shows up as a byte difference.
    for (int i = 0; i < headertexts; i++) {
        letters[i] = std::string(1, static_cast<char>('a' + i));
        texts[i] = letters[i].c_str();
        expect += text(letters[i]);
    }
    writeheader(out, texts, 0);
    EXPECT_EQ(hex(bytes(out)), hex(expect + le32(0)));
}

TEST_F(layout, extracted_files_are_not_written_but_their_folders_are)
{
    struct row {
        const char* what;
        autoptr<a_fentry> root;
        int files;
        std::string list;
    } rows[] = {
        {"folder of extracted files",
         dir("", {dir("Docs\\", {file("a.txt", 5, 6, true), file("b.txt", 7, 8, true)}),
                  file("x.pbo", 9, 10)}),
         1, text("docs\\") + text("") + text("x.pbo") + le32(9) + le32(10) + text("")},
        {"only extracted files", dir("", {dir("Docs\\", {file("a.txt", 5, 6, true)}), file("r.txt", 1, 2, true)}),
         0, text("docs\\") + text("") + text("")},
        {"empty root", dir(""), 0, text("")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        nmemfile m(64);
        // An extracted file adds no bytes and no count, yet its folder still appears as a name
        // followed by an empty list, as "docs\\" then a lone NUL.
        EXPECT_EQ(record(m, r.root.get()), r.files);
        EXPECT_EQ(hex(bytes(m)), hex(recordhead() + r.list));
    }
}

TEST_F(layout, names_are_lowercased_only_in_ascii)
{
    autoptr<a_fentry> root = dir("", {dir("ADDONS\\", {file("A.pbo", 1, 2), file("a.PBO", 3, 4)}),
                                      file("\xC4" "Bc\xE9.PBO", 5, 6)});
    // The result is 3 because both a.pbo spellings are kept; lowercasing does not merge equal
    // names.
    EXPECT_EQ(record(out, root.get(), "HTTP://Host/Pack.ZIP", 3), 3);
    // Only ASCII letters are folded: the bytes 0xC4 and 0xE9 pass through, and the URL keeps its
    // capitals.
    std::string expect = recordhead("HTTP://Host/Pack.ZIP", 3) + text("addons\\") + text("a.pbo") + le32(1) +
                         le32(2) + text("a.pbo") + le32(3) + le32(4) + text("") + text("\xC4" "bc\xE9.pbo") +
                         le32(5) + le32(6) + text("");
    EXPECT_EQ(hex(bytes(out)), hex(expect));
    EXPECT_STREQ(static_cast<const char*>(root->sub[0]->sub[0]->name), "A.pbo");
}

TEST_F(layout, nested_folders_close_their_own_lists)
{
    autoptr<a_fentry> root =
        dir("", {dir("a\\", {dir("b\\", {file("c.pbo", 0xFFFFFFFF, 0x80000000)}), file("d.pbo", 0, 0)})});
    EXPECT_EQ(record(out, root.get()), 2);
    // Each folder ends with its own NUL after its entries. One after c.pbo closes b, one after
    // d.pbo closes a, and the last closes the root. The 0xFFFFFFFF size and 0x80000000 CRC show
    // the top bit is kept.
    std::string expect = recordhead() + text("a\\") + text("b\\") + text("c.pbo") + le32(0xFFFFFFFF) +
                         le32(0x80000000) + text("") + text("d.pbo") + le32(0) + le32(0) + text("") + text("");
    EXPECT_EQ(hex(bytes(out)), hex(expect));
}

TEST_F(layout, a_package_without_a_tree_writes_an_empty_list)
{
    // With no tree, only the root's closing NUL follows the head, and the priority -1 comes out as
    // ff ff ff ff.
    EXPECT_EQ(record(out, nullptr, "u", -1), 0);
    EXPECT_EQ(hex(bytes(out)), hex(recordhead("u", 0xFFFFFFFF) + text("")));
}
