// Load benchmark of the UDP service: many simulated clients on loopback,
// each bound to its own address of 127.0.0.0/8 (ten per address), ask for
// all chunks of a 4096-chunk block at a send delay of 200 ms, while 100 more
// clients query every 50 ms. Measured over a window: each client's median
// inter-arrival against the send delay, starved clients, the server's peak
// RSS, and its CPU per sent datagram against a bare sendto loop run in the
// same process tree right after.
//
//   bench_serve [-n clients] [-w window seconds] [-s server binary]
//
// With -s the real server runs on a stored block in a scratch folder;
// without it a child process runs the service object with the main loop's
// logic (wait up to 100 ms, then one wake).
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <vector>
#include <zlib.h>
#include "service/qsserver.h"

namespace {

const int nchunks = 4096;
const int senddelay = 200;
const int nqueriers = 100;
const int queryevery = 50;
const int histms = 1024;   // inter-arrival histogram, 1 ms buckets

double nowms()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);   // the clock of the kernel's arrival stamps
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

std::string le32(unsigned v);

// A compressed block of exactly nchunks full payloads: the length field,
// then a zlib stream of stored (uncompressed) deflate blocks of random
// bytes, so that the server takes the store and every chunk is 262 bytes.
std::string packedblock(unsigned seed)
{
    const size_t n = size_t(nchunks) * 256, most = 65535, fixed = 4 + 2 + 4;
    size_t blocks = (n - fixed + most + 4) / (most + 5);
    size_t data = n - fixed - 5 * blocks;
    std::string plain(data, '\0');
    for (char& c : plain) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
    std::string z = "\x78\x01";
    for (size_t b = 0, at = 0; b < blocks; b++) {
        size_t len = b + 1 < blocks ? most : data - at;
        z += static_cast<char>(b + 1 < blocks ? 0 : 1);
        z += std::string{static_cast<char>(len), static_cast<char>(len >> 8), static_cast<char>(~len),
                         static_cast<char>(~len >> 8)};
        z += plain.substr(at, len);
        at += len;
    }
    uLong adler = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(plain.data()), plain.size());
    for (int k = 3; k >= 0; k--) z += static_cast<char>(adler >> (8 * k));
    return le32(static_cast<unsigned>(data)) + z;
}

// Chunk i of the block: index, its 256 bytes, CRC-32.
std::string chunk(const std::string& block, int i)
{
    std::string s = std::string{static_cast<char>(i), static_cast<char>(i >> 8)} + block.substr(size_t(i) * 256, 256);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(s.data()), 258);
    for (int k = 0; k < 4; k++) s += static_cast<char>(crc >> (8 * k));
    return s;
}

std::string le32(unsigned v)
{
    std::string s(4, '\0');
    for (int k = 0; k < 4; k++) s[k] = static_cast<char>(v >> (8 * k));
    return s;
}

sockaddr_in address(const char* ip, int port)
{
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(ip);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

int boundsocket(const char* ip, int port)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = address(ip, port);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (s >= 0) close(s);
        return -1;
    }
    return s;
}

bool portfree(int port)
{
    int s = boundsocket("0.0.0.0", port);
    if (s < 0) return false;
    close(s);
    return true;
}

// Server CPU in clock ticks (user + system) from /proc.
long cputicks(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    char buf[2048];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    char* p = strrchr(buf, ')');
    if (!p) return -1;
    long utime = 0, stime = 0;
    // Fields after the name: state is 3rd; utime and stime are 14th and 15th.
    int field = 2;
    for (char* t = strtok(p + 2, " "); t; t = strtok(nullptr, " ")) {
        field++;
        if (field == 14) utime = atol(t);
        if (field == 15) { stime = atol(t); break; }
    }
    return utime + stime;
}

long peakrsskb(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "VmHWM:", 6) == 0) kb = atol(line + 6);
    fclose(f);
    return kb;
}

// The service with the main loop's logic, for runs without the binary.
[[noreturn]] void inprocserver(const std::vector<std::string>& chunks, int port)
{
    qsserver srv;
    srv.senddelay = senddelay;
    srv.blockid = 0x1234;
    srv.gameport = static_cast<uint16_t>(port - 20);
    for (size_t i = 0; i < chunks.size(); i++) {
        const unsigned char* d = reinterpret_cast<const unsigned char*>(chunks[i].data());
        srv.chunks[static_cast<int>(i)] = autoptr<chunkpart>(new chunkpart(d, static_cast<int>(chunks[i].size())));
    }
    srv.fd = boundsocket("0.0.0.0", port);
    if (srv.fd < 0) _exit(1);
    srv.boundport = static_cast<uint16_t>(port);
    for (;;) {
        pollfd p = {srv.fd, POLLIN, 0};
        int r = ::poll(&p, 1, qsserver::loopperiod);
        srv.onwait(r > 0);
    }
}

