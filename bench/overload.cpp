// Overload benchmark of the paced sender: the real server at a send delay
// of 20 ms gets more jobs than one core can serve at that pace (2x and 4x by
// default), while a querier asks every 200 ms. It reports how long queries
// wait for their answers, the datagrams per job per second and the server's CPU.
//
//   bench_overload -s server-binary [-f 2,4] [-w window seconds] [-c jobs]
//
// -c gives the jobs one core serves at the pace (the 1x load); without it
// the bench times a bare sendto loop to the clients' sockets first. Give the
// same -c to runs that are to be compared.
//
// Each job's client asks once in a flood, and again after 3 s without a
// datagram. The window opens 2 s after every job is receiving, or 30 s
// after the flood. A row: jobs, those receiving when the window opened, the
// requests sent with repeats, seconds to the window; query answer times
// and the queries not answered up to 5 s after the window; datagrams per
// job per second in the window (min, median, max) and the jobs more than
// 20 % off the median; the server's CPU (share of a core, us per datagram)
// and the bench's own.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <vector>
#include "bench/benchkit.h"

using namespace benchkit;

namespace {

const int nchunks = 4096;        // a job lasts 82 s or more at 20 ms, longer than any run
const int senddelay = 20;        // ms: short, so that one core is full with a few thousand jobs
const int queryevery = 200;      // ms between two queries
const int answergrace = 5000;    // ms a query of the window may still be answered after it
const int rampms = 30000;        // ms the jobs have to start receiving
const int settlems = 2000;       // ms between the last job starting and the window
const int askagainms = 3000;     // ms after which a job that receives nothing asks again
const int maxjobs = 16384;       // the server's limit on jobs in all
const int peraddress = 10;       // clients per address, below the server's 16

int boundsocket(const char* ip, int port)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = address(ip, port);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (s >= 0) close(s);
        return -1;
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    return s;
}

double selfcpu()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One job's client: its socket and what arrived inside the window.
struct client {
    int fd = -1;
    sockaddr_in addr;
    bool started = false;
    double askedat = 0;
    int first = -1;     // chunk index of the first datagram in the window
    int last = -1;      // and of the last
};

// Datagrams waiting on a client socket: each one's chunk index and the
// kernel's arrival stamp in ms.
struct arrival {
    int index;
    double at;
};

int receive(int fd, std::vector<arrival>& got)
{
    const int batch = 32;
    static unsigned char bufs[batch][512];
    static char controls[batch][64];
    mmsghdr msgs[batch];
    iovec iovs[batch];
    memset(msgs, 0, sizeof msgs);
    for (int k = 0; k < batch; k++) {
        iovs[k] = {bufs[k], sizeof bufs[k]};
        msgs[k].msg_hdr.msg_iov = &iovs[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
        msgs[k].msg_hdr.msg_control = controls[k];
        msgs[k].msg_hdr.msg_controllen = sizeof controls[k];
    }
    int n = recvmmsg(fd, msgs, batch, MSG_DONTWAIT, nullptr);
    got.clear();
    for (int k = 0; k < n; k++) {
        arrival a = {bufs[k][0] | bufs[k][1] << 8, nowms()};
        msghdr& m = msgs[k].msg_hdr;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm)) {
            if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts;
                memcpy(&ts, CMSG_DATA(cm), sizeof ts);
                a.at = ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
            }
        }
        got.push_back(a);
    }
    return n;
}

