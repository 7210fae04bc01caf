// The block unpacker: a good block, and each way a compressed block can
// lie about its length or be cut or damaged.
#include <gtest/gtest.h>
#include <string>
#include "base/nstream.h"
#include "tools/blockunpack.h"
#include "blockmake.h"
#include "testkit.h"

using namespace testkit;

TEST(blockunpack, a_good_block_unpacks_and_bad_lengths_cuts_and_damage_fail)
{
    std::string block = header("Server", 1) + mymod();
    std::string good = compressblock(block);
    // The compressed block minus its first four bytes, which hold the length field; several rows
    // put a different length field in front of these same bytes.
    std::string body = good.substr(4);
    struct row {
        const char* what;
        std::string bytes;
        const char* error;   // empty: unpacks to the block
    } rows[] = {
        {"good", good, ""},
        {"three bytes", good.substr(0, 3), "shorter than its length field"},
        {"length too small", le32(static_cast<unsigned>(block.size() - 1)) + body, "beyond its length field"},
        {"length too large", le32(static_cast<unsigned>(block.size() + 1)) + body, "its length field says"},
        {"cut stream", good.substr(0, good.size() - 3), "cut short"},
        {"bytes after", good + "zz", "follow the zlib stream"},
        {"not zlib", le32(5) + "hello", "damaged"},
        {"length beyond limit", le32(unpacklimit + 1) + body, "64 MiB"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        nmemfile out(64);
        NSTR why;
        // The row's own byte count is passed, so a cut or extended buffer is seen at its real size
        // rather than at the size the length field claims.
        bool ok = unpackblock(bytes(r.bytes), static_cast<uint32_t>(r.bytes.size()), out, why);
        // An empty error text marks the one row that must unpack to the original block; every
        // other row must fail with a reason containing its text.
        if (!*r.error) {
            ASSERT_TRUE(ok) << why;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out.getbuf()), out.getsize()), block);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(std::string(why).find(r.error), std::string::npos) << why;
        }
    }
}
