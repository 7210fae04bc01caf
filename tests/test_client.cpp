// The real client binary: showing hand-built files, its command line, and
// talking to a small fake server that drops and damages chunks, or to no
// server at all.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <zlib.h>
#include "base/version.h"
#include "blockmake.h"
#include "clientrun.h"
#include "testkit.h"

using namespace testkit;

#ifdef QS_CLIENT_BIN

namespace {

// Runs the client binary with these arguments in cwd and the given environment entries; the result
// carries its exit code and printed output.
result client(const std::vector<std::string>& args, const std::string& cwd,
              const std::vector<std::string>& env = {})
{
    return runclient(args, cwd, env);
}

// Most checks look for fragments of the output rather than comparing all of it.
bool has(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

}

// ---- show ----

TEST(client, show_tells_file_kinds_and_reports_bad_files)
{
    tmpdir dir;
    std::string block = header("Demo", 2) + mymod() + bigpackage(40);
    // The block is compressed and cut as the fake server below does; at least two chunks are
    // needed so that chunk 1 can be damaged.
    std::vector<std::string> chunks = cut(compressblock(block));
    ASSERT_GE(chunks.size(), 2u);
    // The store file keeps block id 0x100000002, which show prints in hex as 100000002.
    std::string store = storefile(0x100000002ull, chunks);
    std::vector<std::string> damaged = chunks;
    // One flipped bit breaks chunk 1's CRC, so show must name that chunk as damaged.
    damaged[1][5] ^= 1;
    // A package cache file is a little-endian 32-bit checksum, shown as deadbeef, followed by one
    // package record.
    std::string cache = le32(0xDEADBEEF) + mymod();
    // The package record reads url, archive size, name, info url, two reserved texts and priority
    // 10, then its file list.
    std::string deep = header("Deep", 1) + text("u") + le32(0) + text("n") + text("") + text("") + text("") + le32(10);
    // Each name ending in a backslash opens a folder inside the previous one and none is ever
    // closed, so the reader must stop on depth with an error instead of following 200 000 levels.
    for (int i = 0; i < 200000; i++) deep += text("d\\");
    struct row {
        const char* what;
        std::string name;
        std::string bytes;
        int code;
        std::vector<std::string> parts;
    } rows[] = {
        {"store", "addoninfoblock.udp", store, 0,
         {": store file", "block id      : 100000002", "server name   : Demo", "packages      : 2",
          "url           : files/mymod.zip", "priority      : 10 (required)", "mymod.pbo", "0a0b0c0d",
          "priority      : 3 (optional)", "file39.pbo"}},
        {"store renamed", "something.bin", store, 0, {": store file"}},
        {"fetched block", "demo.block", block, 0, {": fetched block", "block size    : ", "file0.pbo"}},
        {"cache", "mymod.zip-package.tmp", cache, 0,
         {": package cache file", "checksum      : deadbeef", "name          : mymod", "addons\\", "1000"}},
        {"truncated store", "addoninfoblock.udp", store.substr(0, store.size() - 10), 1,
         {"Error: ", "store file: truncated: chunk"}},
        {"store with a bad chunk", "addoninfoblock.udp", storefile(1, damaged), 1, {"store file: chunk 1 is damaged"}},
        {"store with extra bytes", "addoninfoblock.udp", store + "x", 1, {"1 bytes follow the last chunk"}},
        {"empty store", "addoninfoblock.udp", le32(1) + le32(0) + le32(0), 1, {"holds no chunks"}},
        {"truncated block", "demo.block", block.substr(0, block.size() - 1), 1, {"block: ends early"}},
        {"block nested 200 000 folders deep", "deep.block", deep, 1, {"block: folders nested too deep"}},
        {"truncated cache", "mymod.zip-package.tmp", cache.substr(0, cache.size() - 3), 1,
         {"package cache file: ends early"}},
        {"text file", "notes.txt", "just some words\nand more words\n", 1,
         {"not a store file, a fetched block or a package cache file"}},
        {"empty file", "empty", "", 1, {"not a store file"}},
    };
    // The kind is judged by the bytes, not the name: the store renamed to something.bin is still a
    // store file, and a text file matches no kind.
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(writefile(dir.file(r.name), r.bytes));
        result res = client({"show", r.name}, dir.path());
        EXPECT_EQ(res.code, r.code) << res.out;
        for (const auto& part : r.parts) EXPECT_TRUE(has(res.out, part)) << part << "\n" << res.out;
        // A failing show exits with 1 and prints exactly one line, the error.
        if (r.code) {
            EXPECT_EQ(std::count(res.out.begin(), res.out.end(), '\n'), 1) << res.out;
        }
    }
    result missing = client({"show", "nosuchfile"}, dir.path());
    EXPECT_EQ(missing.code, 1);
    EXPECT_TRUE(has(missing.out, "Error: nosuchfile: cannot open the file")) << missing.out;
}

