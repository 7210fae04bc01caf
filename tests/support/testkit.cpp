// Shared test fixtures.
#include "testkit.h"
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testkit {

static long long nowms()
{
    using namespace std::chrono;
    // steady_clock is used, so deadlines built from it do not move when the wall clock is changed;
    // its epoch is arbitrary, so only differences between two readings mean anything.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

tmpdir::tmpdir()
{
    // mkdtemp replaces the six X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/qstest-XXXXXX";
    char* d = mkdtemp(tmpl);
    // When mkdtemp fails, the folder falls back to "/tmp", which the destructor's prefix check
    // then refuses to remove.
    dir = d ? d : "/tmp";
}

tmpdir::~tmpdir()
{
    if (dir.rfind("/tmp/qstest-", 0) == 0) removeall(dir);
}

static int removeone(const char* path, const struct stat*, int, FTW*)
{
    // remove() deletes files and empty folders alike. Its errors are ignored and 0 keeps the walk
    // going, so one entry that cannot be deleted does not stop the rest.
    remove(path);
    return 0;
}

// In this process, deepest entries first: a shell and rm for each of the
// suite's many temp folders cost more than the tests that use them. The walk
// holds at most 16 folders open at once; deeper ones are still reached.
void removeall(const std::string& path)
{
    // FTW_DEPTH visits a folder after its contents, so each folder is already empty when it is
    // removed.
    nftw(path.c_str(), removeone, 16, FTW_DEPTH | FTW_PHYS);
}

bool writefile(const std::string& path, const std::string& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream's state after the write tells whether both the open and the write succeeded; the
    // file is closed when f leaves scope.
    return static_cast<bool>(f);
}

std::string readfile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    // For a missing file the unopened buffer yields no characters, so the result is an empty
    // string.
    ss << f.rdbuf();
    return ss.str();
}

bool exists(const std::string& path)
{
    struct stat st;
    // Any successful stat counts: a file, a folder or anything else.
    return stat(path.c_str(), &st) == 0;
}

bool havetool(const std::string& name)
{
    const char* path = getenv("PATH");
    std::istringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH element stands for the current folder, as it does in shells.
        std::string file = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st;
        // Only a regular file the process may execute counts; a folder of that name does not.
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::string python()
{
    const std::string found = QS_PYTHON;
    // The build's value is used only when it is an absolute path to an executable; otherwise
    // python3 is looked up on the PATH.
    if (found[0] == '/' && access(found.c_str(), X_OK) == 0) return found;
    return havetool("python3") ? "python3" : "";
}

static bool portfree(int type, int port)
{
    int s = socket(AF_INET, type, 0);
    if (s < 0) return false;
    int one = 1;
    // SO_REUSEADDR lets the bind succeed on a TCP port that holds only lingering closed
    // connections.
    if (type == SOCK_STREAM) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // Binding and closing at once shows only that the port was free at this moment; another
    // process can take it before the test binds.
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

static int randomport(int type)
{
    // The generator is seeded once per process from the pid and the clock, so parallel binaries
    // tend to try different ports. Being static, the sequence continues across calls, so repeated
    // calls do not return the same port.
    static std::mt19937 rng(static_cast<unsigned>(getpid() ^ nowms()));
    for (int i = 0; i < 1000; i++) {
        // Candidates lie in 20000..59999.
        int p = 20000 + static_cast<int>(rng() % 40000);
        if (portfree(type, p)) return p;
    }
    // 0 is returned after 1000 failed tries.
    return 0;
}

int freeudpport() { return randomport(SOCK_DGRAM); }
int freetcpport() { return randomport(SOCK_STREAM); }

int freegameport()
{
    // This generator is separate and seeded differently, so game ports do not follow the sequence
    // of the other ports.
    static std::mt19937 rng(static_cast<unsigned>(getpid() * 7919 ^ nowms()));
    for (int i = 0; i < 1000; i++) {
        // For example, g = 30000 needs 30020, 30040 and 30001 free. g itself is not probed, and g
        // + 40 stays below 60040.
        int g = 20000 + static_cast<int>(rng() % 40000);
        if (portfree(SOCK_DGRAM, g + 20) && portfree(SOCK_DGRAM, g + 40) && portfree(SOCK_DGRAM, g + 1))
            return g;
    }
    return 0;
}

proc::proc(const std::vector<std::string>& argv, const std::string& cwd,
           const std::vector<std::string>& env, bool pipein)
{
    // pin stays at -1 when pipein is false. If a pipe cannot be made, the object is left with
    // child -1, which kill() and the destructor skip.
    int pin[2] = {-1, -1}, pout[2];
    if (pipein && pipe(pin) != 0) return;
    if (pipe(pout) != 0) return;
    child = fork();
    if (child == 0) {
        if (pipein) dup2(pin[0], 0);
        else {
            // Without pipein, standard input is /dev/null, so the child sees end of input at once
            // and does not read the test's own input.
            int nul = open("/dev/null", O_RDONLY);
            dup2(nul, 0);
        }
        dup2(pout[1], 1);
        // Standard error shares the output pipe, so readline sees both streams interleaved.
        dup2(pout[1], 2);
        // Closing descriptors 3..255 drops the child's copies of the pipe ends. As a result,
        // closein() really gives the child end of input, and the child holds none of the test's
        // other descriptors.
        for (int fd = 3; fd < 256; fd++) close(fd);
        // Exit code 126 tells a bad working folder apart from 127, a failed exec.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        // putenv keeps the pointer it is given, so each entry is duplicated; the copies live until
        // exec replaces the process.
        for (const auto& e : env) putenv(strdup(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv does no PATH search, so argv[0] must be the program's path.
        execv(args[0], args.data());
        // _exit is used, not exit, so the child does not run the parent's atexit handlers or flush
        // copied stdio buffers.
        _exit(127);
    }
    if (pipein) {
        // The parent keeps only the write end of input and the read end of output. Closing its
        // copy of the output write end is what lets end of output arrive when the child exits.
        close(pin[0]);
        in = pin[1];
    }
    close(pout[1]);
    out = pout[0];
    // SIGPIPE is ignored for the whole process, so writing to a child that has exited makes
    // write() fail instead of ending the test binary.
    signal(SIGPIPE, SIG_IGN);
}

proc::~proc()
{
    // kill() reaps the child as well, so no zombie is left behind.
    kill();
    if (in >= 0) close(in);
    if (out >= 0) close(out);
}

bool proc::readline(std::string& line, int timeoutms)
{
    long long deadline = nowms() + timeoutms;
    for (;;) {
        // Either character ends a line, so "a\r\nb" gives "a", then "", then "b".
        size_t nl = pending.find_first_of("\r\n");
        if (nl != std::string::npos) {
            line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            all += line + "\n";
            return true;
        }
        // At end of output, a last unterminated fragment is returned once; after that, calls
        // return false.
        if (eof) {
            if (pending.empty()) return false;
            line = pending;
            pending.clear();
            all += line + "\n";
            return true;
        }
        // The deadline covers the whole call, so many short reads cannot stretch it.
        long long left = deadline - nowms();
        if (left <= 0) return false;
        pollfd p = {out, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        // A poll interrupted by a signal is retried with whatever time is left.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[4096];
        ssize_t n = read(out, buf, sizeof buf);
        // A read error and a zero-byte read both mark end of output.
        if (n <= 0) eof = true;
        else pending.append(buf, static_cast<size_t>(n));
    }
}

bool proc::waitfor(const std::string& text, int timeoutms)
{
    long long deadline = nowms() + timeoutms;
    std::string line;
    for (;;) {
        long long left = deadline - nowms();
        if (left <= 0) return false;
        // Each readline is given only what is left of this call's deadline.
        if (!readline(line, static_cast<int>(left))) return false;
        if (line.find(text) != std::string::npos) return true;
    }
}

std::string proc::rest(int timeoutms)
{
    long long deadline = nowms() + timeoutms;
    std::string line, got;
    for (;;) {
        long long left = deadline - nowms();
        if (left <= 0) break;
        // The loop stops at end of output or timeout, and what was read is returned either way;
        // readline has also added it to seen().
        if (!readline(line, static_cast<int>(left))) break;
        got += line + "\n";
    }
    return got;
}

bool proc::write(const std::string& s)
{
    if (in < 0) return false;
    // A short write counts as a failure and is not retried.
    return ::write(in, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

void proc::closein()
{
    if (in >= 0) close(in);
    in = -1;
}

bool proc::reap()
{
    int st;
    // With WNOHANG this returns false at once while the child still runs.
    if (waitpid(child, &st, WNOHANG) != child) return false;
    reaped = true;
    // Death by a signal maps to 128 plus the signal number, as shells report it; SIGKILL (9) gives
    // 137.
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
}

// A pidfd becomes readable when the child exits, so the wait ends then;
// where the kernel has none, the child is looked at every millisecond.
int proc::wait(int timeoutms)
{
    if (reaped) return status;
    long long deadline = nowms() + timeoutms;
    // The call gives -1 where the kernel has no pidfd_open; the loop then falls back to sleeping 1
    // ms between checks.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    while (!reap()) {
        long long left = deadline - nowms();
        if (left <= 0) break;
        pollfd p = {fd, POLLIN, 0};
        // poll on the pidfd wakes when the child exits. The loop then calls reap() again, and it
        // succeeds.
        if (fd < 0 || ::poll(&p, 1, static_cast<int>(left)) < 0) usleep(1000);
    }
    if (fd >= 0) close(fd);
    if (reaped) return status;
    kill();
    return -1;
}

void proc::kill()
{
    // Nothing is done when fork never happened or the child is already collected.
    if (child <= 0 || reaped) return;
    ::kill(child, SIGKILL);
    int st;
    // The wait blocks until the killed child is gone, which SIGKILL ensures, so no zombie remains.
    waitpid(child, &st, 0);
    reaped = true;
    status = 128 + SIGKILL;
}

udppeer::udppeer(const char* addr, int port)
{
    sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = inet_addr(addr);
    // On a bind failure sock becomes -1, and send and recv then fail.
    if (bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(sock);
        sock = -1;
        return;
    }
    socklen_t l = sizeof a;
    // With port 0 the kernel picks the port, and getsockname reads back which one it chose.
    getsockname(sock, reinterpret_cast<sockaddr*>(&a), &l);
    localport = ntohs(a.sin_port);
}

udppeer::~udppeer()
{
    if (sock >= 0) close(sock);
}

bool udppeer::send(int port, const std::string& bytes, const char* addr)
{
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = inet_addr(addr);
    return sendto(sock, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(bytes.size());
}

bool udppeer::recv(std::string& bytes, int timeoutms, int* from)
{
    pollfd p = {sock, POLLIN, 0};
    // false on timeout or poll error.
    if (::poll(&p, 1, timeoutms) <= 0) return false;
    // 65536 bytes holds any UDP datagram.
    char buf[65536];
    sockaddr_in a;
    socklen_t l = sizeof a;
    ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &l);
    if (n < 0) return false;
    bytes.assign(buf, static_cast<size_t>(n));
    // Only the sender's port is reported; its address is dropped.
    if (from) *from = ntohs(a.sin_port);
    return true;
}

std::string le16(unsigned v)
{
    std::string s(2, '\0');
    s[0] = static_cast<char>(v & 255);
    s[1] = static_cast<char>((v >> 8) & 255);
    return s;
}

std::string le32(unsigned v)
{
    // le32(0x12345678) = le16(0x5678) + le16(0x1234), giving bytes 78 56 34 12.
    return le16(v & 0xFFFF) + le16(v >> 16);
}

unsigned getle16(const std::string& s, size_t at)
{
    // Each byte is cast to unsigned char first, so values of 128 or more are not sign-extended.
    // The caller must ensure at + 2 <= s.size().
    return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8;
}

unsigned getle32(const std::string& s, size_t at)
{
    return getle16(s, at) | getle16(s, at + 2) << 16;
}

}
