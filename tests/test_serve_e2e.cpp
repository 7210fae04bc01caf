// The server binary serving a stored block: query answers, the wrong
// password, all chunks in order, a resend, two clients at once, the game
// server's status and the browser announcement. Real sockets on loopback,
// a send delay of 20 ms, and every wait bounded.
#include <gtest/gtest.h>
#include <memory>
#include "servicekit.h"

using namespace servicekit;
using testkit::le16;
using testkit::le32;
using testkit::proc;
using testkit::udppeer;

namespace {

const int nchunks = storedcount;
const uint64_t blockid = 0x5eed00c0ffeeull;

class serve : public ::testing::Test {
protected:
    testkit::tmpdir dir;
    int game = 0;
    int port = 0;
    std::unique_ptr<proc> server;

    void start(const std::string& settings = "", const std::vector<std::string>& env = {})
    {
        std::string store = le32(static_cast<unsigned>(blockid)) + le32(static_cast<unsigned>(blockid >> 32)) +
                            le32(nchunks);
        for (int i = 0; i < nchunks; i++) store += le32(static_cast<unsigned>(storedchunk(i).size())) + storedchunk(i);
        ASSERT_TRUE(testkit::writefile(dir.file("addoninfoblock.udp"), store));
        game = testkit::freegameport();
        ASSERT_GT(game, 0);
        port = game + 20;
        ASSERT_TRUE(testkit::writefile(dir.file("quillsync.ini"), "port " + std::to_string(game) +
                                       "\npassword pw\nsenddelay 20\n" + settings));
        server.reset(new proc({QS_SERVER_BIN}, dir.path(), env, false));
        ASSERT_TRUE(server->waitfor("Server started", 10000)) << server->seen();
    }
    void TearDown() override
    {
        if (server) server->kill();
    }
    std::string ask(udppeer& p, const std::string& d)
    {
        std::string got;
        if (!p.send(port, d) || !p.recv(got, 3000)) return "";
        return got;
    }
    // Up to n datagrams; stops early after 2 s without one.
    std::vector<std::string> take(udppeer& p, int n)
    {
        std::vector<std::string> got;
        std::string d;
        while (static_cast<int>(got.size()) < n && p.recv(d, 2000)) got.push_back(d);
        return got;
    }
    std::string from(const udppeer& p) { return "127.0.0.1:" + std::to_string(p.port()); }
};

TEST_F(serve, answers_queries_and_refuses_a_wrong_password)
{
    start();
    udppeer client;
    std::string head = le16(0x8000) + le16(nchunks) + le32(static_cast<unsigned>(blockid)) +
                       le32(static_cast<unsigned>(blockid >> 32));
    EXPECT_EQ(ask(client, query(1039, "pw")), head);
    EXPECT_TRUE(server->waitfor("Query from " + from(client) + " version 1039", 3000));
    std::string got = ask(client, query(1040, "pw"));
    ASSERT_EQ(got.size(), 18u);
    EXPECT_EQ(got.substr(0, 12), head);
    EXPECT_EQ(testkit::getle16(got, 16), 0xFFFFu);   // no game server answers
    EXPECT_TRUE(server->waitfor("Query from " + from(client) + " version 1040", 3000));
    EXPECT_EQ(ask(client, query(1040, "PW")), std::string("\x01\x80\xff\xff", 4));
    EXPECT_TRUE(server->waitfor("Query with wrong password from " + from(client), 3000));
}

TEST_F(serve, sends_all_chunks_in_order_and_a_resend)
{
    start();
    udppeer client;
    // Without a query carrying the password the request goes unanswered.
    ASSERT_TRUE(client.send(port, chunkrequest()));
    std::string d;
    EXPECT_FALSE(client.recv(d, 300));
    ASSERT_EQ(ask(client, query(1040, "pw")).size(), 18u);
    ASSERT_TRUE(client.send(port, chunkrequest()));
    std::vector<std::string> got = take(client, nchunks);
    ASSERT_EQ(got.size(), static_cast<size_t>(nchunks));
    for (int i = 0; i < nchunks; i++) EXPECT_EQ(got[i], storedchunk(i)) << i;
    EXPECT_TRUE(server->waitfor("Sending chunks to " + from(client), 3000));
    EXPECT_EQ(ask(client, resend(17)), storedchunk(17));
    EXPECT_TRUE(server->waitfor("Resending chunk 17 to " + from(client), 3000));
    EXPECT_FALSE(client.recv(d, 200));
}

TEST_F(serve, serves_two_clients_side_by_side)
{
    start();
    udppeer a, b;
    ASSERT_EQ(ask(a, query(1040, "pw")).size(), 18u);
    ASSERT_EQ(ask(b, query(1039, "pw")).size(), 12u);
    ASSERT_TRUE(a.send(port, chunkrequest()));
    ASSERT_TRUE(b.send(port, chunkrequest()));
    // Both are served at once: when b has its first chunk, a has far from half.
    std::string first;
    ASSERT_TRUE(b.recv(first, 3000));
    EXPECT_EQ(first, storedchunk(0));
    std::vector<std::string> ga;
    std::string d;
    while (ga.size() < static_cast<size_t>(nchunks) && a.recv(d, 0)) ga.push_back(d);
    EXPECT_LT(ga.size(), static_cast<size_t>(nchunks / 2));
    std::vector<std::string> rest = take(a, nchunks - static_cast<int>(ga.size()));
    ga.insert(ga.end(), rest.begin(), rest.end());
    std::vector<std::string> gb = take(b, nchunks - 1);
    gb.insert(gb.begin(), first);
    ASSERT_EQ(ga.size(), static_cast<size_t>(nchunks));
    ASSERT_EQ(gb.size(), static_cast<size_t>(nchunks));
    for (int i = 0; i < nchunks; i++) {
        EXPECT_EQ(ga[i], storedchunk(i)) << i;
        EXPECT_EQ(gb[i], storedchunk(i)) << i;
    }
}

TEST_F(serve, reports_the_game_servers_status)
{
    start();
    // A fake game server on game port + 1 answers the status query, which
    // comes from the service port every 2 s or a little more.
    udppeer gameserver("127.0.0.1", game + 1);
    ASSERT_GE(gameserver.fd(), 0);
    std::string d;
    int src = 0;
    ASSERT_TRUE(gameserver.recv(d, 5000, &src));
    EXPECT_EQ(d, "\\rules\\");
    EXPECT_EQ(src, port);
    ASSERT_TRUE(gameserver.send(port, "\\gamename\\test\\gstate\\6\\numplayers\\2\\"));
    udppeer client;
    unsigned state = 0xFFFF;
    for (int tries = 0; tries < 50 && state != 6; tries++) {
        std::string got = ask(client, query(1040, "pw"));
        ASSERT_EQ(got.size(), 18u);
        state = testkit::getle16(got, 16);
        if (state != 6) usleep(20000);
    }
    EXPECT_EQ(state, 6u);
    ASSERT_TRUE(gameserver.recv(d, 5000));
    EXPECT_EQ(d, "\\rules\\");
}

TEST_F(serve, announces_to_the_browser_server)
{
    udppeer browser("127.0.0.1", 48124);
    if (browser.fd() < 0) GTEST_SKIP() << "port 48124 is busy";
    start("announce on\n", {"QUILLSYNC_BROWSERHOST=127.0.0.1"});
    EXPECT_TRUE(server->waitfor("Announcing to the Quill-Sync browser server", 5000));
    // Other servers may announce to the same port; take this one's.
    std::string d;
    int src = 0;
    bool found = false;
    for (int i = 0; i < 20 && !found && browser.recv(d, 3000, &src); i++) found = src == port;
    ASSERT_TRUE(found);
    EXPECT_EQ(d, std::string("\xfe\xff\x7f\x00", 4) + le16(static_cast<unsigned>(game)));
}

}