TEST(client, show_json_gives_the_whole_block)
{
    tmpdir dir;
    std::string block = header("S", 1) + mymod();
    ASSERT_TRUE(writefile(dir.file("b"), block));
    result res = client({"show", "b", "--json"}, dir.path());
    EXPECT_EQ(res.code, 0);
    EXPECT_EQ(res.out,
              "{\"file\":\"b\",\"kind\":\"block\",\"blocksize\":80,\"block\":{\"version\":1,\"servername\":\"S\","
              "\"serverinfo\":\"\",\"serveradmin\":\"\",\"voiceserver\":\"\",\"deactivate\":\"\",\"reserved6\":\"\","
              "\"reserved7\":\"\",\"reserved8\":\"\",\"reserved9\":\"\",\"reserved10\":\"\",\"packages\":[{\"url\":"
              "\"files/mymod.zip\",\"archivesize\":1234,\"name\":\"mymod\",\"infourl\":\"\",\"reserved1\":\"\","
              "\"reserved2\":\"\",\"priority\":10,\"filecount\":1,\"files\":[{\"name\":\"addons\\\\\",\"files\":"
              "[{\"name\":\"mymod.pbo\",\"size\":1000,\"crc\":\"0a0b0c0d\"}]}]}]}}\n");
}

// Folders in folders, an empty one, and files after a folder: the text form
// indents them, the JSON form nests them with commas between siblings.
TEST(client, show_prints_nested_and_empty_folders_in_both_forms)
{
    tmpdir dir;
    std::string record = text("u") + le32(7) + text("n") + text("i") + text("r1") + text("") + le32(3) +
                         filerec("top.pbo", 1, 2) + text("a\\") + text("b\\") + filerec("deep.pbo", 3, 4) +
                         text("") + text("empty\\") + text("") + filerec("mid.pbo", 5, 6) + text("") +
                         filerec("last.pbo", 7, 8) + text("");
    ASSERT_TRUE(writefile(dir.file("nested.block"), header("N", 1) + record));
    // The same record after a checksum makes a cache file, which prints the same tree two spaces
    // less indented because it has no package heading.
    ASSERT_TRUE(writefile(dir.file("nested.zip-package.tmp"), le32(0x01020304) + record));
    struct row {
        std::vector<std::string> args;
        std::string out;
    } rows[] = {
        {{"show", "nested.block"},
         "nested.block: fetched block\n"
         "block size    : 120 bytes\n"
         "server name   : N\n"
         "server info   : \n"
         "server admin  : \n"
         "voice server  : \n"
         "deactivate    : \n"
         "packages      : 1\n"
         "\n"
         "package 1\n"
         "  url           : u\n"
         "  archive size  : 7 bytes\n"
         "  name          : n\n"
         "  info url      : i\n"
         "  reserved 1    : r1\n"
         "  priority      : 3 (optional)\n"
         "  files         : 4\n"
         "    top.pbo                                          1  00000002\n"
         "    a\\\n"
         "      b\\\n"
         "        deep.pbo                                     3  00000004\n"
         "      empty\\\n"
         "      mid.pbo                                        5  00000006\n"
         "    last.pbo                                         7  00000008\n"},
        {{"show", "nested.block", "--json"},
         "{\"file\":\"nested.block\",\"kind\":\"block\",\"blocksize\":120,\"block\":{\"version\":1"
         ",\"servername\":\"N\",\"serverinfo\":\"\",\"serveradmin\":\"\",\"voiceserver\":\"\""
         ",\"deactivate\":\"\",\"reserved6\":\"\",\"reserved7\":\"\",\"reserved8\":\"\",\"reserved9\":\"\""
         ",\"reserved10\":\"\",\"packages\":[{\"url\":\"u\",\"archivesize\":7,\"name\":\"n\",\"infourl\":\"i\""
         ",\"reserved1\":\"r1\",\"reserved2\":\"\",\"priority\":3,\"filecount\":4"
         ",\"files\":[{\"name\":\"top.pbo\",\"size\":1,\"crc\":\"00000002\"},{\"name\":\"a\\\\\""
         ",\"files\":[{\"name\":\"b\\\\\",\"files\":[{\"name\":\"deep.pbo\",\"size\":3,\"crc\":\"00000004\"}]}"
         ",{\"name\":\"empty\\\\\",\"files\":[]},{\"name\":\"mid.pbo\",\"size\":5,\"crc\":\"00000006\"}]}"
         ",{\"name\":\"last.pbo\",\"size\":7,\"crc\":\"00000008\"}]}]}}\n"},
        {{"show", "nested.zip-package.tmp"},
         "nested.zip-package.tmp: package cache file\n"
         "checksum      : 01020304\n"
         "url           : u\n"
         "archive size  : 7 bytes\n"
         "name          : n\n"
         "info url      : i\n"
         "reserved 1    : r1\n"
         "priority      : 3 (optional)\n"
         "files         : 4\n"
         "  top.pbo                                            1  00000002\n"
         "  a\\\n"
         "    b\\\n"
         "      deep.pbo                                       3  00000004\n"
         "    empty\\\n"
         "    mid.pbo                                          5  00000006\n"
         "  last.pbo                                           7  00000008\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[1] + (r.args.size() > 2 ? " --json" : ""));
        result res = client(r.args, dir.path());
        EXPECT_EQ(res.code, 0);
        EXPECT_EQ(res.out, r.out);
    }
}

TEST(client, show_escapes_control_bytes)
{
    tmpdir dir;
    // The server name holds an escape byte, a double quote and the byte 0xE9.
    ASSERT_TRUE(writefile(dir.file("b"), header("A\x1b[2J\"\xe9", 0)));
    result text = client({"show", "b"}, dir.path());
    // The text form writes the escape byte as \x1b and leaves the quote and 0xE9 as they are.
    EXPECT_TRUE(has(text.out, "server name   : A\\x1b[2J\"\xe9\n")) << text.out;
    result json = client({"show", "b", "--json"}, dir.path());
    EXPECT_TRUE(has(json.out, "\"servername\":\"A\\u001b[2J\\\"\\u00e9\"")) << json.out;
}

TEST(client, command_line_errors_print_one_error_line)
{
    tmpdir dir;
    // Each row is wrong in one way: a missing or extra operand, an unknown command or option, port
    // 0 or 70000, an empty host, an unknown protocol, -o with no value, an option that does not
    // fit the command, or a zero timeout.
    const std::vector<std::string> rows[] = {
        {"show"}, {"show", "a", "b"}, {"list", "x"}, {"query", "h", "--bogus"}, {"query", "h:0"},
        {"query", "h:70000"}, {"query", ":2322"}, {"query", "h", "--protocol", "x"}, {"fetch", "h", "-o"},
        {"show", "f", "--password", "p"}, {"query", "h", "-o", "f"}, {"query", "h", "--timeout", "0"},
        // the protocol version's old name must not quietly print the client's own
        {"query", "h", "--version", "1039"}, {"query", "h", "--version"},
    };
    for (const auto& args : rows) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        SCOPED_TRACE(line);
        result res = client(args, dir.path());
        EXPECT_EQ(res.code, 2) << res.out;
        // rfind from position 0 tests that the output starts with the error prefix.
        EXPECT_EQ(res.out.rfind("Error: ", 0), 0u) << res.out;
        EXPECT_EQ(std::count(res.out.begin(), res.out.end(), '\n'), 1) << res.out;
    }
}

