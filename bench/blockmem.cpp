// Memory of the client and the server on large inputs: the client's peak RSS
// when it shows or fetches a block of almost 64 MiB (the largest it takes)
// made of minimal records, and the server's when its settings file holds one
// 64 MiB line of short words. Every run is the real binary in a scratch folder.
//
//   bench_blockmem -c build/quillsync-client -s build/quillsync-server
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>
#include "base/le.h"
#include "base/nstream.h"
#include "bench/benchkit.h"
#include "infoblock/chunk.h"
#include "infoblock/layout.h"
#include "infoblock/store.h"

namespace {

const uint32_t mib = 1u << 20;
const uint32_t blockbytes = 64 * mib;   // the client refuses a longer block
const int senddelay = 11;               // ms, the shortest the settings accept

// A block of one package whose file list is `record` again and again, as
// many times as fit in blockbytes.
void makeblock(const std::string& record, nmemfile& out, long& records)
{
    const char* texts[headertexts] = {"bench", "", "", "", "", "", "", "", "", ""};
    writeheader(out, texts, 1);
    writetext(out, "u");
    writeint(out, 0);
    for (int i = 0; i < 4; i++) writetext(out, i ? "" : "n");
    writeint(out, 10);
    records = static_cast<long>((blockbytes - out.getsize() - 1) / record.size());
    for (long i = 0; i < records; i++) out.write(record.data(), static_cast<long>(record.size()));
    writetext(out, "");
}

bool writefile(const std::string& path, const void* d, size_t n)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(d, 1, n, f) == n;
    return fclose(f) == 0 && ok;
}

