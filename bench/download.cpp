// Download throughput and memory: a large file from a local sendfile server,
// fetched by `download` and by the curl command in the same run, each in its
// own child process so that its peak RSS is its own.
// Usage: bench_download [megabytes (default 1024)] [rounds (default 3)]
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "download/download.h"

namespace {

// Answers every request with the whole file, by sendfile, then closes.
[[noreturn]] void serve(int listener, const char* path)
{
    // A client that closes early makes write or sendfile fail with an error instead of ending this
    // server process with SIGPIPE, and the request loop simply moves on.
    signal(SIGPIPE, SIG_IGN);
    for (;;) {
        int c = accept(listener, nullptr, nullptr);
        if (c < 0) continue;
        std::string req;
        char buf[4096];
        // Reads until the blank line that ends the headers, then ignores what was asked; if the
        // client closes first, the file is still sent.
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, n);
        }
        // The file is reopened for every request, and fstat supplies the size for Content-Length.
        int f = open(path, O_RDONLY);
        struct stat st;
        fstat(f, &st);
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(st.st_size) +
                           "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
        // The body goes out only after the whole header was written.
        if (write(c, head.data(), head.size()) == static_cast<ssize_t>(head.size())) {
            off_t off = 0;
            // sendfile moves off forward itself and may send less than asked, so it is called
            // again until the size is reached or a call sends nothing.
            while (off < st.st_size)
                if (sendfile(c, f, &off, st.st_size - off) <= 0) break;
        }
        close(f);
        close(c);
    }
}

double seconds()
{
    using namespace std::chrono;
    return duration_cast<duration<double> >(steady_clock::now().time_since_epoch()).count();
}

struct result {
    double secs;
    long maxrsskb;
    bool ok;
};

// Runs fn in a child process and measures its wall time and peak RSS.
template <class F>
result measure(F fn)
{
    // Flushing before fork stops the child from printing the parent's buffered text a second time.
    fflush(stdout);
    double t = seconds();
    pid_t p = fork();
    if (p == 0) _exit(fn() ? 0 : 1);
    int st;
    rusage ru;
    // wait4 reports the rusage of this one child, so ru_maxrss is its own peak, in KiB on Linux.
    wait4(p, &st, 0, &ru);
    return {seconds() - t, ru.ru_maxrss, WIFEXITED(st) && WEXITSTATUS(st) == 0};
}

bool runcurl(const std::string& url, const std::string& out)
{
    // On success curl replaces the child, and curl's exit status becomes the child's; false comes
    // back only if exec fails.
    execlp("curl", "curl", "-s", "-o", out.c_str(), url.c_str(), static_cast<char*>(nullptr));
    return false;
}

bool rundownload(const std::string& url, const std::string& out)
{
    // Anything download prints goes to /dev/null, out of the result table.
    if (!freopen("/dev/null", "w", stdout)) return false;
    return download(url.c_str(), out.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    long long mb = argc > 1 ? atoll(argv[1]) : 1024;
    int rounds = argc > 2 ? atoi(argv[2]) : 3;
    char tmpl[] = "/tmp/qsbench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string src = dir + "/source.bin", out = dir + "/pack.zip";

    // Real bytes, not a sparse file, so that the server reads page cache.
    {
        std::vector<char> block(1 << 20);
        // A multiplicative hash keeps the bytes from all being one value; block[0] then takes the
        // MiB index, so no two MiB are equal.
        for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<char>(i * 2654435761u >> 13);
        FILE* f = fopen(src.c_str(), "wb");
        for (long long i = 0; i < mb; i++) {
            block[0] = static_cast<char>(i);
            fwrite(block.data(), 1, block.size(), f);
        }
        fclose(f);
    }

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    // Port 0 lets the kernel pick a free port, and getsockname reads back the port it chose.
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 8) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &al) != 0) {
        perror("listen");
        return 1;
    }
    pid_t server = fork();
    // The child serves until it is killed; the parent closes its own copy of the listener.
    if (server == 0) serve(listener, src.c_str());
    close(listener);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/source.bin";

    printf("%lld MiB from a sendfile server on loopback, %d rounds\n", mb, rounds);
    std::vector<double> curlrate, dlrate;
    long curlrss = 0, dlrss = 0;
    bool allok = true;
    for (int r = 0; r < rounds; r++) {
        for (int which = 0; which < 2; which++) {
            // Removing the output first means the size check below sees only this run's file.
            remove(out.c_str());
            result res = which == 0 ? measure([&] { return runcurl(url, out); })
                                    : measure([&] { return rundownload(url, out); });
            struct stat st;
            // Complete means exactly mb MiB: 1024 gives 1073741824 bytes.
            bool complete = stat(out.c_str(), &st) == 0 && st.st_size == mb << 20;
            allok = allok && res.ok && complete;
            // Decimal MB/s: 1024 MiB in 2 s is 1073741824 / 2 / 1e6, about 536.9.
            double rate = mb * 1048576.0 / res.secs / 1e6;
            printf("round %d %-8s %8.1f MB/s  %6.2f s  peak RSS %6.1f MiB%s\n", r + 1,
                   which == 0 ? "curl" : "download", rate, res.secs, res.maxrsskb / 1024.0,
                   res.ok && complete ? "" : "  FAILED");
            (which == 0 ? curlrate : dlrate).push_back(rate);
            long& rss = which == 0 ? curlrss : dlrss;
            // Keeps each tool's largest peak across all rounds.
            rss = std::max(rss, res.maxrsskb);
        }
    }
    std::sort(curlrate.begin(), curlrate.end());
    std::sort(dlrate.begin(), dlrate.end());
    // Takes the middle of the sorted rates; with an even count this is the upper of the two middle
    // values.
    double cm = curlrate[curlrate.size() / 2], dm = dlrate[dlrate.size() / 2];
    printf("median: curl %.1f MB/s, download %.1f MB/s, ratio %.2f\n", cm, dm, dm / cm);
    printf("peak RSS: curl %.1f MiB, download %.1f MiB\n", curlrss / 1024.0, dlrss / 1024.0);

    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    remove(out.c_str());
    remove(src.c_str());
    rmdir(dir.c_str());
    return allok ? 0 : 1;
}