TEST(client, version_prints_the_clients_own_version)
{
    tmpdir dir;
    // Alone, --version prints the client's version; after query it is rejected, as the rows above
    // check.
    result res = client({"--version"}, dir.path());
    EXPECT_EQ(res.code, 0);
    EXPECT_EQ(res.out, std::string("quillsync-client ") + QS_VERSION + "\n");
}

// A name under .invalid never resolves; a closed UDP port on 127.0.0.1
// answers at once with port unreachable. Both must end long before the
// 5 tries of 10 s that the client would wait for a silent server.
TEST(client, an_unknown_host_and_an_unreachable_port_end_at_once_with_their_codes)
{
    tmpdir dir;
    std::string closed = "127.0.0.1:" + std::to_string(freeudpport());
    struct row {
        const char* what;
        std::string target;
        int code;
        std::string error;
    } rows[] = {
        {"unknown host", "nosuch.invalid:2322", 7, "Error: host not found: nosuch.invalid ("},
        {"closed port", closed, 3, "Error: no answer from " + closed + ": port unreachable (no server listens there)\n"},
    };
    for (const row& r : rows) {
        for (const char* command : {"query", "fetch"}) {
            SCOPED_TRACE(std::string(r.what) + ", " + command);
            // Running the binary directly bounds both the read and the wait to 3 s, far below the
            // 50 s that 5 tries of 10 s would take.
            proc p({QS_CLIENT_BIN, command, r.target, "--timeout", "10000", "--tries", "5"}, dir.path(), {}, false);
            std::string out = p.rest(3000);
            EXPECT_EQ(p.wait(3000), r.code) << out;
            // Both commands end the same way for each target; the unknown host's line goes on with
            // a reason after the parenthesis, which is not checked.
            EXPECT_EQ(out.rfind(r.error, 0), 0u) << out;
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        }
    }
}

