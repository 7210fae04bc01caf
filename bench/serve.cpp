// Load benchmark of the UDP service: many simulated clients on loopback,
// each bound to its own address of 127.0.0.0/8 (ten per address), ask for
// all chunks of a 4096-chunk block at a send delay of 200 ms, while 100 more
// clients query every 50 ms. Measured over a window: each client's median
// inter-arrival against the send delay, starved clients, the server's peak
// RSS, and its CPU per sent datagram against a bare sendto loop run in the
// same process tree right after. The loop runs while the bench reads the
// clients as it did during the window, so that it pays as the server did
// for waking the reader. For reference, a detail line gives the same loop
// with nobody reading, and a bare loop that sends with sendmmsg in batches
// as large as the server's: the least batched sending can cost here.
//
//   bench_serve [-n 1000,10000,16384] [-w window seconds] [-s server binary]...
//
// One row for each client count and server, the servers taking turns at
// each count, so that two builds (an older one and this one) meet the same
// load on the same machine. A server that cannot get every client going
// within a minute is measured with the clients it serves. With -s the real
// server runs on a stored block in a scratch folder; without it a child
// process runs the service object with the main loop's logic (wait as long
// as the service asks, then one wake).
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
#include "bench/benchkit.h"
#include "service/qsserver.h"

using namespace benchkit;

namespace {

const int nchunks = 4096;
const int senddelay = 200;
const int nqueriers = 100;
const int queryevery = 50;
const int histms = 1024;   // inter-arrival histogram, 1 ms buckets
const int rampms = 60000;  // ms the clients have to start receiving before the window opens anyway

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
        int r = ::poll(&p, 1, srv.waitms());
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

// What one run measured; up is false when the server never answered.
struct figures {
    bool up = false;
    bool served = false;    // the window opened and closed
    int receiving = 0;      // clients receiving when the window opened
    int rerequests = 0;
    double secs = 0;        // the window
    long chunks = 0;        // chunks that arrived in the window
    long answers = 0;       // query answers that arrived in the window
    long expected = 0;      // chunks one client should get in the window
    long fewest = 0;        // chunks the worst served client got
    long starved = 0;       // clients with less than half of expected
    std::vector<int> medians;   // median inter-arrival of each client that had two chunks, ms, sorted
    long onpace = 0;        // clients whose median is within 5 % of the send delay
    int pct[5] = {0, 0, 0, 0, 0};   // all inter-arrivals: 5th to 95th percentile, ms
    long rsskb = -1;
    double srvcpu = 0;      // server CPU seconds in the window
    double barecpu = 0;     // the bare sendto loop's for as many datagrams, the clients read
    double idlecpu = 0;     // the same with nobody reading
    double batchcpu = 0;    // a bare sendmmsg loop's, the clients read
};

// Percentiles 5, 25, 50, 75 and 95 of all clients' inter-arrivals.
void percentiles(const std::vector<client>& clients, int* pct)
{
    std::vector<long> all(histms, 0);
    long total = 0;
    for (const client& c : clients)
        for (int i = 0; i < histms; i++) all[size_t(i)] += c.hist[size_t(i)], total += c.hist[size_t(i)];
    const double at[] = {0.05, 0.25, 0.5, 0.75, 0.95};
    long seen = 0;
    int pi = 0;
    for (int i = 0; i < histms && pi < 5; i++) {
        seen += all[size_t(i)];
        while (pi < 5 && seen >= at[pi] * static_cast<double>(total)) pct[pi++] = i;
    }
}

// Waits up to 1 ms, then reads all that is waiting: query answers and
// chunks, with the kernel's arrival stamps. From winstart on (when it is
// set) they count in f and in the clients' histograms. Gives the number of
// sockets that were ready.
int receive(int ep, std::vector<client>& clients, const std::vector<int>& queriers, double winstart, figures& f)
{
    epoll_event evs[1024];
    unsigned char buf[2048];
    int nclients = static_cast<int>(clients.size());
    int n = epoll_wait(ep, evs, 1024, 1);
    double now = nowms();
    bool inwin = winstart >= 0 && now >= winstart;
    for (int k = 0; k < n; k++) {
        int i = static_cast<int>(evs[k].data.u64);
        if (i >= nclients) {
            int s = queriers[static_cast<size_t>(i - nclients)];
            while (recv(s, buf, sizeof buf, MSG_DONTWAIT) > 0)
                if (inwin) f.answers++;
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
                f.chunks++;
                if (c.last >= 0) {
                    int gap = static_cast<int>(arrived - c.last + 0.5);
                    c.hist[static_cast<size_t>(std::min(gap, histms - 1))]++;
                }
            }
            c.last = arrived;
        }
    }
    return n;
}

