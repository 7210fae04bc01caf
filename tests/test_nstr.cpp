// Tests of the counted string: the +33 growth rule, copy-on-write, the
// never-touched empty block, direct buffer writing, searches and the
// wildcard match.
#include <gtest/gtest.h>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include "base/nstr.h"

namespace {

// The count that every check expects of the shared empty block.
const int32_t emptycount = 0x7FFFFFFF;

// Copies by length, so embedded NUL bytes survive for comparison.
std::string text(const NSTR& s) { return std::string(static_cast<const char*>(s), s.length()); }

// The empty block's header and bytes must never change.
void expectemptyuntouched()
{
    // A write through any empty string would change one of these header fields or one of the zero
    // bytes.
    EXPECT_EQ(NSTR::_empty.h.count, emptycount);
    EXPECT_EQ(NSTR::_empty.h.length, 0);
    EXPECT_EQ(NSTR::_empty.h.capacity, 1);
    for (char c : NSTR::_empty.text) EXPECT_EQ(c, 0);
}

TEST(nstr, the_empty_block_is_the_sixteen_byte_sentinel)
{
    EXPECT_EQ(sizeof(NSTR::_empty), 16u);
    expectemptyuntouched();
}

TEST(nstr, empty_strings_share_the_uncounted_block)
{
    struct row {
        const char* name;
        std::function<NSTR()> make;
    };
    // Each way a string can end up empty; none of them may add a counted reference to the empty
    // block.
    const row rows[] = {
        {"default", [] { return NSTR(); }},
        {"null pointer", [] { return NSTR(nullptr); }},
        {"assigned null", [] { NSTR s("abc"); s = static_cast<const char*>(nullptr); return s; }},
        {"copy of empty", [] { NSTR e; NSTR c(e); return c; }},
        {"assigned empty", [] { NSTR s("abc"), e; s = e; return s; }},
        {"after deref", [] { NSTR s("abc"); s.deref(); return s; }},
        {"mid past end", [] { return NSTR("abc").mid(3, 1); }},
        {"left of empty", [] { return NSTR().left(0); }},
        {"plus null of empty", [] { return NSTR() + static_cast<const char*>(nullptr); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        {
            NSTR s = r.make();
            EXPECT_TRUE(s.isempty());
            EXPECT_EQ(s.length(), 0);
            EXPECT_STREQ(s, "");
            EXPECT_EQ(s.lastchar(), 0);
            // Copying and assigning the empty block leave its count at the fixed value, and the
            // end of scope must not lower it either.
            NSTR copies[3] = {s, s, s};
            copies[1] = s;
            EXPECT_EQ(s.refcount(), emptycount);
        }
        expectemptyuntouched();
    }
}

TEST(nstr, changing_empty_strings_never_writes_the_empty_block)
{
    struct row {
        const char* name;
        std::function<void(NSTR&)> change;
        const char* result;
        int capacity;
    };
    // Capacities follow the length + 33 rule for new blocks ("a" gives 34), while lockbuf(n) gives
    // exactly n + 1. Even appending an empty string to itself, or lowering it, gives a private
    // 33-byte block, which is why isempty turns false.
    const row rows[] = {
        {"append char", [](NSTR& s) { s += 'a'; }, "a", 34},
        {"append text", [](NSTR& s) { s += "ab"; }, "ab", 35},
        {"append string", [](NSTR& s) { s += NSTR("abc"); }, "abc", 36},
        {"append itself", [](NSTR& s) { s += s; }, "", 33},
        {"lower", [](NSTR& s) { s.lower(); }, "", 33},
        {"assign text", [](NSTR& s) { s = "xy"; }, "xy", 35},
        {"lockbuf", [](NSTR& s) { strcpy(s.lockbuf(4), "abcd"); s.releasebuf(4); }, "abcd", 5},
        {"lockbuf -1", [](NSTR& s) { s.lockbuf(-1); s.releasebuf(-1); }, "", 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        NSTR s, other;
        r.change(s);
        EXPECT_FALSE(s.isempty());
        EXPECT_EQ(s.refcount(), 1);
        EXPECT_EQ(text(s), r.result);
        EXPECT_EQ(s.capacity(), r.capacity);
        // A second empty string is unaffected, which it would not be had the shared block been
        // written.
        EXPECT_TRUE(other.isempty());
        expectemptyuntouched();
    }
}

TEST(nstr, null_and_nul_appends_change_nothing)
{
    NSTR s("abc");
    const void* blk = s.block();
    s += '\0';
    s += static_cast<const char*>(nullptr);
    EXPECT_EQ(text(s), "abc");
    // Same block and capacity: nothing was reallocated.
    EXPECT_EQ(s.block(), blk);
    EXPECT_EQ(s.capacity(), 36);

    NSTR e;
    e += '\0';
    e += static_cast<const char*>(nullptr);
    EXPECT_TRUE(e.isempty());
    expectemptyuntouched();
}

TEST(nstr, new_blocks_get_text_plus_33_bytes)
{
    struct row {
        const char* init;
        int length;
        int capacity;
    };
    // Capacity is length + 33, so "abc" gets 36: room for 35 characters and the NUL.
    const row rows[] = {{"", 0, 33}, {"a", 1, 34}, {"abc", 3, 36}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.init);
        NSTR s(r.init);
        EXPECT_FALSE(s.isempty());
        EXPECT_EQ(s.refcount(), 1);
        EXPECT_EQ(s.length(), r.length);
        EXPECT_EQ(s.capacity(), r.capacity);
    }
}

TEST(nstr, appending_grows_only_when_the_text_no_longer_fits)
{
    enum how { bychar, bytext, bystring };
    struct row {
        const char* name;
        how kind;
        int appended;   // bytes appended to "abc"
        int capacity;
    };
    // "abc" has room for 35 characters. 32 more make 35 and fit; 33 more make 36, so a new block
    // of 36 + 33 = 69 is taken. 69 has room for 68: 65 appended still fits, and a 66th gives 69 +
    // 33 = 102. A 100-byte text makes 103 at once, hence 136.
    const row rows[] = {
        {"32 chars fit", bychar, 32, 36},
        {"33rd char grows", bychar, 33, 69},
        {"65 chars fit the grown block", bychar, 65, 69},
        {"66th char grows again", bychar, 66, 102},
        {"32-byte text fits", bytext, 32, 36},
        {"33-byte text grows", bytext, 33, 69},
        {"100-byte text grows once", bytext, 100, 136},
        {"32-byte string fits", bystring, 32, 36},
        {"33-byte string grows", bystring, 33, 69},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        NSTR s("abc");
        std::string want = "abc";
        std::string add;
        for (int i = 0; i < r.appended; i++) add += static_cast<char>('a' + i % 26);
        if (r.kind == bychar) {
            for (char c : add) s += c;
        } else if (r.kind == bytext) {
            s += add.c_str();
        } else {
            s += NSTR(add.c_str());
        }
        want += add;
        EXPECT_EQ(text(s), want);
        EXPECT_EQ(s.length(), static_cast<int>(want.size()));
        EXPECT_EQ(s.capacity(), r.capacity);
        EXPECT_EQ(s.refcount(), 1);
    }
}

TEST(nstr, copies_share_one_block)
{
    NSTR a("abc");
    NSTR b(a);
    NSTR c;
    c = a;
    EXPECT_EQ(a.block(), b.block());
    EXPECT_EQ(a.block(), c.block());
    EXPECT_EQ(a.refcount(), 3);
    // Self-assignment leaves the count at 3.
    c = c;
    EXPECT_EQ(a.refcount(), 3);
    // deref detaches c to the empty block and lowers a's count.
    c.deref();
    EXPECT_TRUE(c.isempty());
    EXPECT_EQ(a.refcount(), 2);
    // Assigning new text to a shared string takes a new block instead of overwriting a's.
    b = "other";
    EXPECT_EQ(a.refcount(), 1);
    EXPECT_EQ(text(a), "abc");
}

// Every changing operation on a string that shares its block must leave the
// other holder's block, text and length as they were.
TEST(nstr, a_shared_block_is_never_written)
{
    struct row {
        const char* name;
        std::function<void(NSTR&)> change;
        const char* result;
        int capacity;
    };
    // Each change first gives s its own block, sized new length + 33 ("ABCd" gives 37) or n + 1
    // for lockbuf(n). Even appending empty text detaches. lockbuf(-1) gives s a 36-byte copy, so
    // the write lands in that copy.
    const row rows[] = {
        {"append char", [](NSTR& s) { s += 'd'; }, "ABCd", 37},
        {"append text", [](NSTR& s) { s += "de"; }, "ABCde", 38},
        {"append empty text", [](NSTR& s) { s += ""; }, "ABC", 36},
        {"append string", [](NSTR& s) { s += NSTR("de"); }, "ABCde", 38},
        {"append itself", [](NSTR& s) { s += s; }, "ABCABC", 39},
        {"lower", [](NSTR& s) { s.lower(); }, "abc", 36},
        {"assign shorter text", [](NSTR& s) { s = "x"; }, "x", 34},
        {"lockbuf -1", [](NSTR& s) { s.lockbuf(-1)[0] = 'Z'; }, "ZBC", 36},
        {"lockbuf 50", [](NSTR& s) { strcpy(s.lockbuf(50), "hello"); s.releasebuf(5); }, "hello", 51},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        NSTR keep("ABC");
        NSTR s(keep);
        const void* blk = keep.block();
        r.change(s);
        EXPECT_EQ(text(s), r.result);
        EXPECT_EQ(s.capacity(), r.capacity);
        EXPECT_EQ(s.refcount(), 1);
        EXPECT_NE(s.block(), blk);
        EXPECT_EQ(keep.block(), blk);
        EXPECT_EQ(text(keep), "ABC");
        EXPECT_EQ(keep.length(), 3);
        // keep's count is 1: s's hold on the shared block went with the detach.
        EXPECT_EQ(keep.refcount(), 1);
    }
}

TEST(nstr, assigning_text_reuses_its_own_block_when_it_fits)
{
    struct row {
        const char* assigned;
        bool sameblock;
        int capacity;
    };
    // "abc" has 36 bytes of storage: texts up to 35 characters fit.
    const std::string fits35(35, 'f'), over36(36, 'o');
    const row rows[] = {
        {"", true, 36},
        {"xyz", true, 36},
        {fits35.c_str(), true, 36},
        {over36.c_str(), false, 69},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.assigned);
        NSTR s("abc");
        const void* blk = s.block();
        // Up to 35 characters the text is written into the same block; 36 characters need a new
        // block of 36 + 33.
        s = r.assigned;
        EXPECT_EQ(text(s), r.assigned);
        EXPECT_EQ(s.capacity(), r.capacity);
        EXPECT_EQ(s.block() == blk, r.sameblock);
        EXPECT_EQ(s.refcount(), 1);
    }
}

TEST(nstr, assigning_a_part_of_its_own_text_keeps_that_part)
{
    NSTR s("abcdef");
    // The source overlaps the destination; the tail must arrive intact.
    s = static_cast<const char*>(s) + 2;
    EXPECT_EQ(text(s), "cdef");
    NSTR t("xyz");
    NSTR u(t);
    // On a shared block the source is read from the block being left, and u keeps its text.
    t = static_cast<const char*>(t) + 1;
    EXPECT_EQ(text(t), "yz");
    EXPECT_EQ(text(u), "xyz");
}

// Builds 'ab' in a block of exactly three bytes, so any append must grow it.
NSTR tightab()
{
    NSTR s;
    // lockbuf(2) on an empty string gives exactly 3 bytes: the 2 plus the NUL.
    memcpy(s.lockbuf(2), "ab", 2);
    s.releasebuf(2);
    return s;
}

TEST(nstr, appending_itself_doubles)
{
    struct row {
        const char* name;
        std::function<NSTR()> make;
        bool shared;
        int capacity;
    };
    // "ab" has capacity 35, so "abab" fits in place. The tight block of 3 must grow to 4 + 33 =
    // 37. The shared one gets a new 37-byte block, and other keeps "ab".
    const row rows[] = {
        {"fits", [] { return NSTR("ab"); }, false, 35},
        {"must grow", tightab, false, 37},
        {"shared", [] { return NSTR("ab"); }, true, 37},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        NSTR s = r.make();
        NSTR other;
        if (r.shared) other = s;
        s += s;
        EXPECT_EQ(text(s), "abab");
        EXPECT_EQ(s.capacity(), r.capacity);
        if (r.shared) {
            EXPECT_EQ(text(other), "ab");
        }
    }
}

// A pointer into the string's own text stays a valid source even when the
// append moves the block.
TEST(nstr, appending_a_pointer_into_its_own_text_survives_the_move)
{
    struct row {
        const char* name;
        int offset;
        const char* result;
    };
    const row rows[] = {{"whole text", 0, "abab"}, {"tail", 1, "abb"}, {"at the end", 2, "ab"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        NSTR s = tightab();
        // The tight block of 3 can take no more, so any nonempty append moves it while the source
        // still points into it. Offset 2 points at the NUL and appends nothing.
        s += static_cast<const char*>(s) + r.offset;
        EXPECT_EQ(text(s), r.result);
    }
}

TEST(nstr, lockbuf_and_releasebuf_fill_the_text_in_place)
{
    {
        SCOPED_TRACE("empty string, 10 characters");
        NSTR s;
        // lockbuf(10) on an empty string gives 11 bytes; the length stays 0 until releasebuf sets
        // it.
        char* p = s.lockbuf(10);
        EXPECT_EQ(s.capacity(), 11);
        EXPECT_EQ(s.length(), 0);
        memcpy(p, "hello", 5);
        s.releasebuf(5);
        EXPECT_EQ(text(s), "hello");
        EXPECT_EQ(s.capacity(), 11);
        expectemptyuntouched();
    }
    {
        SCOPED_TRACE("-1 on an unshared string rewrites in place");
        NSTR s("a/b");
        const void* blk = s.block();
        // -1 asks for no growth: on an unshared string it returns the text itself, in the same
        // block.
        char* p = s.lockbuf(-1);
        EXPECT_EQ(p, static_cast<const char*>(s));
        EXPECT_EQ(s.block(), blk);
        EXPECT_EQ(s.capacity(), 36);
        // Rewriting a byte in place needs no release; the length is kept.
        p[1] = '\\';
        EXPECT_EQ(s.length(), 3);
        EXPECT_EQ(text(s), "a\\b");
    }
    {
        SCOPED_TRACE("asking for less than the storage keeps it");
        NSTR s("abc");
        // Asking for less than the storage neither shrinks it nor touches the text.
        s.lockbuf(1);
        EXPECT_EQ(s.capacity(), 36);
        EXPECT_EQ(text(s), "abc");
    }
    {
        SCOPED_TRACE("asking for more grows to exactly that plus the NUL");
        NSTR s("abc");
        // Asking for 100 gives 101 bytes, and the old text is carried into the new block.
        char* p = s.lockbuf(100);
        EXPECT_EQ(s.capacity(), 101);
        EXPECT_EQ(text(s), "abc");
        memset(p, 'x', 100);
        s.releasebuf(100);
        EXPECT_EQ(text(s), std::string(100, 'x'));
    }
    {
        SCOPED_TRACE("release -1 measures up to the first NUL");
        NSTR s;
        char* p = s.lockbuf(8);
        memset(p, 'y', 9);   // the NUL's byte too: release must end the text
        // The measure stops at 8, one below the capacity of 9, even though no NUL was left in the
        // 9 bytes.
        s.releasebuf(-1);
        EXPECT_EQ(text(s), std::string(8, 'y'));
        // A shorter text released with -1 is measured to its NUL at 3, and the storage stays at 9.
        strcpy(s.lockbuf(-1), "abc");
        s.releasebuf(-1);
        EXPECT_EQ(text(s), "abc");
        EXPECT_EQ(s.capacity(), 9);
    }
}

// A NUL inside the text travels with length-based operations and stops the
// scanning ones.
TEST(nstr, an_embedded_nul_byte_travels_with_the_length)
{
    NSTR s;
    memcpy(s.lockbuf(5), "ab\0cd", 5);
    s.releasebuf(5);
    EXPECT_EQ(s.length(), 5);

    NSTR copy;
    copy += s;
    EXPECT_EQ(text(copy), std::string("ab\0cd", 5));
    EXPECT_EQ(text(s + "x"), std::string("ab\0cdx", 6));
    EXPECT_EQ(text(s + NSTR("x")), std::string("ab\0cdx", 6));
    EXPECT_EQ(text(s.left(4)), std::string("ab\0c", 4));
    EXPECT_EQ(text(s.mid(3, 2)), "cd");
    // rfind from -1 starts at the length, so it finds the 'c' after the NUL at index 3, whereas
    // find stops at the NUL and fails.
    EXPECT_EQ(s.rfind('c', -1), 3);
    EXPECT_EQ(s.find('c', 0), -1);
    EXPECT_EQ(s.find("cd", 0), -1);
    EXPECT_EQ(s.findi("CD", 0), -1);
    NSTR low(s);
    low.lower();
    EXPECT_EQ(low.length(), 5);
}

TEST(nstr, left_and_mid_cut_the_text)
{
    struct row {
        const char* name;
        std::function<NSTR(const NSTR&)> cut;
        const char* result;
        bool sharessource;
        bool isempty;
    };
    // left(n) with n at or over the length returns the same block, shared; shorter cuts get new
    // blocks of length + 33. mid starting at or past the length gives the empty block, while
    // left(0) and mid(1, 0) give a real 33-byte block holding empty text.
    const row rows[] = {
        {"left(5)", [](const NSTR& s) { return s.left(5); }, "abc", true, false},
        {"left(3)", [](const NSTR& s) { return s.left(3); }, "abc", true, false},
        {"left(2)", [](const NSTR& s) { return s.left(2); }, "ab", false, false},
        {"left(0)", [](const NSTR& s) { return s.left(0); }, "", false, false},
        {"mid(3, 1)", [](const NSTR& s) { return s.mid(3, 1); }, "", false, true},
        {"mid(9, 1)", [](const NSTR& s) { return s.mid(9, 1); }, "", false, true},
        {"mid(1, 99)", [](const NSTR& s) { return s.mid(1, 99); }, "bc", false, false},
        {"mid(1, 0)", [](const NSTR& s) { return s.mid(1, 0); }, "", false, false},
        {"mid(0, 3)", [](const NSTR& s) { return s.mid(0, 3); }, "abc", false, false},
        {"mid(2, 1)", [](const NSTR& s) { return s.mid(2, 1); }, "c", false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        NSTR s("abc");
        NSTR part = r.cut(s);
        EXPECT_EQ(text(part), r.result);
        EXPECT_EQ(part.block() == s.block(), r.sharessource);
        EXPECT_EQ(part.isempty(), r.isempty);
        // Sharing the source adds one to its count.
        EXPECT_EQ(s.refcount(), r.sharessource ? 2 : 1);
        if (!r.sharessource && !r.isempty) {
            EXPECT_EQ(part.refcount(), 1);
            EXPECT_EQ(part.capacity(), part.length() + 33);
        }
        EXPECT_EQ(text(s), "abc");
    }
}

TEST(nstr, concatenation_makes_a_new_string)
{
    struct row {
        const char* name;
        NSTR a;
        std::function<NSTR(const NSTR&)> join;
        const char* result;
        bool sharesleft;
    };
    // Results are new blocks of length + 33, even for empty + empty; only adding null returns the
    // left operand's own block.
    const row rows[] = {
        {"text + text", "ab", [](const NSTR& a) { return a + "cd"; }, "abcd", false},
        {"text + string", "ab", [](const NSTR& a) { return a + NSTR("cd"); }, "abcd", false},
        {"string + itself", "ab", [](const NSTR& a) { return a + a; }, "abab", false},
        {"empty + empty string", NSTR(), [](const NSTR& a) { return a + NSTR(); }, "", false},
        {"empty + empty text", NSTR(), [](const NSTR& a) { return a + ""; }, "", false},
        {"text + null", "ab", [](const NSTR& a) { return a + static_cast<const char*>(nullptr); }, "ab", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        NSTR joined = r.join(r.a);
        EXPECT_EQ(text(joined), r.result);
        EXPECT_EQ(joined.block() == r.a.block(), r.sharesleft);
        if (!r.sharesleft) {
            EXPECT_FALSE(joined.isempty());
            EXPECT_EQ(joined.refcount(), 1);
            EXPECT_EQ(joined.capacity(), joined.length() + 33);
        }
    }
    expectemptyuntouched();
}

TEST(nstr, find_searches_characters_and_texts_from_a_position)
{
    struct row {
        const char* text;
        char ch;          // searched when sub is null
        const char* sub;
        int from;
        int result;
    };
    // Searches run forward from `from`, so starting at the length finds nothing, even a character
    // that occurs earlier. An empty substring is found at `from` while from is below the length,
    // but not in empty text nor at from 3 of "abc". Case matters: "BC" is not found in "abc".
    const row rows[] = {
        {"abc", 'x', nullptr, 3, -1},
        {"abc", 'a', nullptr, 3, -1},
        {"abc", 'b', nullptr, 0, 1},
        {"abc", 'a', nullptr, 1, -1},
        {"abc", 'c', nullptr, 2, 2},
        {"abca", 'a', nullptr, 1, 3},
        {"", 'a', nullptr, 0, -1},
        {"abc", 0, "", 0, 0},
        {"abc", 0, "", 2, 2},
        {"", 0, "", 0, -1},
        {"abc", 0, "", 3, -1},
        {"abcbc", 0, "bc", 0, 1},
        {"abcbc", 0, "bc", 2, 3},
        {"abcbc", 0, "bc", 4, -1},
        {"abc", 0, "BC", 0, -1},
        {"abc", 0, "abcd", 0, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.text) + " / " + (r.sub ? r.sub : std::string(1, r.ch)) +
                     " from " + std::to_string(r.from));
        NSTR s(r.text);
        EXPECT_EQ(r.sub ? s.find(r.sub, r.from) : s.find(r.ch, r.from), r.result);
    }
}

TEST(nstr, findi_ignores_letter_case)
{
    struct row {
        const char* text;
        const char* sub;
        int from;
        int result;
    };
    // Unlike find, findi gives -1 for an empty pattern. In "sst" the first 's' starts a match that
    // fails at the second 's'; the search restarts one byte on and finds "st" at 1.
    const row rows[] = {
        {"x_start_y", "START", 0, 2},
        {"x_START_y", "start", 0, 2},
        {"abc", "", 0, -1},
        {"", "", 0, -1},
        {"", "a", 0, -1},
        {"Start", "sTART", 0, 0},
        {"abcABC", "abc", 1, 3},
        {"abcABC", "abc", 6, -1},
        {"sst", "ST", 0, 1},        // a false start on the first 's'
        {"abST", "start", 0, -1},   // the text ends inside the match
        {"1a1A", "1A", 0, 0},
        {"x-Y-z", "-z", 0, 3},
        {"QUILLSYNC_START", "quillsync_start", 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.text) + " / " + r.sub + " from " + std::to_string(r.from));
        EXPECT_EQ(NSTR(r.text).findi(r.sub, r.from), r.result);
    }
}

TEST(nstr, rfind_searches_backwards_from_a_position)
{
    struct row {
        const char* text;
        char ch;
        int from;
        int result;
    };
    // A from of -1 means the end. from itself is included, so from 9 finds the '.' at 9. Searching
    // for NUL finds the terminator at the length.
    const row rows[] = {
        {"pack.beta.zip", '.', -1, 9},
        {"pack.beta.zip", '.', 8, 4},
        {"pack.beta.zip", '.', 9, 9},
        {"pack.beta.zip", '.', 3, -1},
        {"pack", '.', -1, -1},
        {"a\\b", '\\', -1, 1},
        {"pack", 'p', 0, 0},
        {"abc", 0, -1, 3},
        {"", 0, -1, 0},
        {"", 'a', -1, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.text) + " / " + std::to_string(r.ch) + " from " + std::to_string(r.from));
        EXPECT_EQ(NSTR(r.text).rfind(r.ch, r.from), r.result);
    }
}

TEST(nstr, ncmpcard_matches_wildcards_without_regard_to_case)
{
    struct row {
        const char* s;
        const char* pattern;
        bool match;
    };
    // The whole text must match. '*' takes any run, including none; '?' takes exactly one byte;
    // every other byte stands for itself, so brackets and backslash are literal. Only A..Z and
    // a..z fold. For "abcbd" against "*b?", the star takes "abc", 'b' matches the second b and '?'
    // the d; in "abcbdx" the x is left over.
    const row rows[] = {
        {"File.PBO", "*.pbo", true},
        {"x.pbo.bak", "*.pbo", false},
        {"addons\\sub\\x.pbo", "*.pbo", true},
        {"", "*", true},
        {"", "", true},
        {"", "**", true},
        {"", "?", false},
        {"", "*a", false},
        {"a", "", false},
        {"ab", "a*b*", true},
        {"ab", "**b", true},
        {"a", "a?", false},
        {"quill-sync.txt", "QUILL-SYNC.TXT", true},
        {"abc", "?b?", true},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {"abc", "abc*", true},
        {"abcbd", "*b?", true},
        {"abcbdx", "*b?", false},
        {"abab", "*ab", true},
        {"aaa", "a*a*a", true},
        {"aa", "a*a*a", false},
        {"mississippi", "m*iss*ppi", true},
        {"mississippi", "*sip*", true},
        {"mississippi", "m*x*", false},
        {"abc", "*?*?*?*", true},
        {"ab", "*?*?*?*", false},
        {"a[b]c", "a[b]c", true},
        {"abc", "a[b]c", false},
        {"a\\b", "a\\b", true},
        {"ab", "a\\b", false},
        {"a?c", "a?c", true},
        {"a*c", "a*c", true},
        {"\xC4x", "\xE4X", false},   // only A..Z and a..z fold
        {"\xE4x", "?X", true},
        {"a", "a*a", false},
        {"aba", "a*a", true},
        {"xaab", "*aab*", true},
        {"aaab", "*aab", true},
        {"aabaabaabb", "*aabaabb*", true},
        {"aabaabaaba", "*aabaabb*", false},
        {"abXcd", "ab*?*cd", true},
        {"abcd", "ab*?*cd", false},
        {"xayaz", "*a?a*", true},
        {"xayz", "*a?a*", false},
        {"abcbxd", "*B?D", true},
        {"abcabd", "*B?D", false},
        {"a-b-c", "*-*-*-*", false},
        {"a**b", "a?*?b", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("'") + r.s + "' against '" + r.pattern + "'");
        EXPECT_EQ(NSTR::ncmpcard(r.s, r.pattern), r.match);
    }
}

// Trying every tail for every star would take exponential time on these;
// remembering only the last star finishes at once.
TEST(nstr, ncmpcard_with_many_stars_on_a_long_text_finishes_at_once)
{
    // The text is 100 000 'a' bytes; the pattern has 30 stars in a row.
    const std::string as(100000, 'a');
    const std::string stars(30, '*');
    std::string alternating;
    for (int i = 0; i < 30; i++) alternating += "*a";
    struct row {
        const char* name;
        std::string s;
        std::string pattern;
        bool match;
    };
    // After 30 stars and an x, only a final x in the text can match. The alternating pattern
    // matches all-a text, since each star may take nothing or the rest.
    const row rows[] = {
        {"30 stars and x", as, stars + "x", false},
        {"30 stars and x, text ends in x", as + "x", stars + "x", true},
        {"30 starred a and x", as, alternating + "x", false},
        {"30 starred a", as, alternating, true},
        {"30 starred a and ?x", as, alternating + "?x", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(NSTR::ncmpcard(r.s.c_str(), r.pattern.c_str()), r.match);
    }
}

// Names of 65 535 bytes against patterns of 4 096: the cases that cost
// minutes when every star's tail was retried at every byte.
TEST(nstr, ncmpcard_gives_the_right_answer_for_the_longest_names_and_patterns)
{
    const size_t most = 4096, longest = 65535;
    std::string qa;
    // 2046 repeats of "?a" make 4092 bytes; "*" + that + "?*b" is 4096, exactly `most`.
    for (int i = 0; i < 2046; i++) qa += "?a";
    // Runs of 3 998 'a' cut by "cc": no place for a run of 4 093 'a' nor
    // for a's at every other byte over 4 092 bytes.
    std::string cut;
    while (cut.size() < longest - 1) cut += std::string(3998, 'a') + "cc";
    // 17 units of 4000 bytes make 68000, cut to 65534 so that one added 'b' reaches `longest`.
    cut.resize(longest - 1);
    std::string open = cut;
    // The last 4100 bytes become 'A', overwriting the final "cc" and joining two runs into one of
    // 5534 letters. That is long enough for 4093 a's, which match it by case folding.
    open.replace(open.size() - 4100, 4100, std::string(4100, 'A'));
    struct row {
        const char* name;
        std::string s;
        std::string pattern;
        bool match;
    };
    // For "?a at the start" on `open`, the text begins with 3998 a's and then "cc", so the 'a'
    // wanted at byte 3999 meets a 'c'. With 5000 'A' in front instead, the whole 4092-byte stretch
    // is letters.
    const row rows[] = {
        {"star and 4 095 a, name ends in b", std::string(29999, 'a') + "b", "*" + std::string(most - 1, 'a'), false},
        {"star and 4 095 a, name all a", std::string(30000, 'A'), "*" + std::string(most - 1, 'a'), true},
        {"4 093 a between stars, none there", cut + "b", "*" + std::string(most - 3, 'a') + "*b", false},
        {"4 093 a between stars, found at the end", open + "b", "*" + std::string(most - 3, 'a') + "*b", true},
        {"?a 2 046 times between stars, none there", cut + "b", "*" + qa + "?*b", false},
        {"?a 2 046 times between stars, found at the end", open + "b", "*" + qa + "?*b", true},
        {"?a 2 046 times at the end", cut + "b", "*" + qa + "?", false},
        {"?a 2 046 times at the start", open + "b", qa + "*", false},
        {"?a 2 046 times at the start, found", std::string(5000, 'A') + cut.substr(5000), qa + "*", true},
        {"?a and 4 093 stars", std::string(longest, 'a'), "*" + qa.substr(0, 2) + std::string(most - 3, '*'), true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_LE(r.s.size(), longest);
        ASSERT_LE(r.pattern.size(), most);
        EXPECT_EQ(NSTR::ncmpcard(r.s.c_str(), r.pattern.c_str()), r.match);
    }
}

// The matcher as first written: it remembers only the latest star and, on a
// mismatch, tries that star's tail one byte further on. Its time grows with
// the product of the lengths, but it is short enough to check by eye, so the
// matcher in use must agree with it on every input.
bool reference(const char* s, const char* pattern)
{
    auto same = [](char a, char b) {
        return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
    };
    // star marks the pattern just after the latest run of stars; retry marks where in the text
    // that star's tail was last tried.
    const char* star = nullptr;
    const char* retry = nullptr;
    const char* p = pattern;
    while (true) {
        if (*p == '*') {
            while (*p == '*') p++;
            // Trailing stars match whatever text is left.
            if (!*p) return true;
            star = p;
            retry = s;
            continue;
        }
        if (*s && *p && (*p == '?' || same(*p, *s))) {
            s++;
            p++;
            continue;
        }
        // Text and pattern ended together: a match.
        if (!*s && !*p) return true;
        // With no star to fall back on, or with the retries used up at the end of the text,
        // nothing else can match.
        if (!star || !*retry) return false;
        p = star;
        s = ++retry;
    }
}

// Pattern and text pairs from a fixed seed: short random ones, texts made
// from their pattern (so that many match) and then perhaps spoilt, long
// segments that span several 64-bit words, and texts cut short by a NUL.
class cardpairs {
public:
    explicit cardpairs(uint64_t seed) : x(seed) {}

    // A 64-bit xorshift step, so the same seed yields the same pairs on every run.
    uint64_t next()
    {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }
    char pick(const std::string& set) { return set[below(set.size())]; }

    std::string random(size_t most, const std::string& set)
    {
        // The length is from 0 to most inclusive.
        std::string r(below(most + 1), ' ');
        for (char& c : r) c = pick(set);
        return r;
    }

    // A text the pattern matches: stars become short runs, '?' any byte,
    // letters may change case.
    std::string fitting(const std::string& pattern, const std::string& set)
    {
        std::string t;
        // Stars take up to three bytes, and '?' takes one byte from the set. A literal where
        // isalpha holds may flip its 0x20 bit, changing case.
        for (char c : pattern) {
            if (c == '*') t += random(3, set);
            else if (c == '?') t += pick(set);
            else t += below(2) && isalpha(static_cast<unsigned char>(c)) ? c ^ 0x20 : c;
        }
        return t;
    }

    // Changes, drops or adds a byte now and then.
    void spoil(std::string& t, const std::string& set)
    {
        // One of the four choices leaves the text unchanged; a change or drop aimed at the end
        // position is skipped.
        size_t at = below(t.size() + 1), how = below(4);
        if (how == 0 && at < t.size()) t[at] = pick(set);
        else if (how == 1 && at < t.size()) t.erase(at, 1);
        else if (how == 2) t.insert(at, 1, pick(set));
    }

private:
    uint64_t x;
};

TEST(nstr, ncmpcard_agrees_with_the_reference_matcher)
{
    // '?' and '*' also appear as text bytes, and the high bytes check that only ASCII letters
    // fold.
    const std::string text = "aAbB?*\xE4\xC4\xFF";
    const std::string pat = text + "??**";
    const std::string longtext = "aAbaab";
    const std::string longpat = "aAbaab??????*";
    cardpairs gen(0x9E3779B97F4A7C15ull);
    int failures = 0, matched = 0, total = 0;
    auto check = [&](const std::string& s, const std::string& p) {
        total++;
        bool want = reference(s.c_str(), p.c_str());
        matched += want;
        // After ten failures, further mismatches are no longer reported, but checking and counting
        // go on.
        if (NSTR::ncmpcard(s.c_str(), p.c_str()) == want || ++failures > 10) return;
        ADD_FAILURE() << "'" << s.c_str() << "' against '" << p.c_str() << "' should give " << want;
    };
    // Round one: short random patterns, with texts that are half random and half built from their
    // pattern, and half of all texts spoilt.
    for (int i = 0; i < 100000; i++) {
        std::string p = gen.random(10, pat);
        std::string s = gen.below(2) ? gen.random(14, text) : gen.fitting(p, text);
        if (gen.below(2)) gen.spoil(s, text);
        check(s, p);
    }
    // Round two: patterns up to 300 bytes from a set heavy in '?', with texts padded on both sides
    // half the time.
    for (int i = 0; i < 3000; i++) {
        std::string p = gen.random(300, longpat);
        std::string s = gen.fitting(p, longtext);
        if (gen.below(2)) gen.spoil(s, longtext);
        if (gen.below(2)) s = gen.random(300, longtext) + s + gen.random(300, longtext);
        check(s, p);
    }
    // Round three: a NUL inside the text cuts the C string short for both matchers, and a quarter
    // of the time the pattern is cut too.
    for (int i = 0; i < 20000; i++) {
        std::string p = gen.random(10, pat);
        std::string s = gen.fitting(p, text) + gen.random(3, text);
        s.insert(gen.below(s.size() + 1), 1, '\0');
        if (gen.below(4) == 0) p.insert(gen.below(p.size() + 1), 1, '\0');
        check(s, p);
    }
    // More than a fifth of the pairs match and more than a fifth fail, so both answers are
    // exercised.
    EXPECT_GT(matched, total / 5);
    EXPECT_GT(total - matched, total / 5);
}

TEST(nstr, lower_copies_a_shared_block)
{
    NSTR a("ABC");
    NSTR b(a);
    // lower on a shared string detaches first and returns a pointer to the new text.
    char* p = b.lower();
    EXPECT_STREQ(p, "abc");
    EXPECT_EQ(p, static_cast<const char*>(b));
    EXPECT_EQ(text(a), "ABC");
    EXPECT_NE(a.block(), b.block());
    EXPECT_EQ(a.refcount(), 1);
}

TEST(nstr, lower_folds_only_ascii_letters)
{
    std::string all, want;
    // Every byte from 1 to 255; only 'A'..'Z' gain 32.
    for (int c = 1; c < 256; c++) {
        all += static_cast<char>(c);
        want += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    NSTR s(all.c_str());
    s.lower();
    EXPECT_EQ(text(s), want);

    std::string buf = "ABC-xyz";
    EXPECT_EQ(_strlwr(&buf[0]), &buf[0]);
    EXPECT_EQ(buf, "abc-xyz");
    // _strlwr returns its argument, and null for null.
    EXPECT_EQ(_strlwr(nullptr), nullptr);
}

TEST(nstr, lastchar_gives_the_last_character_or_nul)
{
    EXPECT_EQ(NSTR("abc").lastchar(), 'c');
    EXPECT_EQ(NSTR("a").lastchar(), 'a');
    // Empty text gives NUL.
    EXPECT_EQ(NSTR("").lastchar(), 0);
}

}  // namespace