// The block as fetch writes it, and as a store file; gives the chunk count.
int writeblock(const std::string& dir, const nmemfile& block, uint32_t& packed)
{
    uLongf n = compressBound(block.getsize());
    std::vector<unsigned char> c(n + 4);
    compress2(c.data() + 4, &n, block.getbuf(), block.getsize(), 9);
    putle32(c.data(), block.getsize());
    packed = static_cast<uint32_t>(n + 4);
    chunklist chunks;
    if (cutblock(c.data(), packed, chunks) < 0) return -1;
    if (!writefile(dir + "/big.block", block.getbuf(), block.getsize())) return -1;
    if (!writestore((dir + "/addoninfoblock.udp").c_str(), 0x5eed, chunks)) return -1;
    return chunks.count();
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct figure {
    long kib = -1;     // peak RSS; -1: the run failed
    double secs = 0;   // wall time
};

// Runs the binary with args in dir, its output thrown away.
figure peakof(const std::vector<std::string>& args, const std::string& dir)
{
    figure f;
    double t = now();
    pid_t pid = fork();
    if (pid == 0) {
        int nul = open("/dev/null", O_WRONLY);
        dup2(nul, 1);
        dup2(nul, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (chdir(dir.c_str()) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return f;
    f.kib = ru.ru_maxrss;
    f.secs = now() - t;
    return f;
}

struct server {
    pid_t pid = -1;
    int out = -1;   // its standard output
};

// Starts the server binary in dir and waits up to waitms for "Server started".
bool startserver(const std::string& binary, const std::string& dir, server& s, int waitms)
{
    int p[2];
    if (pipe(p) != 0) return false;
    s.pid = fork();
    if (s.pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        if (chdir(dir.c_str()) != 0) _exit(126);
        execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(p[1]);
    s.out = p[0];
    std::string seen;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitms);
    while (seen.find("Server started") == std::string::npos) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        pollfd pf = {s.out, POLLIN, 0};
        if (left <= 0 || poll(&pf, 1, left) <= 0) return false;
        char buf[4096];
        ssize_t n = read(s.out, buf, sizeof buf);
        if (n <= 0) return false;
        seen.append(buf, static_cast<size_t>(n));
    }
    return true;
}

void stopserver(server& s)
{
    if (s.pid > 0) {
        kill(s.pid, SIGKILL);
        waitpid(s.pid, nullptr, 0);
    }
    if (s.out >= 0) close(s.out);
    s = server();
}

void report(const char* what, const figure& f, uint32_t block)
{
    if (f.kib < 0) printf("  %-20s failed\n", what);
    else printf("  %-20s %8.1f MiB  %5.2f x the block  %6.1f s\n", what, f.kib / 1024.0, f.kib * 1024.0 / block,
                f.secs);
}

void writesettings(const std::string& dir, int game, const std::string& more)
{
    std::string s = "port " + std::to_string(game) + "\nsenddelay " + std::to_string(senddelay) + "\n" + more;
    writefile(dir + "/quillsync.ini", s.data(), s.size());
}

// Shows and fetches the block made of `record`.
bool blockruns(const char* kind, const std::string& record, const std::string& client, const std::string& srv,
               const std::string& dir)
{
    nmemfile block(blockbytes);
    long records = 0;
    makeblock(record, block, records);
    uint32_t packed = 0;
    int chunks = writeblock(dir, block, packed);
    if (chunks < 0) return false;
    uint32_t n = block.getsize();
    printf("block of %ld %s: %u bytes, %u compressed, %d chunks\n", records, kind, n, packed, chunks);
    report("show block", peakof({client, "show", "big.block"}, dir), n);
    report("show block --json", peakof({client, "show", "big.block", "--json"}, dir), n);
    report("show store", peakof({client, "show", "addoninfoblock.udp"}, dir), n);
    int game = benchkit::freegameport();
    writesettings(dir, game, "");
    server s;
    if (!startserver(srv, dir, s, 30000)) {
        printf("  the server did not start\n");
        stopserver(s);
        return false;
    }
    std::string where = "127.0.0.1:" + std::to_string(game + 20);
    report("fetch", peakof({client, "fetch", where}, dir), n);
    report("fetch -o", peakof({client, "fetch", where, "-o", "fetched.block"}, dir), n);
    stopserver(s);
    return true;
}

// The server reading a settings line of 64 MiB: a key and short words.
void settingsrun(const std::string& srv, const std::string& dir)
{
    int game = benchkit::freegameport();
    std::string words;
    words.reserve(blockbytes + 16);
    words = "servername";
    while (words.size() + 2 < blockbytes) words += " a";
    writesettings(dir, game, words + "\n");
    server s;
    figure f;
    f.secs = now();
    if (startserver(srv, dir, s, 1200000)) f.kib = benchkit::peakrsskb(s.pid);
    f.secs = now() - f.secs;
    report("server start", f, blockbytes);
    stopserver(s);
}

}

int main(int argc, char** argv)
{
    std::string client, srv;
    for (int i = 1; i + 1 < argc; i += 2) {
        char* full = realpath(argv[i + 1], nullptr);   // the runs happen in the scratch folder
        if (!full) continue;
        if (!strcmp(argv[i], "-c")) client = full;
        else if (!strcmp(argv[i], "-s")) srv = full;
        free(full);
    }
    if (client.empty() || srv.empty()) {
        printf("usage: bench_blockmem -c CLIENT -s SERVER\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    srand(static_cast<unsigned>(getpid()));
    char dirt[] = "/tmp/qsblockmem-XXXXXX";
    if (!mkdtemp(dirt)) return 1;
    std::string dir = dirt;
    // Minimal records: a file of one-byte name with its size and CRC-32
    // (10 bytes), and an empty folder of one-byte name (3 bytes).
    bool ok = blockruns("file records", std::string("a\0\0\0\0\0\0\0\0\0", 10), client, srv, dir) &&
              blockruns("folder records", std::string("\\\0\0", 3), client, srv, dir);
    printf("settings line of 64 MiB of short words:\n");
    settingsrun(srv, dir);
    if (system(("rm -rf '" + dir + "'").c_str()) != 0) printf("could not remove %s\n", dir.c_str());
    return ok ? 0 : 1;
}