// CPU seconds of the bare loop sending `count` datagrams to the clients,
// `batch` a call. With `read`, the clients are read as during the window,
// so the loop pays for waking the reader just as the server did; without,
// nobody reads and the datagrams only queue up.
double barecpu(int ep, std::vector<client>& clients, const std::vector<int>& queriers, long count, int batch,
               bool read, figures& f)
{
    std::vector<sockaddr_in> to;
    for (const client& c : clients) to.push_back(c.addr);
    pid_t pid = bareloop(to, count, batch);
    double cpu = -1;
    while (read && (cpu = childcpu(pid, false)) < 0) receive(ep, clients, queriers, -1, f);
    if (!read) cpu = childcpu(pid, true);
    while (receive(ep, clients, queriers, -1, f) > 0) {}
    return cpu;
}

// One run: the server (binary, or the service in a child when null) and
// nclients clients, measured over a window of `window` seconds.
figures serveone(const char* binary, int nclients, int window)
{
    figures f;
    // The block and, for the binary, its scratch folder.
    std::vector<std::string> chunks = benchkit::chunks(nchunks);
    int gameport = freegameport();
    std::string dir = serverfolder(chunks, gameport, senddelay);
    if (!gameport || dir.empty()) {
        printf("no free port or scratch folder\n");
        return f;
    }
    int srvport = gameport + 20;
    pid_t server = startserver(binary, dir, chunks, srvport);
    sockaddr_in srvaddr = address("127.0.0.1", srvport);

    // Clients: ten per address on 127.2.b.c; queriers on 127.3.0.x.
    int ep = epoll_create1(0);
    std::vector<client> clients(static_cast<size_t>(nclients));
    for (int i = 0; i < nclients; i++) {
        client& c = clients[static_cast<size_t>(i)];
        c.fd = clientsocket(i, 10, 0, c.addr);
        c.hist.assign(histms, 0);
        int one = 1;
        setsockopt(c.fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        epoll_event ev;
        ev.events = EPOLLIN;
        ev.data.u64 = static_cast<uint64_t>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    }
    std::vector<int> queriers;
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
    for (int t = 0; t < 100 && !f.up; t++) {
        sendto(queriers[0], q, sizeof q, 0, reinterpret_cast<sockaddr*>(&srvaddr), sizeof srvaddr);
        pollfd p = {queriers[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            unsigned char b[64];
            f.up = recv(queriers[0], b, sizeof b, 0) > 0;
        }
    }

    // A client that has received nothing 3 s after asking asks again. The
    // window opens once all have been receiving for 2 s.
    const unsigned char req[] = {0, 0, 1, 0};
    double t0 = nowms();
    double winstart = -1, winend = -1;
    long srvticks0 = 0, srvticks1 = 0;
    int requested = 0;
    std::vector<double> askedat(static_cast<size_t>(nclients), 0);
    double nextquery = t0;
    int nextquerier = 0;
    double allsince = -1;   // since when every client has been receiving
    double lastreport = t0;
    while (f.up) {
        double now = nowms();
        // One request a millisecond in all, first requests before re-requests,
        // so the server's receive buffer does not overflow during a step.
        long budget = static_cast<long>(now - t0) - (requested + f.rerequests);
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
                    f.rerequests++;
                    budget--;
                }
            }
            if (all && allsince < 0) allsince = now;
            // A server that cannot get every client going in rampms is
            // measured as it is, with the clients it serves.
            if ((allsince >= 0 && now - allsince > 2000) || now - t0 > rampms) {
                for (const client& c : clients) f.receiving += c.started;
                winstart = now;
                winend = now + window * 1000.0;
                srvticks0 = cputicks(server);
                for (client& c : clients) {
                    c.inwindow = 0;
                    c.hist.assign(histms, 0);
                }
            }
            if (now - lastreport > 5000) {
                int started = 0;
                for (const client& c : clients) started += c.started;
                fprintf(stderr, "  %.0f s: %d asked, %d receiving, %d re-requests\n", (now - t0) / 1000, requested,
                        started, f.rerequests);
                lastreport = now;
            }
        } else if (now >= winend) {
            srvticks1 = cputicks(server);
            f.served = true;
            break;
        }
        // Each querier has its own phase in the period, as real clients would.
        while (now >= nextquery) {
            sendto(queriers[static_cast<size_t>(nextquerier)], q, sizeof q, 0,
                   reinterpret_cast<sockaddr*>(&srvaddr), sizeof srvaddr);
            nextquerier = (nextquerier + 1) % nqueriers;
            nextquery += static_cast<double>(queryevery) / nqueriers;
        }
        receive(ep, clients, queriers, winstart, f);
    }
    f.rsskb = peakrsskb(server);
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);

    if (f.served) {
        f.secs = (winend - winstart) / 1000.0;
        f.srvcpu = static_cast<double>(srvticks1 - srvticks0) / static_cast<double>(sysconf(_SC_CLK_TCK));
        f.expected = static_cast<long>(f.secs * 1000 / senddelay);
        f.fewest = f.expected * 10;
        for (client& c : clients) {
            int m = median(c.hist);
            if (m >= 0) f.medians.push_back(m);
            f.fewest = std::min(f.fewest, c.inwindow);
            if (c.inwindow < f.expected / 2) f.starved++;
        }
        std::sort(f.medians.begin(), f.medians.end());
        for (int m : f.medians)
            if (m >= senddelay * 95 / 100 && m <= senddelay * 105 / 100) f.onpace++;
        percentiles(clients, f.pct);
        long sent = f.chunks + f.answers;
        f.barecpu = barecpu(ep, clients, queriers, sent, 1, true, f);
        f.idlecpu = barecpu(ep, clients, queriers, sent, 1, false, f);
        f.batchcpu = barecpu(ep, clients, queriers, sent, simsock::batchmax, true, f);
    }
    for (client& c : clients) close(c.fd);
    for (int s : queriers) close(s);
    close(ep);
    removefolder(dir);
    return f;
}

