// Text and path helpers: lines, words, path components, slashes, file names
// and the climb-out check.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "package/zipper.h"

using strings = std::vector<std::string>;

// Copies each element into a std::vector so EXPECT_EQ can compare whole lists and print both on a
// mismatch. The copy goes through const char*, so an element holding a NUL is cut at it.
static strings list(narray<NSTR>& a)
{
    strings r;
    for (int i = 0; i < a.count(); i++) r.push_back(static_cast<const char*>(a[i]));
    return r;
}

// An NSTR that holds exactly these bytes, NULs included.
static NSTR bytes(const std::string& s)
{
    // Building from a C string would stop at the first NUL. So the bytes are copied into the
    // buffer that lockbuf hands out, and releasebuf is given the full size, which keeps any NULs
    // inside the NSTR.
    NSTR r;
    char* p = r.lockbuf(static_cast<int>(s.size()));
    memcpy(p, s.data(), s.size());
    r.releasebuf(static_cast<int>(s.size()));
    return r;
}

// Reads every line of text with cutline, as the control-block reader does.
static strings lines(const NSTR& text)
{
    strings r;
    // The loop runs on the NSTR length, not on C-string length, so a text with an embedded NUL
    // still gets its cutline calls. Each pushed line is copied through const char* and ends at its
    // first NUL.
    for (int at = 0; at < text.length();) {
        int before = at;
        r.push_back(static_cast<const char*>(zipper::cutline(text, at)));
        // Without this check, a cutline that left at unchanged would loop forever; the row fails
        // instead and reading stops.
        if (at <= before) {
            ADD_FAILURE() << "cutline did not move on from " << before;
            break;
        }
    }
    return r;
}

// A line ends only at \n, so a lone \r stays inside the line, as in "\r\r\n\r". On a NUL, cutline
// gives the text up to it and then nothing more: "ab\0c\nd" yields only "ab", and "\0\n" yields
// one empty line.
TEST(pathtext, cutline_gives_the_lines_with_their_feeds)
{
    struct row {
        std::string text;
        strings lines;
    };
    const row rows[] = {
        {"a\r\nb", {"a\r\n", "b"}},
        {"\n\nx", {"\n", "\n", "x"}},
        {"one\ntwo\n", {"one\n", "two\n"}},
        {"\n", {"\n"}},
        {"", {}},
        {"no feed", {"no feed"}},
        {"\r\r\n\r", {"\r\r\n", "\r"}},
        {std::string("ab\0c\nd", 6), {"ab"}},
        {std::string("x\ny\0z\n", 6), {"x\n", "y"}},
        {std::string("x\n\0z\n", 5), {"x\n", ""}},
        {std::string("\0\n", 2), {""}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(lines(bytes(r.text)), r.lines);
    }
}

// An at past the end is pulled back to the length, so 9 becomes 4, and the call gives an empty
// line. The text itself is left as it was.
TEST(pathtext, cutline_moves_past_the_line_and_stops_at_the_end)
{
    NSTR text("a\r\nb");
    int at = 0;
    EXPECT_STREQ(zipper::cutline(text, at), "a\r\n");
    EXPECT_EQ(at, 3);
    EXPECT_STREQ(zipper::cutline(text, at), "b");
    EXPECT_EQ(at, 4);
    NSTR line = zipper::cutline(text, at);
    EXPECT_EQ(line.length(), 0);
    EXPECT_EQ(at, 4);
    at = 9;
    EXPECT_EQ(zipper::cutline(text, at).length(), 0);
    EXPECT_EQ(at, 4);
    EXPECT_STREQ(text, "a\r\nb");

    // From at 2 the line is "y", ended by the NUL at 3, and at jumps to 6, the full length, so the
    // bytes after the NUL are skipped.
    NSTR withnul = bytes(std::string("x\ny\0z\n", 6));
    at = 2;
    EXPECT_STREQ(zipper::cutline(withnul, at), "y");
    EXPECT_EQ(at, 6);
}

// Blanks are space and \b through \r, while \x07 and bytes above 0x7f belong to words. A quote
// ends the current word and starts one that keeps blanks and backslashes up to the next quote or
// the end. An empty quoted word is dropped.
TEST(pathtext, separate_splits_words_at_blanks_and_quotes)
{
    struct row {
        std::string line;
        strings words;
    };
    const row rows[] = {
        {"  INSTALL *.pbo \t addons\\ ", {"INSTALL", "*.pbo", "addons\\"}},
        {"PACKAGE \"My Pack\"", {"PACKAGE", "My Pack"}},
        {"ab\"cd ef\"gh", {"ab", "cd ef", "gh"}},
        {"x \"\" y", {"x", "y"}},
        {"x \"open quote", {"x", "open quote"}},
        {"\t  \t ", {}},
        {"", {}},
        {"a\bb", {"a", "b"}},
        {"a\vb\fc\rd\ne", {"a", "b", "c", "d", "e"}},
        {"a\x07" "b", {"a\x07" "b"}},
        {"\"a\\b \t\"", {"a\\b \t"}},
        {"k \xe9t\xff", {"k", "\xe9t\xff"}},
        {"port 9999 // comment", {"port", "9999", "//", "comment"}},
        {"value\r\n", {"value"}},
    };
    // The same list is reused for every row, which only works because separate empties it first;
    // the next test checks that.
    narray<NSTR> words;
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        zipper::separate(NSTR(r.line.c_str()), words);
        EXPECT_EQ(list(words), r.words);
    }
}

