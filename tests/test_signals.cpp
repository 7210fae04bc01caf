// The signals of the real server binary in a temp folder: SIGUSR1 prints
// the summary line at once while it serves, waits through start-up without
// disturbing it, and SIGTERM and SIGINT end the server at once.
#include <gtest/gtest.h>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>
#include "infoblock/store.h"
#include "blockmake.h"
#include "servicekit.h"
#include "testkit.h"
#include "zipfixture.h"

namespace {

// The server keeps what it inherits for SIGTERM and SIGINT, and whoever
// started the tests may ignore SIGINT (a shell does for a job it puts in
// the background), so the server is started with the default action.
class defaultaction {
public:
    explicit defaultaction(int sig) : sig(sig)
    {
        struct sigaction a;
        memset(&a, 0, sizeof a);
        a.sa_handler = SIG_DFL;
        sigaction(sig, &a, &old);
    }
    ~defaultaction() { sigaction(sig, &old, nullptr); }
private:
    int sig;
    struct sigaction old;
};

class signalsrun : public testing::Test {
protected:
    testkit::tmpdir dir;
    int game = testkit::freegameport();

    void SetUp() override { ASSERT_NE(game, 0); }

    void writestorefile()
    {
        std::string block = testkit::packedblock(600);
        chunklist chunks;
        cutblock(reinterpret_cast<const unsigned char*>(block.data()), 600, chunks);
        ASSERT_TRUE(writestore(dir.file("addoninfoblock.udp").c_str(), 0xabcull, chunks));
    }

    void settings(const std::string& text) { testkit::writefile(dir.file("quillsync.ini"), text); }

    std::unique_ptr<testkit::proc> run(bool pipein = false)
    {
        defaultaction term(SIGTERM), interrupt(SIGINT);
        return std::make_unique<testkit::proc>(std::vector<std::string>{QS_SERVER_BIN}, dir.path(),
                                               std::vector<std::string>{}, pipein);
    }

    // The process state letter from /proc ('S' asleep), or 0 when the
    // process is gone.
    static char state(pid_t pid)
    {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t close = s.rfind(')');
        return close != std::string::npos && close + 2 < s.size() ? s[close + 2] : 0;
    }
};

const std::regex statsline("Stats: up 0d 00:00:[0-9][0-9], (.*)");

// The summary line's counts, after "up ...", or "" when none comes in 5 s.
std::string nextcounts(testkit::proc& p)
{
    std::string line;
    std::smatch m;
    while (p.readline(line, 5000))
        if (std::regex_match(line, m, statsline)) return m[1];
    return "";
}

TEST_F(signalsrun, sigusr1_prints_the_totals_at_once_while_serving)
{
    writestorefile();
    settings("port " + std::to_string(game) + "\n");
    auto p = run();
    ASSERT_TRUE(p->waitfor("Server started", 5000)) << p->seen();

    ASSERT_EQ(kill(p->pid(), SIGUSR1), 0);
    EXPECT_EQ(nextcounts(*p), "0 queries, 0 chunk requests, 0 datagrams, 0 bytes sent, 0 active jobs, "
                              "0 dropped requests, 0 wrong passwords") << p->seen();

    testkit::udppeer client;
    ASSERT_TRUE(client.send(game + 20, servicekit::query(1040, "")));
    ASSERT_TRUE(client.send(game + 20, servicekit::chunkrequest()));
    // The reply, which gives the chunk count, then every chunk.
    std::string d;
    ASSERT_TRUE(client.recv(d, 2000));
    size_t bytes = d.size();
    unsigned datagrams = 1 + testkit::getle16(d, 2);
    for (unsigned i = 1; i < datagrams; i++) {
        ASSERT_TRUE(client.recv(d, 2000));
        bytes += d.size();
    }
    ASSERT_TRUE(p->waitfor("Sending chunks to", 5000)) << p->seen();

    // Each signal gets its own line, and the server goes on serving.
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(kill(p->pid(), SIGUSR1), 0);
        EXPECT_EQ(nextcounts(*p), "1 query, 1 chunk request, " + std::to_string(datagrams) + " datagrams, " +
                                      std::string(sizetext(bytes)) +
                                      " sent, 0 active jobs, 0 dropped requests, 0 wrong passwords")
            << p->seen();
    }
    ASSERT_TRUE(client.send(game + 20, servicekit::query(1040, "")));
    std::string reply;
    EXPECT_TRUE(client.recv(reply, 2000));
    p->kill();
}

TEST_F(signalsrun, sigusr1_during_start_up_waits_for_the_loop)
{
    // The build's question waits on the console; the signal must neither
    // end the server nor be taken for a closed console.
    ASSERT_TRUE(testkit::writezip(dir.file("local.zip"), {{"l.pbo", "local"}}));
    settings("port " + std::to_string(game) + "\npackage local.zip\n");
    auto p = run(true);
    ASSERT_TRUE(p->waitfor("Addon info block not found", 5000)) << p->seen();
    // The question is all that can wait after that line: asleep means
    // waiting for the answer.
    for (int i = 0; i < 500 && state(p->pid()) != 'S'; i++) usleep(10000);
    ASSERT_EQ(state(p->pid()), 'S');

    ASSERT_EQ(kill(p->pid(), SIGUSR1), 0);
    ASSERT_TRUE(p->write("y"));
    ASSERT_TRUE(p->waitfor("Server started", 5000)) << p->seen();
    EXPECT_EQ(p->seen().find("? N"), std::string::npos) << p->seen();
    EXPECT_EQ(p->seen().find("forced to download"), std::string::npos) << p->seen();
    EXPECT_EQ(p->seen().find("Stats:"), std::string::npos) << p->seen();
    EXPECT_EQ(nextcounts(*p), "0 queries, 0 chunk requests, 0 datagrams, 0 bytes sent, 0 active jobs, "
                              "0 dropped requests, 0 wrong passwords") << p->seen();
    p->kill();
}

TEST_F(signalsrun, sigterm_and_sigint_end_the_server_at_once)
{
    writestorefile();
    settings("port " + std::to_string(game) + "\n");
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        auto p = run();
        ASSERT_TRUE(p->waitfor("Server started", 5000)) << p->seen();
        ASSERT_EQ(kill(p->pid(), sig), 0);
        // The kit gives 128 + N for an end by signal N; the server never
        // exits with such a status of its own.
        EXPECT_EQ(p->wait(5000), 128 + sig) << p->seen();
    }
}

}