pid_t startserver(const char* binary, const std::string& dir, const std::vector<std::string>& chunks, int port)
{
    pid_t pid = fork();
    if (pid != 0) return pid;
    int nul = open("/dev/null", O_WRONLY);
    dup2(nul, 1);
    dup2(nul, 2);
    if (!binary) inprocserver(chunks, port);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl(binary, binary, static_cast<char*>(nullptr));
    _exit(127);
}

struct client {
    int fd = -1;
    sockaddr_in addr;
    double last = -1;   // arrival of the previous chunk
    long inwindow = 0;  // chunks that arrived inside the window
    bool started = false;
    std::vector<uint16_t> hist;
};

int median(const std::vector<uint16_t>& h)
{
    long total = 0;
    for (uint16_t v : h) total += v;
    long seen = 0;
    for (int i = 0; i < histms; i++) {
        seen += h[i];
        if (2 * seen >= total && total > 0) return i;
    }
    return -1;
}

// A bare loop that sends `count` datagrams of 262 bytes round-robin to the
// clients' addresses; gives its CPU seconds.
double bareloop(const std::vector<client>& clients, long count)
{
    pid_t pid = fork();
    if (pid == 0) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        unsigned char d[262] = {0};
        size_t n = clients.size();
        for (long i = 0; i < count; i++) {
            const sockaddr_in& a = clients[static_cast<size_t>(i) % n].addr;
            sendto(s, d, sizeof d, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        }
        _exit(0);
    }
    int status = 0;
    rusage ru;
    wait4(pid, &status, 0, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}

int main(int argc, char** argv)
{
    int nclients = 1000;
    int window = 20;
    const char* binary = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "-n")) nclients = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "-w")) window = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "-s")) binary = realpath(argv[i + 1], nullptr);   // the server runs elsewhere
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < static_cast<rlim_t>(nclients + nqueriers + 64)) {
        printf("need %d descriptors, have %ld\n", nclients + nqueriers + 64, static_cast<long>(rl.rlim_cur));
        return 1;
    }

    // The block and, for the binary, its scratch folder.
    std::vector<std::string> chunks;
    std::string block = packedblock(77u);
    for (int i = 0; i < nchunks; i++) chunks.push_back(chunk(block, i));
    int gameport = 0;
    srand(static_cast<unsigned>(getpid()));
    for (int t = 0; t < 1000 && !gameport; t++) {
        int g = 20000 + rand() % 30000;
        if (portfree(g + 20) && portfree(g + 40) && portfree(g + 1)) gameport = g;
    }
    char dirt[] = "/tmp/qsbench-XXXXXX";
    std::string dir = mkdtemp(dirt);
    {
        std::string store = le32(0x1234) + le32(0) + le32(nchunks);
        for (const std::string& c : chunks) store += le32(static_cast<unsigned>(c.size())) + c;
        FILE* f = fopen((dir + "/addoninfoblock.udp").c_str(), "wb");
        fwrite(store.data(), 1, store.size(), f);
        fclose(f);
        f = fopen((dir + "/quillsync.ini").c_str(), "w");
        fprintf(f, "port %d\nsenddelay %d\n", gameport, senddelay);
        fclose(f);
    }
    int srvport = gameport + 20;
    pid_t server = startserver(binary, dir, chunks, srvport);
    sockaddr_in srvaddr = address("127.0.0.1", srvport);

    // Clients: ten per address on 127.2.b.c; queriers on 127.3.0.x.
    int ep = epoll_create1(0);
    std::vector<client> clients(static_cast<size_t>(nclients));
    for (int i = 0; i < nclients; i++) {
        int a = i / 10;
        char ip[32];
        snprintf(ip, sizeof ip, "127.2.%d.%d", a / 250, a % 250 + 1);
        client& c = clients[static_cast<size_t>(i)];
        c.fd = boundsocket(ip, 0);
        if (c.fd < 0) {
            printf("cannot bind %s\n", ip);
            return 1;
        }
        socklen_t l = sizeof c.addr;
        getsockname(c.fd, reinterpret_cast<sockaddr*>(&c.addr), &l);
        c.hist.assign(histms, 0);
        int one = 1;
        setsockopt(c.fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        epoll_event ev;
        ev.events = EPOLLIN;
        ev.data.u64 = static_cast<uint64_t>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    }
    std::vector<int> queriers;
    std::vector<long> answers(nqueriers, 0);
    for (int i = 0; i < nqueriers; i++) {
        char ip[32];
        snprintf(ip, sizeof ip, "127.3.0.%d", i + 1);
        int s = boundsocket(ip, 0);
        queriers.push_back(s);
        epoll_event ev;
        ev.events = EPOLLIN;
        ev.data.u64 = static_cast<uint64_t>(nclients + i);
        epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
    }

    // Wait for the server to answer a query.
    const unsigned char q[] = {0x10, 0x04, 0, 0, 0};
    bool up = false;
    for (int t = 0; t < 100 && !up; t++) {
        sendto(queriers[0], q, sizeof q, 0, reinterpret_cast<sockaddr*>(&srvaddr), sizeof srvaddr);
        pollfd p = {queriers[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            unsigned char b[64];
            up = recv(queriers[0], b, sizeof b, 0) > 0;
        }
    }
    if (!up) {
        printf("server did not answer on port %d\n", srvport);
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        return 1;
    }

    // A client that has received nothing 3 s after asking asks again. The
    // window opens once all have been receiving for 2 s.
    const unsigned char req[] = {0, 0, 1, 0};
    double t0 = nowms();
    double winstart = -1, winend = -1;
    long srvticks0 = 0, srvticks1 = 0;
    long window_answers = 0, window_chunks = 0;
    int requested = 0, rerequests = 0;
    std::vector<double> askedat(static_cast<size_t>(nclients), 0);
    double nextquery = t0;
    int nextquerier = 0;
    double allsince = -1;   // since when every client has been receiving
    epoll_event evs[1024];
    unsigned char buf[2048];
    for (;;) {
        double now = nowms();
        // One request a millisecond in all, first requests before re-requests,
        // so the server's receive buffer does not overflow during a step.
        long budget = static_cast<long>(now - t0) - (requested + rerequests);
        for (; budget > 0 && requested < nclients; budget--, requested++) {
            sendto(clients[static_cast<size_t>(requested)].fd, req, sizeof req, 0,
                   reinterpret_cast<sockaddr*>(&srvaddr), sizeof srvaddr);
            askedat[static_cast<size_t>(requested)] = now;
        }
        if (winstart < 0) {
            bool all = requested == nclients;
            for (int i = 0; i < requested; i++) {
                client& c = clients[static_cast<size_t>(i)];
                if (c.started) continue;
                all = false;
                if (budget > 0 && now - askedat[static_cast<size_t>(i)] > 3000) {
                    sendto(c.fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&srvaddr), sizeof srvaddr);
                    askedat[static_cast<size_t>(i)] = now;
                    rerequests++;
                    budget--;
                }
            }
            if (all && allsince < 0) allsince = now;
            if (allsince >= 0 && now - allsince > 2000) {
                winstart = now;
                winend = now + window * 1000.0;
                srvticks0 = cputicks(server);
                for (client& c : clients) {
                    c.inwindow = 0;
                    c.hist.assign(histms, 0);
                }
            }
            static double lastreport = 0;
            if (now - lastreport > 5000) {
                int started = 0;
                for (const client& c : clients) started += c.started;
                printf("  %.0f s: %d asked, %d receiving, %d re-requests\n", (now - t0) / 1000, requested, started, rerequests);
                lastreport = now;
            }
            if (now - t0 > 120000) {
                printf("clients not all served after 120 s\n");
                break;
            }
        } else if (now >= winend) {
            srvticks1 = cputicks(server);
            break;
        }
        // Each querier has its own phase in the period, as real clients would.
        while (now >= nextquery) {
            sendto(queriers[static_cast<size_t>(nextquerier)], q, sizeof q, 0,
                   reinterpret_cast<sockaddr*>(&srvaddr), sizeof srvaddr);
            nextquerier = (nextquerier + 1) % nqueriers;
            nextquery += static_cast<double>(queryevery) / nqueriers;
        }
        int n = epoll_wait(ep, evs, 1024, 1);
        now = nowms();
        bool inwin = winstart >= 0 && now >= winstart;
        for (int k = 0; k < n; k++) {
            int i = static_cast<int>(evs[k].data.u64);
            if (i >= nclients) {
                int s = queriers[static_cast<size_t>(i - nclients)];
                while (recv(s, buf, sizeof buf, MSG_DONTWAIT) > 0) {
                    answers[static_cast<size_t>(i - nclients)]++;
                    if (inwin) window_answers++;
                }
                continue;
            }
            client& c = clients[static_cast<size_t>(i)];
            for (;;) {
                // The kernel's arrival stamp, so that the bench's own lag in
                // reading does not show as jitter.
                iovec iov = {buf, sizeof buf};
                char control[64];
                msghdr m;
                memset(&m, 0, sizeof m);
                m.msg_iov = &iov;
                m.msg_iovlen = 1;
                m.msg_control = control;
                m.msg_controllen = sizeof control;
                if (recvmsg(c.fd, &m, MSG_DONTWAIT) <= 0) break;
                double arrived = now;
                for (cmsghdr* cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm)) {
                    if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec ts;
                        memcpy(&ts, CMSG_DATA(cm), sizeof ts);
                        arrived = ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
                    }
                }
                c.started = true;
                if (inwin) {
                    c.inwindow++;
                    window_chunks++;
                    if (c.last >= 0) {
                        int gap = static_cast<int>(arrived - c.last + 0.5);
                        c.hist[static_cast<size_t>(std::min(gap, histms - 1))]++;
                    }
                }
                c.last = arrived;
            }
        }
    }
    long rss = peakrsskb(server);
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);

    if (winstart >= 0 && srvticks1 > 0) {
        double secs = (winend - winstart) / 1000.0;
        double srvcpu = static_cast<double>(srvticks1 - srvticks0) / static_cast<double>(sysconf(_SC_CLK_TCK));
        long sent = window_chunks + window_answers;
        std::vector<int> medians;
        long starved = 0, expected = static_cast<long>(secs * 1000 / senddelay);
        long fewest = expected * 10;
        for (client& c : clients) {
            medians.push_back(median(c.hist));
            fewest = std::min(fewest, c.inwindow);
            if (c.inwindow < expected / 2) starved++;
        }
        std::sort(medians.begin(), medians.end());
        std::vector<long> all(histms, 0);
        long total = 0;
        for (client& c : clients)
            for (int i = 0; i < histms; i++) all[static_cast<size_t>(i)] += c.hist[static_cast<size_t>(i)], total += c.hist[static_cast<size_t>(i)];
        printf("all inter-arrivals, percentiles 5/25/50/75/95:");
        long seen = 0;
        const double pct[] = {0.05, 0.25, 0.5, 0.75, 0.95};
        int pi = 0;
        for (int i = 0; i < histms && pi < 5; i++) {
            seen += all[static_cast<size_t>(i)];
            while (pi < 5 && seen >= pct[pi] * static_cast<double>(total)) { printf(" %d", i); pi++; }
        }
        printf(" ms\n");
        long onpace = 0;
        for (int m : medians)
            if (m >= senddelay * 95 / 100 && m <= senddelay * 105 / 100) onpace++;
        double bare = bareloop(clients, sent);
        printf("clients %d (+%d querying every %d ms), %s, window %.1f s, %d re-requests\n", nclients, nqueriers,
               queryevery, binary ? "server binary" : "in-process service loop", secs, rerequests);
        printf("chunks received %ld (%.0f/s, expected %.0f/s), query answers %ld (%.0f/s)\n", window_chunks,
               window_chunks / secs, nclients * 1000.0 / senddelay, window_answers, window_answers / secs);
        printf("per-client median inter-arrival: min %d, median %d, max %d ms; %ld of %d within 5%% of %d ms\n",
               medians.front(), medians[medians.size() / 2], medians.back(), onpace, nclients, senddelay);
        printf("fewest chunks to one client %ld of %ld expected; starved (< half) %ld\n", fewest, expected, starved);
        printf("server peak RSS %.1f MiB\n", rss / 1024.0);
        printf("server CPU %.2f s = %.1f%% of a core, %.2f us per datagram\n", srvcpu, 100 * srvcpu / secs,
               1e6 * srvcpu / static_cast<double>(sent));
        printf("bare sendto loop: %.2f s for %ld datagrams, %.2f us per datagram; ratio %.2f\n", bare, sent,
               1e6 * bare / static_cast<double>(sent), srvcpu / bare);
    }
    std::string rm = "rm -rf '" + dir + "'";
    if (system(rm.c_str()) != 0) {}
    return 0;
}
