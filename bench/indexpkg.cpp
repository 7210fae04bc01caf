// Indexing speed and memory: reads the control block and builds the file
// tree of a large package (every member verified), with one verifying
// worker and with one per core, side by side with "unzip -tqq" on the same
// file. Usage: bench_indexpkg PACKAGE.zip [ROUNDS [WORKERS]] (WORKERS: 0, the
// default, is one per core; bench/make-bigpkg.sh makes a large package,
// bench/make-widepkg.sh one of many small members in one folder).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include "package/verifier.h"
#include "package/ziparchive.h"
#include "package/zipper.h"
#include <minizip/unzip.h>

static double now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

static uint64_t uncompressedbytes(const char* path, int& members)
{
    void* a = openarchive(path);
    uint64_t total = 0;
    members = 0;
    if (!a) return 0;
    zipentry e;
    for (int r = unzGoToFirstFile(a); r == UNZ_OK && readentry(a, e); r = unzGoToNextFile(a)) {
        total += e.size;
        members++;
    }
    unzClose(a);
    return total;
}

// Seconds of processor time this process has used; on a shared machine
// it says more than the wall clock.
static double cputime()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

static double runindex(const char* path, int workers, double& cpu)
{
    double t = now();
    cpu = cputime();
    zipper z(path, 10);
    z.workers = workers;
    if (!z.readqsblock() || !z.buildentrytree()) {
        printf("index failed (crcerror %d)\n", z.crcerror);
        exit(1);
    }
    cpu = cputime() - cpu;
    return now() - t;
}

static double rununzip(const char* path, long& rsskib)
{
    double t = now();
    pid_t pid = fork();
    if (pid == 0) {
        execlp("unzip", "unzip", "-tqq", path, (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        printf("unzip -tqq failed\n");
        exit(1);
    }
    rsskib = ru.ru_maxrss;
    return now() - t;
}

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4) {
        printf("usage: bench_indexpkg PACKAGE.zip [ROUNDS [WORKERS]]\n");
        return 2;
    }
    // Two rounds by default: the first may still meet a cold cache.
    int rounds = argc >= 3 ? atoi(argv[2]) : 2;
    int workers = argc == 4 ? atoi(argv[3]) : 0;
    if (workers <= 0) workers = verifyworkers();
    const char* path = argv[1];
    int members = 0;
    double mb = uncompressedbytes(path, members) / 1e6;
    // Both read the archive from the page cache.
    std::string warm = std::string("cat '") + path + "' > /dev/null";
    if (system(warm.c_str()) != 0) return 1;
    printf("package: %s, %d members, %.1f MB uncompressed; %d workers\n", path, members, mb, workers);
    double bestunzip = 1e9, bestone = 1e9, bestmany = 1e9;
    long unziprss = 0;
    for (int round = 1; round <= rounds; round++) {
        double u = rununzip(path, unziprss);
        double cpuone = 0, cpumany = 0;
        double one = runindex(path, 1, cpuone);
        double many = runindex(path, workers, cpumany);
        printf("round %d: unzip -tqq %.2f s (%.1f MB/s); index, 1 worker %.2f s (%.1f MB/s, %.2f s CPU), "
               "%d workers %.2f s (%.1f MB/s, %.2f s CPU)\n",
               round, u, mb / u, one, mb / one, cpuone, workers, many, mb / many, cpumany);
        fflush(stdout);
        if (u < bestunzip) bestunzip = u;
        if (one < bestone) bestone = one;
        if (many < bestmany) bestmany = many;
    }
    struct rusage self;
    getrusage(RUSAGE_SELF, &self);
    printf("best: unzip -tqq %.1f MB/s, index 1 worker %.1f MB/s (ratio %.2f), %d workers %.1f MB/s (ratio %.2f)\n",
           mb / bestunzip, mb / bestone, bestunzip / bestone, workers, mb / bestmany, bestunzip / bestmany);
    printf("peak RSS: index %.1f MiB, unzip %.1f MiB\n", self.ru_maxrss / 1024.0, unziprss / 1024.0);
    return 0;
}
