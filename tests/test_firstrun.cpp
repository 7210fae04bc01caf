// The first run end to end: the example made by its script, the real server
// building and serving its block, and the real client querying, fetching and
// showing it. What the client prints is checked against an independent
// decode of the store file and the archive members' own sizes and CRC-32s.
#include <gtest/gtest.h>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include "clientrun.h"
#include "storedecode.h"
#include "testkit.h"
#include "zipfixture.h"

using namespace testkit;

#ifdef QS_CLIENT_BIN

namespace {

// Runs the client with its standard output and error on a terminal, as an
// operator would; gives what it wrote there.
result onterminal(const std::vector<std::string>& args, const std::string& cwd)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) return {-1, ""};
    const char* name = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
    if (!name) {
        close(master);
        return {-1, ""};
    }
    std::string slave = name;
    std::vector<std::string> words = {QS_CLIENT_BIN};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        setsid();
        int s = open(slave.c_str(), O_RDWR);
        if (s < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        dup2(s, 0);
        dup2(s, 1);
        dup2(s, 2);
        close(master);
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string out;
    // Bounded: 300 waits of 100 ms; the terminal reports EIO once the child
    // has closed it.
    for (int i = 0; i < 300; i++) {
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0 && errno != EINTR) break;
        if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
    int status = -1;
    for (int i = 0; i < 100 && waitpid(child, &status, WNOHANG) == 0; i++) usleep(20000);
    if (status == -1) {
        ::kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    close(master);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

bool has(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

bool endswith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The first line of out holding part, or empty.
std::string linewith(const std::string& out, const std::string& part)
{
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (has(line, part)) return line;
    return "";
}

std::string hex(uint64_t v, int width = 0)
{
    char b[24];
    snprintf(b, sizeof b, "%0*llx", width, static_cast<unsigned long long>(v));
    return b;
}

struct member {
    std::string name;   // file name without its folder
    unsigned size;
    std::string crc;    // eight hex digits
};

// The .pbo members of an archive with the sizes and CRC-32s its directory
// records, as python3's zipfile reads them.
std::vector<member> pbomembers(const std::string& zip)
{
    const char* script =
        "import sys, zipfile\n"
        "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
        "    if i.filename.endswith('.pbo'):\n"
        "        print(i.filename.split('/')[-1], i.file_size, '%08x' % i.CRC)\n";
    proc p({"/usr/bin/env", python(), "-c", script, zip}, "/", {}, false);
    std::istringstream in(p.rest(20000));
    p.wait(5000);
    std::vector<member> got;
    member m;
    while (in >> m.name >> m.size >> m.crc) got.push_back(m);
    return got;
}

// The environment for the example's script: its python3 is the interpreter
// the build found, ahead of any shim on the PATH.
std::vector<std::string> pythonfirst()
{
    const std::string py = python();
    const char* path = getenv("PATH");
    if (py.empty() || py[0] != '/') return {};
    return {"PATH=" + py.substr(0, py.rfind('/')) + (path ? ":" + std::string(path) : "")};
}

class firstrun : public ::testing::Test {
protected:
    tmpdir dir;
    int game = 0;
    std::unique_ptr<proc> server;
    std::string printedid;   // the label the server printed for its block
    int printedchunks = -1;

    // Makes the example with its own script, on a free game port with a
    // short send delay and the extra settings lines. The script makes it the
    // same byte for byte every time, so it runs once for the binary and each
    // test takes a copy of what it made.
    void make(const std::string& extra)
    {
        static tmpdir example;
        static int made = -1;   // the script's exit status once it has run
        static std::string said;
        if (made < 0) {
            const std::string path = std::string(QS_SOURCE_DIR) + "/examples/make-example.sh";
            proc script({"/usr/bin/env", "bash", path, example.path()}, example.path(), pythonfirst(), false);
            script.rest(30000);
            made = script.wait(10000);
            said = script.seen();
        }
        ASSERT_EQ(made, 0) << said;
        proc copy({"/bin/cp", "-R", example.path() + "/.", dir.path()}, "/", {}, false);
        std::string copysaid = copy.rest(10000);
        ASSERT_EQ(copy.wait(10000), 0) << copysaid;
        game = freegameport();
        ASSERT_GT(game, 0);
        std::istringstream in(readfile(dir.file("quillsync.ini")));
        std::string line, ini;
        int replaced = 0;
        while (std::getline(in, line)) {
            if (line.rfind("port ", 0) == 0) line = "port " + std::to_string(game), replaced++;
            if (line.rfind("senddelay ", 0) == 0) line = "senddelay 11", replaced++;   // the shortest delay the settings take
            ini += line + "\n";
        }
        ASSERT_EQ(replaced, 2) << ini;
        ASSERT_TRUE(writefile(dir.file("quillsync.ini"), ini + extra));
    }

    // Starts the server, answers its questions with the given console input
    // and waits until it serves.
    void start(const std::string& answers)
    {
        server.reset(new proc({QS_SERVER_BIN}, dir.path()));
        ASSERT_TRUE(server->write(answers));
        ASSERT_TRUE(server->waitfor("Server started", 60000)) << server->seen();
        std::string label = linewith(server->seen(), "chunk labeled ");
        std::istringstream words(label.substr(label.find("labeled ") + 8));
        std::string a, split, into;
        words >> printedid >> a >> split >> into >> printedchunks;
        ASSERT_EQ(a + " " + split + " " + into, "and split into") << label;
    }

    void SetUp() override
    {
        if (python().empty()) GTEST_SKIP() << "python3 is not installed: it makes the example package";
    }
    void TearDown() override
    {
        if (server) server->kill();
    }

    std::string where() const { return "127.0.0.1:" + std::to_string(game + 20); }
    result client(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
    {
        return runclient(args, dir.path(), env);
    }
};

}

TEST_F(firstrun, query_fetch_and_show_the_example)
{
    ASSERT_NO_FATAL_FAILURE(make(""));
    ASSERT_NO_FATAL_FAILURE(start("y\n"));
    EXPECT_TRUE(has(server->seen(), "Download and index demo.zip")) << server->seen();
    decoded st = decodestore(readfile(dir.file("addoninfoblock.udp")));
    ASSERT_TRUE(st.ok);
    EXPECT_EQ(printedid, hex(st.id));
    EXPECT_EQ(printedchunks, static_cast<int>(st.count));

    result q = client({"query", where()});
    EXPECT_EQ(q.code, 0) << q.out;
    EXPECT_TRUE(has(q.out, "chunks      : " + std::to_string(st.count) + "\n")) << q.out;
    EXPECT_TRUE(has(q.out, "block id    : " + printedid + "\n")) << q.out;
    // No game server answers on the status port.
    EXPECT_TRUE(has(q.out, "game state  : none reported\n")) << q.out;
    EXPECT_TRUE(server->waitfor("Query from 127.0.0.1:", 3000));

    result f = client({"fetch", where(), "-o", "fetched.block"});
    ASSERT_EQ(f.code, 0) << f.out;
    EXPECT_EQ(readfile(dir.file("fetched.block")), st.block);
    EXPECT_TRUE(has(f.out, "wrote " + std::to_string(st.block.size()) + " bytes to fetched.block (block id " +
                               printedid))
        << f.out;
    EXPECT_TRUE(server->waitfor("Sending chunks to 127.0.0.1:", 3000));

    std::vector<member> pbos = pbomembers(dir.file("packages/demo.zip"));
    ASSERT_EQ(pbos.size(), 3u);
    struct row {
        const char* file;
        const char* kind;
    } rows[] = {
        {"fetched.block", "fetched block"},
        {"addoninfoblock.udp", "store file"},
        {"demo.zip-package.tmp", "package cache file"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.file);
        result s = client({"show", r.file});
        EXPECT_EQ(s.code, 0) << s.out;
        EXPECT_TRUE(has(s.out, std::string(r.file) + ": " + r.kind + "\n")) << s.out;
        EXPECT_TRUE(has(s.out, "name          : Quill-Sync Demo\n")) << s.out;
        EXPECT_TRUE(has(s.out, "url           : packages/demo.zip\n")) << s.out;
        EXPECT_TRUE(has(s.out, "addons\\\n")) << s.out;
        for (const member& m : pbos) {
            EXPECT_TRUE(endswith(linewith(s.out, m.name), " " + std::to_string(m.size) + "  " + m.crc))
                << m.name << "\n" << s.out;
        }
        // The readme is extracted beside the add-ons, so the block leaves it out.
        EXPECT_FALSE(has(s.out, "readme.txt")) << s.out;
    }
    EXPECT_TRUE(has(client({"show", "addoninfoblock.udp"}).out, "block id      : " + printedid + "\n"));

    // Once the server is gone, nobody listens at its port: the system says
    // so at once, and the client does not wait out its tries.
    server->kill();
    result gone = client({"query", where(), "--timeout", "300", "--tries", "2"});
    EXPECT_EQ(gone.code, 3) << gone.out;
    EXPECT_TRUE(has(gone.out, "Error: no answer from " + where() + ": port unreachable")) << gone.out;
}

TEST_F(firstrun, a_password_guards_query_and_fetch)
{
    ASSERT_NO_FATAL_FAILURE(make("password open-sesame\n"));
    ASSERT_NO_FATAL_FAILURE(start("y\n"));
    decoded st = decodestore(readfile(dir.file("addoninfoblock.udp")));
    ASSERT_TRUE(st.ok);
    struct row {
        const char* what;
        std::vector<std::string> args;
        int code;
        const char* error;
    } rows[] = {
        {"query, wrong", {"query", where(), "--password", "Open-Sesame"}, 4, "Error: wrong password"},
        {"query, none", {"query", where()}, 4, "Error: wrong password"},
        {"fetch, wrong", {"fetch", where(), "--password", "open", "-o", "no.block"}, 4, "Error: wrong password"},
        {"query, right", {"query", where(), "--password", "open-sesame"}, 0, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        result res = client(r.args);
        EXPECT_EQ(res.code, r.code) << res.out;
        if (r.error) {
            EXPECT_EQ(res.out, std::string(r.error) + "\n");
            EXPECT_TRUE(server->waitfor("Query with wrong password from 127.0.0.1:", 3000)) << server->seen();
        } else {
            EXPECT_TRUE(has(res.out, "block id    : " + printedid)) << res.out;
        }
    }
    EXPECT_FALSE(exists(dir.file("no.block")));
    result f = client({"fetch", where(), "-o", "got.block"}, {"QUILLSYNC_PASSWORD=open-sesame"});
    ASSERT_EQ(f.code, 0) << f.out;
    EXPECT_EQ(readfile(dir.file("got.block")), st.block);
}

TEST_F(firstrun, a_block_of_many_chunks_is_fetched_whole)
{
    ASSERT_NO_FATAL_FAILURE(make("package packages/big.zip\n"));
    // Many members with unrelated CRC-32s: the block hardly compresses.
    std::vector<ziprow> rows;
    for (unsigned i = 0; i < 300; i++) rows.push_back({"big" + std::to_string(i) + ".pbo", noisedata(64, i)});
    ASSERT_TRUE(writezip(dir.file("packages/big.zip"), rows));
    ASSERT_NO_FATAL_FAILURE(start("y\ny\n"));
    decoded st = decodestore(readfile(dir.file("addoninfoblock.udp")));
    ASSERT_TRUE(st.ok);
    ASSERT_GE(st.count, 8u);
    EXPECT_EQ(printedchunks, static_cast<int>(st.count));

    // Not on a terminal: plain lines, no bar.
    result plain = client({"fetch", where(), "-o", "plain.block"});
    ASSERT_EQ(plain.code, 0) << plain.out;
    EXPECT_EQ(readfile(dir.file("plain.block")), st.block);
    std::string n = std::to_string(st.count);
    EXPECT_TRUE(has(plain.out, "received " + n + " of " + n + " chunks in ")) << plain.out;
    EXPECT_FALSE(has(plain.out, "\r")) << plain.out;
    EXPECT_FALSE(has(plain.out, "[#")) << plain.out;

    // On a terminal: the bar, redrawn in place, ends full.
    result tty = onterminal({"fetch", where(), "-o", "tty.block"}, dir.path());
    ASSERT_EQ(tty.code, 0) << tty.out;
    EXPECT_EQ(readfile(dir.file("tty.block")), st.block);
    EXPECT_TRUE(has(tty.out, "\r[" + std::string(30, '#') + "] " + n + "/" + n + " chunks")) << tty.out;
    EXPECT_TRUE(has(tty.out, "received " + n + " of " + n + " chunks in ")) << tty.out;

    result shown = client({"show", "tty.block"});
    EXPECT_EQ(shown.code, 0) << shown.out;
    EXPECT_TRUE(endswith(linewith(shown.out, "big299.pbo"), "64  " + hex(crcof(noisedata(64, 299)), 8)))
        << shown.out;
}

#endif
