// The settings reader: lines, keys, values and their defaults.
#include <gtest/gtest.h>
#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>
#include "server/globals.h"
#include "server/srv.h"
#include "server/settings.h"
#include "testkit.h"

// An open file holding exactly these bytes.
static FILE* filewith(const std::string& bytes)
{
    FILE* f = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), f);
    // Rewinding is needed because the write leaves the position at the end, and the reader must
    // start from the first byte.
    rewind(f);
    return f;
}

// Reads every line readline gives, up to 100, so a reader that never reports the end still stops.
// Each string is built from the length NSTR reports, not up to the first NUL.
static std::vector<std::string> linesof(const std::string& bytes)
{
    FILE* f = filewith(bytes);
    std::vector<std::string> got;
    // Starts non-empty, so a reader that kept old text would show it in the first result.
    NSTR line("stale");
    for (int i = 0; i < 100 && readline(f, line); i++) got.push_back(std::string(line, line.length()));
    fclose(f);
    return got;
}

TEST(settingstext, readline_cuts_lines_at_feeds_and_nuls)
{
    using v = std::vector<std::string>;
    struct row {
        std::string bytes;
        v lines;
    };
    // Traced cases: "a\nb" still yields "b" without a final feed, and a CR before the feed is
    // kept. A NUL inside a line ends that line like a feed ("ab\0cd" gives two lines). A NUL at
    // the very start of a line ends the reading: nothing after it is returned, though "\n\n" gives
    // two empty lines. Bytes above 0x7f pass through unchanged.
    const row rows[] = {
        {"", {}},
        {"a\nb\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"\n\n", {"", ""}},
        {"a\r\n", {"a\r"}},
        {std::string("ab\0cd\n", 6), {"ab", "cd"}},
        {std::string("a\n\0b\n", 5), {"a"}},
        {std::string("\0a\n", 3), {}},
        {"\xff\x01x", {"\xff\x01x"}},
    };
    for (const row& r : rows) {
        // PrintToString escapes NULs and other unprintable bytes, so a failing row can be told
        // apart in the output.
        SCOPED_TRACE(testing::PrintToString(r.bytes));
        EXPECT_EQ(linesof(r.bytes), r.lines);
    }
}

TEST(settingstext, readline_empties_the_line_first)
{
    FILE* f = filewith("");
    NSTR line("old");
    // Reaching the end returns false, but the line is still emptied rather than left holding
    // "old".
    EXPECT_FALSE(readline(f, line));
    EXPECT_EQ(line.length(), 0);
    fclose(f);
}

// The settings land in globals, so the fixture resets them before and after each test to keep
// values from leaking between tests.
class settings : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    // These are the values the tests expect for an absent or ignored key, e.g. port stays "2302"
    // when its line is commented out.
    static void reset()
    {
        package.count(0);
        packageprio.count(0);
        port = "2302";
        sname = surl = admin = teamspeak = deactivate = NSTR();
        srv.password = NSTR();
        srv.announce = false;
        srv.senddelay = 200;
        statsminutes = 0;
    }

    // Feeds the text to applysettings through a temporary file, the same path a real settings file
    // takes.
    static void apply(const std::string& text)
    {
        FILE* f = filewith(text);
        applysettings(f);
        fclose(f);
    }
};

