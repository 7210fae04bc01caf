// Query storm: how many queries the server answers per second on one core,
// against a bare recvfrom/sendto echo loop on the same core. The server
// (or the echo loop) is pinned to one core as taskset would pin it; this
// process, pinned to the others, keeps a fixed number of queries in flight
// from one socket, so the server's receive buffer never runs dry and never
// overflows.
//
//   bench_storm [-s server binary]... [-w window seconds] [-q in flight] [-c core] [-r rounds]
//
// Each round runs the echo loop, then every server in turn; a row gives
// the answers per second in the window, the server's share of its core and
// the answers per CPU second, which holds up better than the rate while
// other work shares the machine.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "bench/benchkit.h"

using namespace benchkit;

namespace {

const int batch = 64;                      // queries sent or answers read per system call
const int lostms = 20;                     // ms without an answer after which the queries in flight count as lost
const int warmms = 1000;                   // ms of storm before the window opens
const unsigned char querydata[] = {0x10, 0x04, 0, 0, 0};   // version 1040, no password
const int answerbytes = 18;                // the server's answer to such a query, which the echo loop matches

void pin(int core, bool only)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    for (int c = 0; c < cores; c++)
        if ((c == core) == only) CPU_SET(c, &set);
    if (CPU_COUNT(&set) > 0) sched_setaffinity(0, sizeof set, &set);
}

// The echo loop: every datagram is answered with answerbytes bytes, one
// recvfrom and one sendto each.
[[noreturn]] void echoloop(int port)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = address("127.0.0.1", port);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
    unsigned char buf[2048] = {0};
    for (;;) {
        sockaddr_in from;
        socklen_t l = sizeof from;
        if (recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &l) < 0) continue;
        sendto(s, buf, answerbytes, 0, reinterpret_cast<sockaddr*>(&from), l);
    }
}

// Starts the echo loop (binary null) or the server binary in dir, pinned
// to core, its output thrown away.
pid_t start(const char* binary, const std::string& dir, int port, int core)
{
    pid_t pid = fork();
    if (pid != 0) return pid;
    pin(core, true);
    int nul = open("/dev/null", O_WRONLY);
    dup2(nul, 1);
    dup2(nul, 2);
    if (!binary) echoloop(port);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl(binary, binary, static_cast<char*>(nullptr));
    _exit(127);
}

struct figures {
    bool up = false;
    double secs = 0;
    long answered = 0;      // in the window
    long lost = 0;          // queries given up on in the window
    double cpu = 0;         // CPU seconds of the server in the window
};