void header()
{
    printf("%-3s %6s %9s %9s %7s %14s %8s %7s %7s | %7s %6s %6s %6s %5s\n", "srv", "clients", "chunks/s",
           "expected", "answ/s", "median ms", "on pace", "starved", "RSS MiB", "cpu", "us/dgm", "bare", "ratio",
           "rereq");
}

void row(int server, int nclients, const figures& f)
{
    if (!f.up || !f.served || f.medians.empty()) {
        printf("%-3d %6d  %s\n", server, nclients, f.up ? "no client was served" : "the server did not answer");
        return;
    }
    double sent = static_cast<double>(f.chunks + f.answers);
    char med[32];
    snprintf(med, sizeof med, "%d (%d..%d)", f.medians[f.medians.size() / 2], f.medians.front(), f.medians.back());
    printf("%-3d %6d %9.0f %9.0f %7.0f %14s %8ld %7ld %7.1f | %6.1f%% %6.2f %6.2f %6.2f %5d\n", server, nclients,
           static_cast<double>(f.chunks) / f.secs, nclients * 1000.0 / senddelay,
           static_cast<double>(f.answers) / f.secs, med, f.onpace, f.starved, f.rsskb / 1024.0,
           100 * f.srvcpu / f.secs, 1e6 * f.srvcpu / sent, 1e6 * f.barecpu / sent, f.srvcpu / f.barecpu,
           f.rerequests);
    printf("%-3s %6s inter-arrivals 5/25/50/75/95 %%: %d %d %d %d %d ms; fewest chunks %ld of %ld", "", "",
           f.pct[0], f.pct[1], f.pct[2], f.pct[3], f.pct[4], f.fewest, f.expected);
    if (f.receiving < nclients) printf("; only %d receiving after %d s", f.receiving, rampms / 1000);
    printf("\n%-3s %6s us/dgm of the bare loop with nobody reading %.2f (ratio %.2f), of a bare sendmmsg loop %.2f "
           "(ratio %.2f)\n",
           "", "", 1e6 * f.idlecpu / sent, f.srvcpu / f.idlecpu, 1e6 * f.batchcpu / sent, f.srvcpu / f.batchcpu);
}

}

int main(int argc, char** argv)
{
    std::vector<int> counts;
    int window = 20;
    std::vector<const char*> binaries;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "-n")) {
            for (char* p = argv[i + 1]; *p;) {
                counts.push_back(static_cast<int>(strtol(p, &p, 10)));
                if (*p == ',') p++;
                else break;
            }
        } else if (!strcmp(argv[i], "-w")) {
            window = atoi(argv[i + 1]);
        } else if (!strcmp(argv[i], "-s")) {
            binaries.push_back(realpath(argv[i + 1], nullptr));   // the server runs elsewhere
            if (!binaries.back()) {
                printf("no server binary %s\n", argv[i + 1]);
                return 2;
            }
        }
    }
    if (counts.empty()) counts = {1000, 10000, 16384};
    if (binaries.empty()) binaries.push_back(nullptr);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    int most = *std::max_element(counts.begin(), counts.end());
    if (rl.rlim_cur < static_cast<rlim_t>(most + nqueriers + 64)) {
        printf("need %d descriptors, have %ld\n", most + nqueriers + 64, static_cast<long>(rl.rlim_cur));
        return 1;
    }
    srand(static_cast<unsigned>(getpid()));
    double load[3];
    getloadavg(load, 3);
    printf("send delay %d ms, %d chunks, %d queriers every %d ms, window %d s, machine load %.1f\n", senddelay,
           nchunks, nqueriers, queryevery, window, load[0]);
    for (size_t b = 0; b < binaries.size(); b++)
        printf("server %zu: %s\n", b + 1, binaries[b] ? binaries[b] : "in-process service loop");
    printf("cpu: the server's share of a core; us/dgm: its CPU per datagram sent; bare: the bare sendto loop's\n"
           "while the clients are read, as during the window; ratio: the server's CPU to the bare loop's;\n"
           "on pace: clients whose median is within 5%% of %d ms\n",
           senddelay);
    header();
    for (int n : counts)
        for (size_t b = 0; b < binaries.size(); b++) row(static_cast<int>(b + 1), n, serveone(binaries[b], n, window));
    return 0;
}