TEST(pathtext, separate_empties_the_list_first)
{
    narray<NSTR> words;
    zipper::separate("a b c", words);
    ASSERT_EQ(words.count(), 3);
    zipper::separate("", words);
    EXPECT_EQ(words.count(), 0);
}

// The third argument caps the word count: 0 gives no words, not an unlimited split. A quoted word
// counts as one, so "a \"b c\" d" with 2 gives "a" and "b c".
TEST(pathtext, separate_stops_after_the_words_asked_for)
{
    struct row {
        std::string line;
        int most;
        strings words;
    };
    const row rows[] = {
        {"a b c d e", 2, {"a", "b"}},
        {"  a   b  ", 2, {"a", "b"}},
        {"a \"b c\" d", 2, {"a", "b c"}},
        {"\"x y\" z", 1, {"x y"}},
        {"a b", 5, {"a", "b"}},
        {"a b", 0, {}},
    };
    narray<NSTR> words;
    for (const row& r : rows) {
        SCOPED_TRACE(r.line + " / " + std::to_string(r.most));
        zipper::separate(NSTR(r.line.c_str()), words, r.most);
        EXPECT_EQ(list(words), r.words);
    }
}

TEST(pathtext, separate_stops_at_a_nul)
{
    narray<NSTR> words;
    zipper::separate(bytes(std::string("a b\0c d", 7)), words);
    EXPECT_EQ(list(words), (strings{"a", "b"}));
}

// Both slash kinds split, runs of them give no empty parts, and leading or trailing ones add
// nothing. "." and ".." are kept as ordinary parts.
TEST(pathtext, splitpath_gives_the_parts_between_slashes)
{
    struct row {
        std::string path;
        strings parts;
    };
    const row rows[] = {
        {"\\addons//sub\\file.pbo\\", {"addons", "sub", "file.pbo"}},
        {"", {}},
        {"\\\\", {}},
        {"a/./../b", {"a", ".", "..", "b"}},
        {"single", {"single"}},
    };
    narray<NSTR> parts;
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        zipper::splitpath(NSTR(r.path.c_str()), parts);
        EXPECT_EQ(list(parts), r.parts);
    }
    // Splitting "" after a non-empty result leaves the list empty, so splitpath also clears its
    // output first.
    zipper::splitpath("", parts);
    EXPECT_EQ(parts.count(), 0);
}

// The result is a new string of the same length, 16 here, and the argument keeps its forward
// slashes.
TEST(pathtext, fixslash_replaces_slashes_and_leaves_the_caller_alone)
{
    NSTR path("addons/sub/x.pbo");
    NSTR fixed = zipper::fixslash(path);
    EXPECT_STREQ(fixed, "addons\\sub\\x.pbo");
    EXPECT_EQ(fixed.length(), 16);
    EXPECT_STREQ(path, "addons/sub/x.pbo");
    EXPECT_STREQ(zipper::fixslash("a\\b"), "a\\b");
    EXPECT_STREQ(zipper::fixslash(""), "");
    EXPECT_STREQ(zipper::fixslash("//"), "\\\\");
}

// Only the backslash separates here: "a/b" comes back whole, and a trailing backslash gives an
// empty name.
TEST(pathtext, getnamefrompath_gives_the_part_after_the_last_backslash)
{
    EXPECT_STREQ(zipper::getnamefrompath("addons\\sub\\x.pbo"), "x.pbo");
    EXPECT_STREQ(zipper::getnamefrompath("x.pbo"), "x.pbo");
    EXPECT_STREQ(zipper::getnamefrompath("addons\\"), "");
    EXPECT_STREQ(zipper::getnamefrompath("a/b"), "a/b");
    EXPECT_STREQ(zipper::getnamefrompath(""), "");
}

// The depth counts the non-empty parts that are followed by a slash of either kind, up to the
// first NUL. So "a/b/" is 2, "\\\\" is 0, and "a\\b\0c\\d" is 1 because only "a\\b" is read.
TEST(pathtext, depth_counts_the_folders_a_file_lies_under)
{
    struct row {
        std::string path;
        int depth;
    };
    const row rows[] = {
        {"", 0},
        {"x.pbo", 0},
        {"addons\\", 1},
        {"addons\\x.pbo", 1},
        {"\\addons//sub\\\\x.pbo", 2},
        {"a/b/", 2},
        {"\\\\", 0},
        {std::string("a\\b\0c\\d", 7), 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(zipper::depth(bytes(r.path)), r.depth);
    }
}

// A path is refused when any backslash-separated part starts with "..", so "a\\...txt" and "\\.."
// are refused. "a..b" and "x.." pass, and so does "a/../b", because forward slashes do not
// separate parts here.
TEST(pathtext, safepath_refuses_parts_that_start_with_two_dots)
{
    struct row {
        const char* path;
        bool safe;
    };
    const row rows[] = {
        {"..", false},        {"..\\x", false},  {"a\\..\\b", false}, {"a\\..b", false},
        {"a\\...txt", false}, {"...", false},    {"a..b", true},      {"a.\\b", true},
        {"x..", true},        {"", true},        {"\\lead", true},    {"C:\\x", true},
        {"a/../b", true},     {"\\..", false},   {".", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(zipper::safepath(r.path), r.safe);
    }
}