TEST_F(settings, single_valued_keys_take_one_word_and_the_last_line_wins)
{
    struct row {
        std::string text;
        std::function<void()> check;
    };
    // Keys match in any case. "//" at the start of a line disables it with or without a space, but
    // after a value it is just an ignored extra word. A bare key sets an empty value, and "ports"
    // is not "port". Blanks, tabs and a trailing CR around the words are dropped, quotes keep
    // spaces in one word, and teamspeak and comserver fill the same field with the last line
    // winning.
    const row rows[] = {
        {"PORT 2402", [] { EXPECT_STREQ(port, "2402"); }},
        {"Port 2402", [] { EXPECT_STREQ(port, "2402"); }},
        {"port 2402", [] { EXPECT_STREQ(port, "2402"); }},
        {"// port 9999", [] { EXPECT_STREQ(port, "2302"); }},
        {"port 9999 // comment", [] { EXPECT_STREQ(port, "9999"); }},
        {"//port 9999", [] { EXPECT_STREQ(port, "2302"); }},
        {"port", [] { EXPECT_STREQ(port, ""); }},
        {"port 1\nport 2\n", [] { EXPECT_STREQ(port, "2"); }},
        {"ports 1", [] { EXPECT_STREQ(port, "2302"); }},
        {"  \t port\t 7 \r\n", [] { EXPECT_STREQ(port, "7"); }},
        {"servername My Server", [] { EXPECT_STREQ(sname, "My"); }},
        {"servername \"My Server\"", [] { EXPECT_STREQ(sname, "My Server"); }},
        {"serverinfo http://x/y", [] { EXPECT_STREQ(surl, "http://x/y"); }},
        {"serveradmin Admin", [] { EXPECT_STREQ(admin, "Admin"); }},
        {"teamspeak ts", [] { EXPECT_STREQ(teamspeak, "ts"); }},
        {"comserver cs", [] { EXPECT_STREQ(teamspeak, "cs"); }},
        {"teamspeak ts\ncomserver cs", [] { EXPECT_STREQ(teamspeak, "cs"); }},
        {"password Secret", [] { EXPECT_STREQ(srv.password, "Secret"); }},
        {"password Secret\npassword", [] { EXPECT_STREQ(srv.password, ""); }},
        {"PASSWORD x y z", [] { EXPECT_STREQ(srv.password, "x"); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        // Rows share the fixture's globals, so each row starts from the defaults.
        reset();
        apply(r.text);
        r.check();
    }
}

TEST_F(settings, announce_is_on_for_any_value_but_off_and_stays_on)
{
    struct row {
        std::string text;
        bool on;
    };
    // Only "off", in any case, leaves announce off. Any other value, including "0" or none, turns
    // it on, and a later "off" does not turn it back off.
    const row rows[] = {
        {"", false},
        {"announce off", false},
        {"announce OFF", false},
        {"announce on", true},
        {"announce yes", true},
        {"announce 0", true},
        {"announce", true},
        {"announce on\nannounce off", true},
        {"announce off\nannounce on", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        reset();
        apply(r.text);
        EXPECT_EQ(srv.announce, r.on);
    }
}

TEST_F(settings, senddelay_takes_only_values_above_10_ms)
{
    struct row {
        std::string text;
        int ms;
    };
    // Values of 10 or less, negative, non-numeric or missing are ignored and keep 200, and an
    // ignored later line leaves 300. Leading digits are read ("50ms" gives 50), and an overflowing
    // number is clamped to INT32_MAX.
    const row rows[] = {
        {"senddelay 10", 200},  {"senddelay 5", 200},   {"senddelay 11", 11},
        {"senddelay 50ms", 50}, {"senddelay abc", 200}, {"senddelay", 200},
        {"senddelay -500", 200}, {"senddelay 99999999999", INT32_MAX},
        {"senddelay 300\nsenddelay 4", 300},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        reset();
        apply(r.text);
        EXPECT_EQ(srv.senddelay, r.ms);
    }
}

TEST_F(settings, stats_takes_whole_minutes_and_anything_else_leaves_it_off)
{
    struct row {
        std::string text;
        int minutes;
    };
    // Negative, non-numeric or missing values give 0. Zero itself is taken, so "stats 5\nstats 0"
    // ends at 0. Leading digits are read ("15min" gives 15).
    const row rows[] = {
        {"stats 5", 5}, {"STATS 60", 60}, {"stats 0", 0}, {"stats -3", 0}, {"stats off", 0},
        {"stats", 0},   {"stats 15min", 15}, {"stats 5\nstats 0", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        reset();
        apply(r.text);
        EXPECT_EQ(statsminutes, r.minutes);
    }
}

TEST_F(settings, packages_accumulate_with_priorities)
{
    // Each package line appends one URL and one priority in order, and a bare "package" appends an
    // empty URL.
    apply("package url1 optional\npackage url2\npackage url3 OPTIONAL\npackage url4 required\npackage\n");
    ASSERT_EQ(package.count(), 5);
    ASSERT_EQ(packageprio.count(), 5);
    const char* urls[] = {"url1", "url2", "url3", "url4", ""};
    // "optional" in any case gives priority 3. Anything else, including a missing word, gives 10.
    const int prios[] = {3, 10, 3, 10, 10};
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(package[i], urls[i]);
        EXPECT_EQ(packageprio[i], prios[i]);
    }
}

TEST_F(settings, deactivate_accumulates_triples)
{
    // Each line appends exactly three words, each followed by ':'. Missing words are appended
    // empty ("a:::"), and words past the third are dropped.
    apply("deactivate a b c\ndeactivate x y z\n");
    EXPECT_STREQ(deactivate, "a:b:c:x:y:z:");
    reset();
    apply("deactivate a");
    EXPECT_STREQ(deactivate, "a:::");
    reset();
    apply("deactivate a b c d e");
    EXPECT_STREQ(deactivate, "a:b:c:");
}

TEST_F(settings, nul_bytes_end_lines)
{
    // The 27 bytes include the NUL. It ends "port 1" as a line, and "port 2" is read as the next
    // line, so it wins.
    apply(std::string("port 1\0port 2\nservername s\n", 27));
    EXPECT_STREQ(port, "2");
    EXPECT_STREQ(sname, "s");
    reset();
    // Here the NUL starts a line, so reading stops and neither "port 2" nor servername is applied.
    apply(std::string("port 1\n\0port 2\nservername s\n", 28));
    EXPECT_STREQ(port, "1");
    EXPECT_STREQ(sname, "");
}

TEST_F(settings, a_crlf_line_and_a_last_line_without_feed_are_read)
{
    // The CR is not part of the value, and the last line is applied without a feed.
    apply("servername a\r\nport 2500");
    EXPECT_STREQ(sname, "a");
    EXPECT_STREQ(port, "2500");
}

// A line is split no further than its key needs, however many words follow.
TEST_F(settings, a_64_mib_line_of_words_reads_like_a_short_one)
{
    std::string words;
    // Reserving the full 64 MiB up front avoids repeated reallocation while the words are
    // appended.
    words.reserve(size_t(64) << 20);
    while (words.size() < (size_t(64) << 20)) words += " w";
    // The quoted "b c" counts as one word, and the port line after the huge line must still be
    // applied.
    apply("deactivate a \"b c\" d" + words + "\nport 2402\n");
    EXPECT_STREQ(deactivate, "a:b c:d:");
    EXPECT_STREQ(port, "2402");
}

TEST_F(settings, readsettings_uses_the_working_directory_file)
{
    testkit::tmpdir dir;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // With no quillsync.ini in the working directory, readsettings returns false and leaves the
    // defaults.
    EXPECT_FALSE(readsettings());
    EXPECT_STREQ(port, "2302");
    testkit::writefile(dir.file("quillsync.ini"), "port 2600\npackage u\n");
    EXPECT_TRUE(readsettings());
    EXPECT_STREQ(port, "2600");
    EXPECT_EQ(package.count(), 1);
    // Restores the directory saved before the change, so later tests run from where they started.
    ASSERT_EQ(chdir(old), 0);
}
