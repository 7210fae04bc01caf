// Tests of the memory file behind the block writers: growth figures,
// reading, and positioning that never leaves a gap past the content.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "base/nstream.h"

namespace {

std::string content(const nmemfile& f)
{
    // The content runs to the size, not to the capacity.
    return std::string(reinterpret_cast<const char*>(f.getbuf()), f.getsize());
}

std::string pattern(size_t n, int seed)
{
    std::string s(n, 0);
    // Byte i is (i × 31 + seed) & 0xFF, so each write differs from the last and misplaced bytes
    // show up.
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
    return s;
}

TEST(nmemfile, capacity_follows_the_growth_figures)
{
    struct row {
        const char* name;
        unsigned long initial;
        std::vector<long> writes;
        std::vector<uint32_t> capacities;   // after each write
    };
    // Empty storage grows to 256 or to the end of the write, whichever is more. Otherwise the
    // capacity doubles, or becomes exactly the size needed when doubling is short. From 100 with
    // writes of 60: 60 fits, 120 doubles to 200, 180 fits, 240 doubles to 400. From 4096, a write
    // of 10000 exceeds 8192, so the capacity becomes 10000, and one more byte doubles it to 20000.
    const row rows[] = {
        {"empty grows to 256", 0, {10}, {256}},
        {"empty, big write grows exactly", 0, {300}, {300}},
        {"empty, nothing written", 0, {0}, {0}},
        {"256 exactly then one more", 0, {256, 1}, {256, 512}},
        {"doubling", 4096, {5000}, {8192}},
        {"exact when doubling is not enough", 4096, {10000, 1}, {10000, 20000}},
        {"fits without growth", 4096, {4096}, {4096}},
        {"small writes double", 100, {60, 60, 60, 60}, {100, 200, 200, 400}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        nmemfile f(r.initial);
        EXPECT_EQ(f.capacity, r.initial);
        std::string all;
        for (size_t i = 0; i < r.writes.size(); i++) {
            std::string part = pattern(r.writes[i], static_cast<int>(i));
            EXPECT_EQ(f.write(part.data(), r.writes[i]), r.writes[i]);
            all += part;
            EXPECT_EQ(f.capacity, r.capacities[i]);
            // Each write moves the position to the end of what it wrote.
            EXPECT_EQ(f.position, all.size());
        }
        EXPECT_EQ(content(f), all);
    }
}

TEST(nmemfile, reads_the_content_back_and_stops_at_the_end)
{
    nmemfile f(0);
    std::string data = pattern(100, 7);
    f.write(data.data(), 100);
    EXPECT_EQ(f.setpos(0, 0), 0);

    struct row {
        long ask;
        long got;
        uint32_t position;   // after the read
    };
    // Each row continues where the last one ended: at 80, asking for 50 gets only the 20 bytes
    // left, and at 100 a read gets nothing.
    const row rows[] = {{30, 30, 30}, {0, 0, 30}, {50, 50, 80}, {50, 20, 100}, {10, 0, 100}};
    std::string back;
    for (const row& r : rows) {
        SCOPED_TRACE(r.ask);
        char buf[64] = {};
        EXPECT_EQ(f.read(buf, r.ask), r.got);
        EXPECT_EQ(f.position, r.position);
        back.append(buf, r.got);
    }
    EXPECT_EQ(back, data);
}

TEST(nmemfile, setpos_stays_within_the_content)
{
    struct row {
        const char* name;
        uint32_t start;   // position before the call
        long long offset;
        unsigned long mode;
        long long result;
        uint32_t position;
    };
    // Mode 0 counts from the start, 1 from the position and 2 from the end; any other mode is
    // refused. A target before 0 or past the size of 100 gives -1 and leaves the position as it
    // was.
    const row rows[] = {
        {"to the end", 0, 100, 0, 100, 100},
        {"past the end", 50, 101, 0, -1, 50},
        {"from the end to the start", 50, -100, 2, 0, 0},
        {"from the end, at the end", 0, 0, 2, 100, 100},
        {"from the end, beyond", 50, 1, 2, -1, 50},
        {"from the end, before the start", 50, -101, 2, -1, 50},
        {"back from 0", 0, -1, 1, -1, 0},
        {"forward from 10", 10, 5, 1, 15, 15},
        {"back from 10", 10, -10, 1, 0, 0},
        {"forward past the end", 90, 11, 1, -1, 90},
        {"negative absolute", 50, -1, 0, -1, 50},
        {"huge", 50, 1LL << 40, 0, -1, 50},
        {"mode 3", 50, 0, 3, -1, 50},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        nmemfile f(4096);
        std::string data = pattern(100, 1);
        f.write(data.data(), 100);
        ASSERT_EQ(f.setpos(r.start, 0), r.start);
        EXPECT_EQ(f.setpos(r.offset, r.mode), r.result);
        EXPECT_EQ(f.position, r.position);
        // Positioning never changes the size.
        EXPECT_EQ(f.getsize(), 100u);
    }
}

TEST(nmemfile, writing_after_positioning_overwrites)
{
    struct row {
        const char* name;
        long long at;
        long n;
        uint32_t size;
    };
    // Five bytes written at 98 overwrite two and extend the content to 103; written at 100 they
    // append.
    const row rows[] = {
        {"inside", 10, 5, 100},
        {"across the end", 98, 5, 103},
        {"at the end", 100, 5, 105},
        {"at the start", 0, 100, 100},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        nmemfile f(100);
        std::string data = pattern(100, 3);
        f.write(data.data(), 100);
        ASSERT_EQ(f.setpos(r.at, 0), r.at);
        std::string over(r.n, 'Z');
        EXPECT_EQ(f.write(over.data(), r.n), r.n);
        std::string want = data;
        want.resize(r.size);
        // The expected content is the old bytes, lengthened if the write ran past them, with the
        // written bytes in place.
        want.replace(r.at, r.n, over);
        EXPECT_EQ(content(f), want);
        EXPECT_EQ(f.position, static_cast<uint32_t>(r.at + r.n));
    }
}

TEST(nmemfile, setsize_after_filling_the_buffer_directly_sets_the_content)
{
    nmemfile f(8);
    memcpy(f.getbuf(), "abcdefgh", 8);
    // setsize declares the bytes filled through getbuf; the position stays at 0.
    f.setsize(8);
    EXPECT_EQ(content(f), "abcdefgh");
    EXPECT_EQ(f.position, 0u);
    EXPECT_EQ(f.setpos(0, 2), 8);
    // Shrinking below the position pulls the position back to the new end, 5.
    f.setsize(5);
    EXPECT_EQ(f.position, 5u);
    EXPECT_EQ(content(f), "abcde");
    char c;
    EXPECT_EQ(f.read(&c, 1), 0);
}

// A stream that only writes: positioning is refused by the base class.
class sink : public nstream {
public:
    std::string got;
    long write(const void* data, long n) override
    {
        got.append(static_cast<const char*>(data), n);
        return n;
    }
    // Reads nothing; only write is exercised.
    long read(void*, long) override { return 0; }
};

TEST(nstream, positioning_is_refused_unless_a_stream_offers_it)
{
    sink s;
    nstream& st = s;
    // sink overrides no setpos, so every mode, valid or not, gets the base class's -1.
    for (unsigned long mode = 0; mode < 4; mode++) EXPECT_EQ(st.setpos(0, mode), -1);
    EXPECT_EQ(st.write("ab", 2), 2);
    EXPECT_EQ(s.got, "ab");
}

TEST(nstream, writers_see_the_memory_file_through_the_stream)
{
    nstream* st = new nmemfile(0);
    EXPECT_EQ(st->write("hello", 5), 5);
    // Counting from the end, -5 on 5 bytes reaches the start.
    EXPECT_EQ(st->setpos(-5, 2), 0);
    char buf[5];
    EXPECT_EQ(st->read(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    delete st;   // the memory file's buffer goes with it
}

}  // namespace