// ---- query and fetch against a fake server ----

namespace {

// Answers queries and sends chunks at once (no pacing), leaving chunks out or
// damaging them as told, and records what it was asked.
class fakeserver {
public:
    udppeer sock;
    // The compressed block cut into chunks in order; their count is what a query reports.
    std::vector<std::string> chunks;
    // Sent as two 32-bit halves, low half first, and printed by the client as abc00000123.
    uint64_t id = 0xabc00000123ull;
    // While empty, every well-formed query is answered.
    std::string password;
    // Sent only to clients of version 1040 or later; age is in milliseconds, so 1234 shows as
    // 1.234 s.
    unsigned state = 2, age = 1234;
    // dropfirst and damagefirst act only during the first request for all chunks; alwaysdamaged
    // and neversent act on every send, single resends included.
    std::set<int> dropfirst, damagefirst, alwaysdamaged, neversent;

    // Held by handle for each packet, so tests hold it too while reading the counters or changing
    // fields once the server runs.
    std::mutex lock;
    // Indexes asked for one at a time, in arrival order, repeats kept.
    std::vector<int> resends;
    // Requests for all chunks; the first of them is the one the first-time faults apply to.
    int allrequests = 0;
    // Counts every well-formed query, including those refused for a wrong password.
    int queries = 0;

