// The chunk collector on an injected clock: intact, damaged and duplicate
// chunks, the join, the quiet interval across a wrap of the tick, and the
// bounded rounds of asking again.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "base/nstream.h"
#include "tools/chunkcollect.h"
#include "blockmake.h"
#include "testkit.h"

using namespace testkit;

TEST(chunkcollect, collects_joins_and_counts_damage)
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

TEST(chunkcollect, asks_again_after_a_quiet_interval_for_bounded_rounds)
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