std::vector<client> makeclients(int n)
{
    std::vector<client> clients(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        client& c = clients[static_cast<size_t>(i)];
        c.fd = clientsocket(i, peraddress, SOCK_NONBLOCK, c.addr);
        int one = 1;
        setsockopt(c.fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    }
    return clients;
}

void closeclients(std::vector<client>& clients)
{
    for (client& c : clients) close(c.fd);
}

// Microseconds of CPU one datagram costs a bare sendto loop that sends
// round-robin to the clients while this process drains them, as it does
// during a run.
double barecost(std::vector<client>& clients)
{
    const long count = 200000;
    std::vector<sockaddr_in> to;
    for (const client& c : clients) to.push_back(c.addr);
    pid_t pid = bareloop(to, count);
    std::vector<arrival> got;
    double cpu = -1;
    for (size_t i = 0;; i = (i + 1) % clients.size()) {
        receive(clients[i].fd, got);
        if (i == 0 && (cpu = childcpu(pid, false)) >= 0) break;
    }
    for (client& c : clients)
        while (receive(c.fd, got) > 0) {}
    return 1e6 * cpu / count;
}

pid_t startserver(const char* binary, const std::string& dir)
{
    pid_t pid = fork();
    if (pid != 0) return pid;
    int nul = open("/dev/null", O_WRONLY);
    dup2(nul, 1);
    dup2(nul, 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl(binary, binary, static_cast<char*>(nullptr));
    _exit(127);
}

void stopserver(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

const unsigned char querydata[] = {0x10, 0x04, 0, 0, 0};   // version 1040, no password
const unsigned char requestdata[] = {0, 0, 1, 0};         // all chunks

// A query in flight: its own socket, so an answer tells which query it answers.
struct query {
    int fd = -1;
    double sent = 0;
    double answered = -1;
};

// Sends a query from a fresh socket on 127.0.0.1.
query sendquery(const sockaddr_in& server)
{
    query q;
    q.fd = boundsocket("127.0.0.1", 0);
    q.sent = nowms();
    sendto(q.fd, querydata, sizeof querydata, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    return q;
}

bool answered(query& q)
{
    if (q.answered >= 0) return true;
    std::vector<arrival> got;
    if (receive(q.fd, got) <= 0) return false;
    q.answered = got[0].at;
    close(q.fd);
    q.fd = -1;
    return true;
}

bool serverup(const sockaddr_in& server)
{
    for (int t = 0; t < 100; t++) {
        query q = sendquery(server);
        pollfd p = {q.fd, POLLIN, 0};
        bool up = ::poll(&p, 1, 100) > 0 && answered(q);
        if (q.fd >= 0) close(q.fd);
        if (up) return true;
    }
    return false;
}

struct figures {
    int jobs = 0;
    bool up = false;        // the server answered before the flood
    int receiving = 0;      // jobs that had datagrams when the window opened
    double rampsec = 0;     // from the flood to the window
    int asks = 0;           // requests sent, first ones and repeats
    int queries = 0;
    int unanswered = 0;
    double p50 = 0, p99 = 0, worst = 0;             // ms from query to answer
    double ratemin = 0, ratemed = 0, ratemax = 0;   // datagrams per job per second
    int outside = 0;        // jobs more than 20 % off the median rate
    double cpu = 0;         // server, share of one core
    double benchcpu = 0;    // this process, share of one core
    double usper = 0;       // server CPU per datagram sent, us
};

double pct(const std::vector<double>& sorted, double p)
{
    if (sorted.empty()) return 0;
    size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[i];
}

// One run: the server, its jobs' clients and the queries, with the window
// in which datagrams count (winstart < 0: not open yet).
class session {
public:
    figures f;

    session(const char* binary, int njobs) : clients(makeclients(njobs))
    {
        f.jobs = njobs;
        // The clients hold their ports first, so the server's port cannot
        // be among them.
        int gameport = freegameport();
        dir = serverfolder(chunks(nchunks), gameport, senddelay);
        if (!gameport || dir.empty()) return;
        server = startserver(binary, dir);
        srvaddr = address("127.0.0.1", gameport + 20);
        f.up = serverup(srvaddr);
    }
    ~session()
    {
        if (server > 0) stopserver(server);
        closeclients(clients);
        for (query& q : queries)
            if (q.fd >= 0) close(q.fd);
        if (!dir.empty()) removefolder(dir);
    }
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    void flood();
    void ramp();
    void measure(int windowsec);
    void sum();

private:
    std::vector<client> clients;
    std::string dir;
    pid_t server = -1;
    sockaddr_in srvaddr;
    std::vector<query> queries;
    size_t next = 0;           // the client drained next
    double t0 = 0;             // the flood began
    double winstart = -1, winend = -1;

    void ask(client& c)
    {
        sendto(c.fd, requestdata, sizeof requestdata, 0, reinterpret_cast<sockaddr*>(&srvaddr), sizeof srvaddr);
        c.askedat = nowms();
        f.asks++;
    }
    // Drains a hundredth of the clients, so each is read every hundred
    // turns of a loop, long before its receive buffer fills.
    void drainsome() { drain(std::max<size_t>(1, clients.size() / 100)); }
    void drain(size_t count);
};

// Every client asks, a hundred requests a millisecond: the server's
// receive buffer (some 270 small datagrams) holds what comes in while it
// reads, if it reads.
void session::flood()
{
    t0 = nowms();
    for (size_t i = 0; i < clients.size(); i++) {
        while (nowms() < t0 + static_cast<double>(i) / 100) {}
        ask(clients[i]);
    }
}

// Until every job has had datagrams for settlems, or rampms has passed; a
// client that has had nothing for askagainms asks again.
void session::ramp()
{
    double allsince = -1;
    for (;;) {
        double now = nowms();
        int started = 0;
        for (client& c : clients) {
            if (c.started) started++;
            else if (now - c.askedat > askagainms) ask(c);
        }
        f.receiving = started;
        if (started == f.jobs && allsince < 0) allsince = now;
        if ((allsince >= 0 && now - allsince >= settlems) || now - t0 > rampms) break;
        drainsome();
        usleep(200);
    }
    f.rampsec = (nowms() - t0) / 1000;
}

// A query every queryevery ms through the window, then up to answergrace
// ms for late answers.
void session::measure(int windowsec)
{
    winstart = nowms();
    winend = winstart + windowsec * 1000.0;
    long ticks0 = cputicks(server);
    double cpu0 = selfcpu();
    for (double nextquery = winstart; nowms() < winend; usleep(200)) {
        if (nowms() >= nextquery) {
            queries.push_back(sendquery(srvaddr));
            nextquery += queryevery;
        }
        for (query& q : queries) answered(q);
        drainsome();
    }
    double secs = windowsec;
    f.cpu = static_cast<double>(cputicks(server) - ticks0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / secs;
    f.benchcpu = (selfcpu() - cpu0) / secs;
    for (double graceend = nowms() + answergrace; nowms() < graceend; usleep(1000)) {
        bool all = true;
        for (query& q : queries) all = answered(q) && all;
        if (all) break;
        drainsome();
    }
    stopserver(server);
    server = -1;
    drain(clients.size());
}

void session::drain(size_t count)
{
    std::vector<arrival> got;
    for (size_t k = 0; k < count; k++, next = (next + 1) % clients.size()) {
        client& c = clients[next];
        while (receive(c.fd, got) > 0) {
            c.started = true;
            for (const arrival& a : got) {
                if (winstart < 0 || a.at < winstart || a.at >= winend) continue;
                if (c.first < 0) c.first = a.index;
                c.last = a.index;
            }
        }
    }
}

// The figures of the window. A job's datagrams carry its chunks in order,
// so the chunk indices of its first and last datagram in the window tell
// how many it was sent, though some were lost on the way.
void session::sum()
{
    std::vector<double> waits;
    for (query& q : queries)
        if (q.answered >= 0) waits.push_back(q.answered - q.sent);
    f.queries = static_cast<int>(queries.size());
    f.unanswered = f.queries - static_cast<int>(waits.size());
    std::sort(waits.begin(), waits.end());
    f.p50 = pct(waits, 0.5);
    f.p99 = pct(waits, 0.99);
    f.worst = waits.empty() ? 0 : waits.back();

    double secs = (winend - winstart) / 1000;
    std::vector<double> rates;
    double sent = static_cast<double>(waits.size());
    for (client& c : clients) {
        double n = c.first < 0 ? 0 : c.last - c.first + 1;
        rates.push_back(n / secs);
        sent += n;
    }
    std::sort(rates.begin(), rates.end());
    f.ratemin = rates.front();
    f.ratemed = pct(rates, 0.5);
    f.ratemax = rates.back();
    for (double r : rates)
        if (r < 0.8 * f.ratemed || r > 1.2 * f.ratemed) f.outside++;
    f.usper = sent > 0 ? 1e6 * f.cpu * secs / sent : 0;
}

figures run(const char* binary, int njobs, int windowsec)
{
    session s(binary, njobs);
    if (!s.f.up) return s.f;
    s.flood();
    s.ramp();
    s.measure(windowsec);
    s.sum();
    return s.f;
}

void header()
{
    printf("%6s %6s %9s %6s %6s %7s | %7s %7s %7s %10s | %6s %6s %6s %8s | %5s %6s %5s\n", "load", "jobs",
           "receiving", "asks", "ramp s", "queries", "p50 ms", "p99 ms", "max ms", "unanswered", "min/s", "med/s",
           "max/s", "off 20%", "cpu", "us/dgm", "bench");
}

void row(double load, const figures& f)
{
    if (!f.up) {
        printf("%5.2fx %6d  the server did not answer\n", load, f.jobs);
        return;
    }
    printf("%5.2fx %6d %9d %6d %6.1f %7d | %7.0f %7.0f %7.0f %10d | %6.1f %6.1f %6.1f %8d | %4.0f%% %6.2f %4.0f%%\n",
           load, f.jobs, f.receiving, f.asks, f.rampsec, f.queries, f.p50, f.p99, f.worst, f.unanswered, f.ratemin,
           f.ratemed, f.ratemax, f.outside, 100 * f.cpu, f.usper, 100 * f.benchcpu);
}

}

int main(int argc, char** argv)
{
    const char* binary = nullptr;
    std::string factors = "2,4";
    int windowsec = 20;
    int onecore = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "-s")) binary = realpath(argv[i + 1], nullptr);
        else if (!strcmp(argv[i], "-f")) factors = argv[i + 1];
        else if (!strcmp(argv[i], "-w")) windowsec = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "-c")) onecore = atoi(argv[i + 1]);
    }
    if (!binary) {
        printf("usage: bench_overload -s server-binary [-f 2,4] [-w window seconds] [-c jobs]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    srand(static_cast<unsigned>(getpid()));
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    if (onecore <= 0) {
        std::vector<client> clients = makeclients(2000);
        double us = barecost(clients);
        closeclients(clients);
        onecore = static_cast<int>(senddelay * 1000 / us);
        printf("bare sendto: %.2f us per datagram, so one core serves %d jobs at %d ms\n", us, onecore, senddelay);
    }
    std::vector<int> counts;
    for (const char* p = factors.c_str(); *p;) {
        char* end = nullptr;
        double x = strtod(p, &end);
        if (end == p) break;
        int n = static_cast<int>(x * onecore);
        if (n > maxjobs) printf("%.1fx is %d jobs, above the server's limit; %d instead\n", x, n, maxjobs);
        counts.push_back(std::min(n, maxjobs));
        p = *end == ',' ? end + 1 : end;
    }
    double load[3];
    getloadavg(load, 3);
    printf("server %s, send delay %d ms, 1x = %d jobs, a query every %d ms, %d s window, machine load %.1f\n",
           binary, senddelay, onecore, queryevery, windowsec, load[0]);
    header();
    for (int jobs : counts) {
        if (static_cast<rlim_t>(jobs + 300) > rl.rlim_cur) {
            printf("%d jobs need %d descriptors, have %ld\n", jobs, jobs + 300, static_cast<long>(rl.rlim_cur));
            return 1;
        }
        row(static_cast<double>(jobs) / onecore, run(binary, jobs, windowsec));
    }
    return 0;
}