    explicit fakeserver(const std::string& block) : chunks(cut(compressblock(block))) {}
    // Setting stop ends run at its next check, after the current receive returns, and the join
    // waits for that.
    ~fakeserver()
    {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    // Tests set the fault fields before this; afterwards the server thread reads them from handle.
    void start() { thread = std::thread([this] { run(); }); }
    std::string where() const { return "127.0.0.1:" + std::to_string(sock.port()); }

private:
    std::atomic<bool> stop{false};
    std::thread thread;

    // The short wait in each receive lets run notice stop soon after the destructor sets it.
    void run()
    {
        // Bounded: the test ends it, and the client gives up on its own.
        for (int i = 0; i < 2000 && !stop; i++) {
            std::string d;
            int from;
            if (sock.recv(d, 20, &from)) handle(d, from);
        }
    }

    void sendchunk(int i, int to, bool first)
    {
        // first is true only while answering the first request for all chunks.
        if (neversent.count(i) || (first && dropfirst.count(i))) return;
        std::string c = chunks[i];
        // XOR with 0x55 always changes the middle byte, so the chunk's CRC check fails.
        if (alwaysdamaged.count(i) || (first && damagefirst.count(i))) c[c.size() / 2] ^= 0x55;
        sock.send(to, c);
    }

    void handle(const std::string& d, int from)
    {
        std::lock_guard<std::mutex> g(lock);
        // Every packet starts with a 16-bit version and a 16-bit kind; shorter ones are ignored.
        if (d.size() < 4) return;
        unsigned kind = getle16(d, 2);
        // A query is kind 0 carrying a NUL-terminated password from offset 4; the check on the
        // last byte ensures find meets a NUL.
        if (kind == 0 && d.size() > 4 && d.back() == 0) {
            queries++;
            // The comparison is exact, so a password differing only in case is refused.
            if (!password.empty() && d.substr(4, d.find('\0', 4) - 4) != password) {
                sock.send(from, le16(0x8001) + le16(0xFFFF));
                return;
            }
            // The answer is kind 0x8000, the chunk count in 16 bits, then the id's low and high 32
            // bits.
            std::string a = le16(0x8000) + le16(static_cast<unsigned>(chunks.size())) +
                            le32(static_cast<unsigned>(id)) + le32(static_cast<unsigned>(id >> 32));
            // Only a query of version 1040 or more gets the age and game state, so --protocol 1039
            // shows neither.
            if (getle16(d, 0) >= 1040) a += le32(age) + le16(state);
            sock.send(from, a);
        } else if (kind == 1 && d.size() == 4) {
            // Kind 1, exactly 4 bytes, asks for all chunks; only the very first such request
            // counts as first.
            bool first = allrequests++ == 0;
            for (size_t i = 0; i < chunks.size(); i++) sendchunk(static_cast<int>(i), from, first);
        } else if (kind == 2 && d.size() == 6) {
            // Kind 2, exactly 6 bytes, asks for one chunk by its 16-bit index; an index past the
            // end is recorded but gets no answer.
            int index = static_cast<int>(getle16(d, 4));
            resends.push_back(index);
            if (index < static_cast<int>(chunks.size())) sendchunk(index, from, false);
        }
    }
};

// Large enough that the compressed block spans several chunks; the last package's files run up to
// file59.pbo.
std::string demoblock() { return header("Fake", 2) + mymod() + bigpackage(60); }

}

TEST(client, query_reports_chunks_block_id_and_game_state)
{
    tmpdir dir;
    fakeserver srv(demoblock());
    srv.password = "sesame";
    srv.start();
    std::string n = std::to_string(srv.chunks.size());
    struct row {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int code;
        std::vector<std::string> parts;
        std::vector<std::string> absent;
    } rows[] = {
        {"version 1040", {"--password", "sesame"}, {}, 0,
         {"chunks      : " + n, "block id    : abc00000123", "game state  : 2, for 1.234 s"}, {}},
        {"version 1039", {"--password", "sesame", "--protocol", "1039"}, {}, 0, {"block id    : abc00000123"},
         {"game state"}},
        {"json", {"--password", "sesame", "--json"}, {}, 0,
         {"{\"server\":\"" + srv.where() + "\",\"chunks\":" + n +
          ",\"blockid\":\"abc00000123\",\"gamestate\":2,\"age\":1234}"},
         {}},
        {"password from the environment", {}, {"QUILLSYNC_PASSWORD=sesame"}, 0, {"block id"}, {}},
        {"wrong password", {"--password", "Sesame"}, {}, 4, {"Error: wrong password"}, {"block id"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Every row queries the same server with a 3 s timeout and then adds its own options or
        // environment.
        std::vector<std::string> args = {"query", srv.where(), "--timeout", "3000"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        result res = client(args, dir.path(), r.env);
        EXPECT_EQ(res.code, r.code) << res.out;
        for (const auto& part : r.parts) EXPECT_TRUE(has(res.out, part)) << part << "\n" << res.out;
        for (const auto& part : r.absent) EXPECT_FALSE(has(res.out, part)) << part << "\n" << res.out;
    }
    // No game state reported: the age the server sends with it means nothing.
    {
        // The server thread reads these fields in handle, so they change only under its lock.
        std::lock_guard<std::mutex> g(srv.lock);
        // State 0xFFFF means no game state; the age sent with it must not appear, not even its
        // leading digits.
        srv.state = 0xFFFF;
        srv.age = 2092991863u;
    }
    result text = client({"query", srv.where(), "--password", "sesame"}, dir.path());
    EXPECT_EQ(text.code, 0) << text.out;
    EXPECT_TRUE(has(text.out, "game state  : none reported\n")) << text.out;
    EXPECT_FALSE(has(text.out, "2092991")) << text.out;
    result json = client({"query", srv.where(), "--password", "sesame", "--json"}, dir.path());
    // In JSON the game state is null and no age field follows.
    EXPECT_TRUE(has(json.out, ",\"gamestate\":null}\n")) << json.out;
}

TEST(client, no_answer_ends_after_the_given_tries)
{
    tmpdir dir;
    // A bound socket that never answers, so the client's queries stay queued for counting.
    udppeer silent;
    std::string where = "127.0.0.1:" + std::to_string(silent.port());
    for (const char* command : {"query", "fetch"}) {
        SCOPED_TRACE(command);
        result res = client({command, where, "--timeout", "200", "--tries", "2"}, dir.path());
        EXPECT_EQ(res.code, 3) << res.out;
        EXPECT_TRUE(has(res.out, "Error: no answer from " + where + " after 2 tries of 200 ms")) << res.out;
        std::string got;
        int queries = 0;
        while (silent.recv(got, 0)) queries++;
        EXPECT_EQ(queries, 2);
    }
}

TEST(client, fetch_asks_again_for_lost_and_damaged_chunks)
{
    tmpdir dir;
    std::string block = demoblock();
    fakeserver srv(block);
    // Chunks 1 and 2 must exist, with more after them.
    ASSERT_GE(srv.chunks.size(), 4u);
    // Chunk 1 is lost and chunk 2 damaged only on the first pass, so one resend of each is enough.
    srv.dropfirst = {1};
    srv.damagefirst = {2};
    srv.start();
    result res = client({"fetch", srv.where(), "-o", "got.block", "--timeout", "300"}, dir.path());
    ASSERT_EQ(res.code, 0) << res.out;
    // The file holds the uncompressed block byte for byte.
    EXPECT_EQ(readfile(dir.file("got.block")), block);
    EXPECT_TRUE(has(res.out, "asking again for 2 missing chunks")) << res.out;
    EXPECT_TRUE(has(res.out, "wrote " + std::to_string(block.size()) + " bytes to got.block (block id abc00000123"))
        << res.out;
    // The server thread may still be running, so its counters are read under its lock.
    std::lock_guard<std::mutex> g(srv.lock);
    EXPECT_EQ(srv.allrequests, 1);
    // Compared as a set, so the client may ask for a chunk more than once as long as it asks only
    // for 1 and 2.
    EXPECT_EQ(std::set<int>(srv.resends.begin(), srv.resends.end()), (std::set<int>{1, 2}));
    EXPECT_EQ(srv.queries, 2);   // the first, and a fresh one before asking again
    result shown = client({"show", "got.block"}, dir.path());
    EXPECT_TRUE(has(shown.out, ": fetched block")) << shown.out;
}

TEST(client, fetch_without_file_shows_the_block)
{
    tmpdir dir;
    fakeserver srv(demoblock());
    srv.start();
    // Without -o the fetched block is printed, labelled with the server address instead of a file
    // name.
    result text = client({"fetch", srv.where(), "--timeout", "2000"}, dir.path());
    EXPECT_EQ(text.code, 0) << text.out;
    EXPECT_TRUE(has(text.out, srv.where() + ": fetched block")) << text.out;
    EXPECT_TRUE(has(text.out, "server name   : Fake")) << text.out;
    // The progress line counts received chunks against the total.
    EXPECT_TRUE(has(text.out, "received " + std::to_string(srv.chunks.size()) + " of ")) << text.out;
    result json = client({"fetch", srv.where(), "--json"}, dir.path());
    EXPECT_EQ(json.code, 0) << json.out;
    EXPECT_TRUE(has(json.out, "{\"file\":\"" + srv.where() + "\",\"kind\":\"block\",\"blockid\":\"abc00000123\",\"chunks\":" +
                                  std::to_string(srv.chunks.size()) + ",\"compressedsize\":"))
        << json.out;
    // The last file of the big package shows the whole file list is in the JSON.
    EXPECT_TRUE(has(json.out, "{\"name\":\"file59.pbo\",")) << json.out;
}

TEST(client, fetch_to_a_file_tells_in_json_what_it_wrote)
{
    tmpdir dir;
    std::string block = demoblock();
    fakeserver srv(block);
    srv.start();
    // With --json and -o the client prints one JSON object instead of the wrote line;
    // compressedsize is the size of the compressed block.
    result res = client({"fetch", srv.where(), "-o", "got.block", "--json"}, dir.path());
    EXPECT_EQ(res.code, 0) << res.out;
    EXPECT_EQ(readfile(dir.file("got.block")), block);
    EXPECT_TRUE(has(res.out, "{\"server\":\"" + srv.where() + "\",\"file\":\"got.block\",\"bytes\":" +
                                 std::to_string(block.size()) + ",\"blockid\":\"abc00000123\",\"chunks\":" +
                                 std::to_string(srv.chunks.size()) + ",\"compressedsize\":" +
                                 std::to_string(compressblock(block).size()) + "}\n"))
        << res.out;
    EXPECT_FALSE(has(res.out, "wrote ")) << res.out;

    // A file that cannot be written is an error that says why.
    for (const std::string& where : {std::string("/dev/full"), dir.file("no/such/folder")}) {
        result bad = client({"fetch", srv.where(), "-o", where}, dir.path());
        EXPECT_EQ(bad.code, 1) << bad.out;
        EXPECT_TRUE(has(bad.out, "cannot write " + where + ": " +
                                     (where == "/dev/full" ? "No space left on device" : "No such file or directory")))
            << bad.out;
    }
}

TEST(client, fetch_gives_up_after_its_rounds_of_asking_again)
{
    tmpdir dir;
    struct row {
        const char* what;
        // A pointer to member picks which fault set of each fresh server gets chunk 2.
        std::set<int> fakeserver::*fault;
        const char* error;
    } rows[] = {
        {"damaged each time", &fakeserver::alwaysdamaged, "Error: chunk 2 stayed damaged after 2 rounds of asking again"},
        {"never sent", &fakeserver::neversent, "Error: chunk 2 never arrived after 2 rounds of asking again"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fakeserver srv(demoblock());
        srv.*r.fault = {2};
        srv.start();
        result res = client({"fetch", srv.where(), "-o", "x", "--timeout", "200", "--tries", "2"}, dir.path());
        // Giving up exits with 5 and leaves no output file behind.
        EXPECT_EQ(res.code, 5) << res.out;
        EXPECT_TRUE(has(res.out, r.error)) << res.out;
        EXPECT_FALSE(exists(dir.file("x")));
        std::lock_guard<std::mutex> g(srv.lock);
        // Exactly two single requests, both for chunk 2, one per round of asking again.
        EXPECT_EQ(srv.resends, (std::vector<int>{2, 2}));
    }
}

TEST(client, fetch_asks_for_all_again_when_nothing_came)
{
    tmpdir dir;
    std::string block = demoblock();
    fakeserver srv(block);
    // Every chunk is dropped on the first pass, so nothing arrives at first.
    for (int i = 0; i < static_cast<int>(srv.chunks.size()); i++) srv.dropfirst.insert(i);
    srv.start();
    result res = client({"fetch", srv.where(), "-o", "b", "--timeout", "300"}, dir.path());
    EXPECT_EQ(res.code, 0) << res.out;
    EXPECT_EQ(readfile(dir.file("b")), block);
    std::lock_guard<std::mutex> g(srv.lock);
    // With nothing received, the client repeats the request for all chunks instead of asking for
    // each one, so there are two such requests and no single resends.
    EXPECT_EQ(srv.allrequests, 2);
    EXPECT_TRUE(srv.resends.empty());
}

TEST(client, fetch_with_a_wrong_password_fails)
{
    tmpdir dir;
    fakeserver srv(demoblock());
    srv.password = "right";
    srv.start();
    // A refused password ends fetch with code 4 before any file is written.
    result res = client({"fetch", srv.where(), "--password", "wrong", "-o", "b"}, dir.path());
    EXPECT_EQ(res.code, 4) << res.out;
    EXPECT_TRUE(has(res.out, "Error: wrong password")) << res.out;
    EXPECT_FALSE(exists(dir.file("b")));
}

#endif
