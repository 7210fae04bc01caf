// Member verification on several workers: whatever their number, a package
// gives the same block bytes, the same content checksum and, when it is
// damaged, the failure of its first damaged member in archive order.
#include <gtest/gtest.h>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>
#include "base/nstream.h"
#include "infoblock/layout.h"
#include "package/verifier.h"
#include "package/zipper.h"
#include "testkit.h"
#include "zipfixture.h"

using namespace testkit;

namespace {

const char* const readfail = "Error: Problems reading the archive";
const char* const crcfail = "Error: CRC32 error verifying archive";

// What one build of the package left: the builder's message ("" when the
// tree was built), the content checksum and the package record.
struct outcome {
    std::string message;
    uint32_t crcxor = 0;
    std::string record;
};

outcome indexpkg(const std::string& path, int workers)
{
    outcome o;
    zipper z(path.c_str(), 10);
    z.url = "http://127.0.0.1/p.zip";
    z.workers = workers;
    EXPECT_TRUE(z.readqsblock());
    bool built = z.buildentrytree();
    if (!built) o.message = z.crcerror ? crcfail : readfail;
    o.crcxor = z.crcxor;
    if (built) {
        nmemfile m(4096);
        EXPECT_GT(buildbin(m, z), 0);
        o.record.assign(reinterpret_cast<const char*>(m.getbuf()), m.getsize());
    }
    return o;
}

// Stored and deflated members of many sizes, empty ones, a folder entry,
// members no rule takes, and a few large ones that the workers take first.
std::vector<ziprow> mixed()
{
    std::vector<ziprow> rows = {{"quill-sync.txt", "QUILLSYNC_START\nIGNORE *.txt\nINSTALLPATH *\nQUILLSYNC_END\n"},
                                {"empty.pbo", "", stored},
                                {"docs/", ""},
                                {"empty2.pbo", ""},
                                {"big/text.pbo", textdata(200000, 1)},
                                {"big/noise.pbo", noisedata(150000, 2), stored}};
    for (unsigned i = 0; i < 24; i++) {
        std::string name = "part" + std::to_string(i % 4) + "/m" + std::to_string(i) + (i % 7 ? ".pbo" : ".txt");
        std::string data = i % 3 == 2 ? noisedata(1000 + 2000 * i, 10 + i) : textdata(500 + 3000 * i, 10 + i);
        rows.push_back({name, data, i % 2 ? stored : 0u});
    }
    return rows;
}

struct damage {
    size_t at;      // row index the member goes in at
    ziprow row;
};

struct workcase {
    const char* what;
    std::vector<damage> damages;
    const char* message;   // "" when the package builds
};

TEST(verifier, any_worker_count_gives_the_same_block_and_failure)
{
    const std::string d = textdata(30000, 3), large = textdata(1100000, 4);
    const std::vector<ziprow> base = mixed();
    const size_t middle = base.size() / 2, last = base.size();
    const workcase cases[] = {
        {"sound", {}, ""},
        {"data shorter than recorded in the middle", {{middle, {"bad.pbo", d, halfdata}}}, crcfail},
        {"wrong CRC at full length in the middle", {{middle, {"bad.pbo", d, badcrc | stored}}}, readfail},
        {"data shorter than recorded, last", {{last, {"bad.pbo", d, halfdata | stored}}}, crcfail},
        {"wrong CRC at full length, last", {{last, {"bad.pbo", d, badcrc}}}, readfail},
        // The later member is large (1 MiB or more), so a worker takes it first.
        {"a short member before a larger unreadable one",
         {{middle, {"bad.pbo", d, halfdata}}, {last, {"late.pbo", large, badcrc}}}, crcfail},
        {"an unreadable member before a larger short one",
         {{middle, {"bad.pbo", d, badcrc}}, {last, {"late.pbo", large, halfdata}}}, readfail},
        {"an ignored member is verified too", {{middle, {"bad.txt", d, halfdata}}}, crcfail},
        {"a destination out of its folder before a short member",
         {{middle, {"a/../../evil.pbo", d}}, {last, {"late.pbo", large, halfdata}}}, readfail},
        {"a short member before one that cannot be inflated",
         {{middle, {"bad.pbo", d, halfdata}}, {last, {"late.pbo", d, encrypt}}}, crcfail},
    };
    const int counts[] = {2, 3, 8, verifyworkers()};
    for (const workcase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ziprow> rows = base;
        for (auto it = c.damages.rbegin(); it != c.damages.rend(); ++it)
            rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(it->at), it->row);
        tmpdir dir;
        ASSERT_TRUE(writezip(dir.file("p.zip"), rows));
        outcome one = indexpkg(dir.file("p.zip"), 1);
        EXPECT_EQ(one.message, c.message);
        EXPECT_EQ(one.record.empty(), *c.message != 0);
        for (int n : counts) {
            SCOPED_TRACE("workers " + std::to_string(n));
            outcome many = indexpkg(dir.file("p.zip"), n);
            EXPECT_EQ(many.message, one.message);
            EXPECT_EQ(many.crcxor, one.crcxor);
            EXPECT_EQ(many.record, one.record);
        }
    }
}

// The list is read and verified a batch at a time through the handle that
// verifies too; each member must still be taken exactly once.
TEST(verifier, members_of_several_batches_are_each_taken_once)
{
    const int members = 2 * static_cast<int>(verifybatch) + 10;
    std::vector<ziprow> rows = {{"quill-sync.txt", "QUILLSYNC_START\nINSTALLPATH *.pbo\nQUILLSYNC_END\n"}};
    uint32_t expect = crcof(rows[0].data);
    for (int i = 0; i < members; i++) {
        rows.push_back({"f/" + std::to_string(i) + ".pbo", std::to_string(i), stored});
        expect ^= crcof(rows.back().data);
    }
    tmpdir dir;
    ASSERT_TRUE(writezip(dir.file("p.zip"), rows));
    for (int n : {1, 3}) {
        SCOPED_TRACE("workers " + std::to_string(n));
        zipper z(dir.file("p.zip").c_str(), 10);
        z.workers = n;
        ASSERT_TRUE(z.readqsblock());
        ASSERT_TRUE(z.buildentrytree());
        EXPECT_EQ(z.crcxor, expect);
        ASSERT_EQ(z.root->sub.count(), 1);
        EXPECT_EQ(z.root->sub[0]->sub.count(), members);
    }
}

TEST(verifier, the_content_checksum_covers_every_file_member)
{
    std::vector<ziprow> rows = mixed();
    uint32_t expect = 0;
    for (const ziprow& r : rows)
        if (r.name.back() != '/') expect ^= crcof(r.data);
    tmpdir dir;
    ASSERT_TRUE(writezip(dir.file("p.zip"), rows));
    EXPECT_EQ(indexpkg(dir.file("p.zip"), 8).crcxor, expect);
}

}