bool answers(int s, const sockaddr_in& to)
{
    for (int t = 0; t < 100; t++) {
        sendto(s, querydata, sizeof querydata, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pollfd p = {s, POLLIN, 0};
        unsigned char b[64];
        if (::poll(&p, 1, 100) > 0 && recv(s, b, sizeof b, 0) > 0) return true;
    }
    return false;
}

// Sends n queries to `to` in one call; gives how many went.
int sendqueries(int s, const sockaddr_in& to, int n)
{
    mmsghdr m[batch];
    iovec v = {const_cast<unsigned char*>(querydata), sizeof querydata};
    memset(m, 0, sizeof m);
    for (int i = 0; i < n; i++) {
        m[i].msg_hdr.msg_iov = &v;
        m[i].msg_hdr.msg_iovlen = 1;
        m[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
        m[i].msg_hdr.msg_namelen = sizeof to;
    }
    int sent = sendmmsg(s, m, static_cast<unsigned>(n), 0);
    return sent > 0 ? sent : 0;
}

// Reads the answers waiting, batch by batch; gives how many.
long readanswers(int s)
{
    static unsigned char bufs[batch][64];
    mmsghdr m[batch];
    iovec v[batch];
    memset(m, 0, sizeof m);
    for (int i = 0; i < batch; i++) {
        v[i] = {bufs[i], sizeof bufs[i]};
        m[i].msg_hdr.msg_iov = &v[i];
        m[i].msg_hdr.msg_iovlen = 1;
    }
    long got = 0;
    for (int n; (n = recvmmsg(s, m, batch, MSG_DONTWAIT, nullptr)) > 0;) got += n;
    return got;
}

// The storm on one server: `inflight` queries out at all times.
figures storm(const char* binary, int window, int inflight, int core)
{
    figures f;
    int gameport = freegameport();
    std::string dir = serverfolder(chunks(16), gameport, 200);
    if (!gameport || dir.empty()) return f;
    int port = gameport + 20;
    pid_t server = start(binary, dir, port, core);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me = address("127.0.0.1", 0);
    bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me);
    // bytes: room for every answer in flight while this process is not
    // scheduled, so that none is lost on its way back.
    int big = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in to = address("127.0.0.1", port);
    f.up = answers(s, to);
    double t0 = nowms(), winstart = t0 + warmms, winend = winstart + window * 1000.0;
    double lastanswer = t0;
    long out = 0, ticks0 = -1, ticks1 = -1;
    while (f.up) {
        double now = nowms();
        if (ticks0 < 0 && now >= winstart) ticks0 = cputicks(server);
        if (now >= winend) {
            ticks1 = cputicks(server);
            break;
        }
        bool inwin = ticks0 >= 0;
        if (out < inflight) out += sendqueries(s, to, std::min<long>(batch, inflight - out));
        long n = readanswers(s);
        out -= std::min(out, n);
        if (inwin) f.answered += n;
        if (n > 0) {
            lastanswer = now;
        } else if (now - lastanswer > lostms) {
            if (inwin) f.lost += out;
            out = 0;
            lastanswer = now;
        }
        if (out >= inflight) {
            pollfd p = {s, POLLIN, 0};
            ::poll(&p, 1, 1);
        }
    }
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    close(s);
    removefolder(dir);
    f.secs = window;
    f.cpu = static_cast<double>(ticks1 - ticks0) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return f;
}

void row(const char* name, const figures& f)
{
    if (!f.up) {
        printf("%-6s  did not answer\n", name);
        return;
    }
    printf("%-6s %11.0f %8.1f%% %13.0f %10.0f\n", name, static_cast<double>(f.answered) / f.secs,
           100 * f.cpu / f.secs, f.cpu > 0 ? static_cast<double>(f.answered) / f.cpu : 0,
           static_cast<double>(f.lost) / f.secs);
}

}

int main(int argc, char** argv)
{
    std::vector<const char*> binaries;
    int window = 10, inflight = 128, core = 0, rounds = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "-s")) {
            binaries.push_back(realpath(argv[i + 1], nullptr));   // the server runs in a scratch folder
            if (!binaries.back()) {
                printf("no server binary %s\n", argv[i + 1]);
                return 2;
            }
        } else if (!strcmp(argv[i], "-w")) {
            window = atoi(argv[i + 1]);
        } else if (!strcmp(argv[i], "-q")) {
            inflight = atoi(argv[i + 1]);
        } else if (!strcmp(argv[i], "-c")) {
            core = atoi(argv[i + 1]);
        } else if (!strcmp(argv[i], "-r")) {
            rounds = atoi(argv[i + 1]);
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    srand(static_cast<unsigned>(getpid()));
    pin(core, false);
    double load[3];
    getloadavg(load, 3);
    printf("server on core %d, %d queries in flight, window %d s, machine load %.1f\n", core, inflight, window,
           load[0]);
    printf("echo:  the bare recvfrom/sendto echo loop\n");
    for (size_t b = 0; b < binaries.size(); b++) printf("srv %zu: %s\n", b + 1, binaries[b]);
    printf("%-6s %11s %9s %13s %10s\n", "", "answers/s", "cpu", "answers/cpu s", "lost/s");
    for (int r = 0; r < rounds; r++) {
        row("echo", storm(nullptr, window, inflight, core));
        for (size_t b = 0; b < binaries.size(); b++) {
            char name[32];
            snprintf(name, sizeof name, "srv %zu", b + 1);
            row(name, storm(binaries[b], window, inflight, core));
        }
    }
    return 0;
}
