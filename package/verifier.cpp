// Member verification on worker threads. Jobs are handed out through one
// atomic counter, large members first, so that a few big ones do not end
// up last on one core while the others wait; the small ones follow in
// archive order, which keeps each handle's reads close together.
#include "package/verifier.h"
#include <minizip/unzip.h>
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <zlib.h>
#include "package/ziparchive.h"

// Bytes inflated per read, into one buffer per worker, so that memory
// stays this whatever a member's size. 64 KiB rather than 4 KiB spreads
// the per-call cost of the inflater and of the CRC wider: about an eighth
// less processor time on a package of large members.
static const unsigned piecesize = 64 * 1024;
static const int mostworkers = 8;   // threads at most, see verifyworkers
// Members of this many bytes or more go first, largest first. Below it a
// member costs little more than reading its records, and taken out of
// archive order each of those reads would miss the handle's windows.
static const uint64_t largemember = 1 << 20;

// What the threads of one verifymembers call share. While they run, jobs
// and order are only read; each slot of states is written by the one worker
// that took its job off `next` and is read by the caller only after every
// worker has been joined; `next` and `firstbad` are the only values that
// several workers write, both atomic. A worker touches nothing else that
// another thread sees: its handle, buffer and member record are its own,
// and no global is written.
struct workshare {
    const std::vector<memberjob>& jobs;
    std::vector<memberstate>& states;
    uint64_t archivesize;
    std::vector<size_t> order;             // job indexes in the order handed out
    std::atomic<size_t> next{0};           // position in order of the next job
    std::atomic<size_t> firstbad{SIZE_MAX}; // lowest job index found not sound

    workshare(const std::vector<memberjob>& jobs, std::vector<memberstate>& states, uint64_t archivesize)
        : jobs(jobs), states(states), archivesize(archivesize) {}
};

int verifyworkers()
{
    unsigned cores = std::thread::hardware_concurrency();
    if (cores <= 1) return 1;
    return cores < mostworkers ? static_cast<int>(cores) : mostworkers;
}

// Inflates the member in full through buf; the record's CRC-32 and size
// are checked against what was really read.
static memberstate verifyone(void* archive, const memberjob& job, uint64_t archivesize, unsigned char* buf)
{
    unz64_file_pos at = {job.dirpos, job.filenum};
    if (unzGoToFilePos64(archive, &at) != UNZ_OK) return unreadable;
    zipentry e;
    e.size = job.size;
    e.csize = job.csize;
    e.stored = job.stored;
    zipreader member(archive, e, archivesize);
    if (!member.open()) return unreadable;
    uLong sum = crc32(0L, Z_NULL, 0);
    uint64_t got = 0;
    for (;;) {
        int n = member.read(buf, piecesize);
        if (n < 0) return unreadable;
        if (n == 0) break;
        sum = crc32(sum, buf, static_cast<uInt>(n));
        got += static_cast<unsigned>(n);
    }
    // The library's own CRC check shows in the close when the whole member
    // was read; data that ends early passes it, and shows in the size.
    if (member.close() != UNZ_OK) return unreadable;
    return static_cast<uint32_t>(sum) == job.crc && got == job.size ? sound : mismatch;
}

static void lowerto(std::atomic<size_t>& v, size_t to)
{
    size_t now = v.load();
    while (to < now && !v.compare_exchange_weak(now, to)) {}
}

static void work(workshare& w, void* archive)
{
    unsigned char buf[piecesize];
    for (size_t k = w.next++; k < w.order.size(); k = w.next++) {
        size_t i = w.order[k];
        // The caller stops at the first failure, so no later job matters.
        if (i > w.firstbad.load()) continue;
        memberstate s = verifyone(archive, w.jobs[i], w.archivesize, buf);
        w.states[i] = s;
        if (s != sound) lowerto(w.firstbad, i);
    }
}

// Starts one thread per handle; a handle whose thread cannot be started is
// closed, and its share falls to the others.
static void startworkers(workshare& w, std::vector<void*>& handles, std::vector<std::thread>& threads)
{
    threads.reserve(handles.size());
    for (void*& h : handles) {
        try {
            threads.emplace_back(work, std::ref(w), h);
        } catch (const std::system_error&) {
            unzClose(h);
            h = nullptr;
        }
    }
}

// Job indexes in the order they are handed out: large members first,
// largest first, then the others in archive order.
static std::vector<size_t> handorder(const std::vector<memberjob>& jobs)
{
    std::vector<size_t> order(jobs.size());
    for (size_t i = 0; i < jobs.size(); i++) order[i] = i;
    auto weight = [&](size_t i) { return jobs[i].size >= largemember ? jobs[i].size : 0; };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return weight(a) > weight(b); });
    return order;
}

bool verifymembers(void* archive, const char* path, uint64_t archivesize,
                   const std::vector<memberjob>& jobs, std::vector<memberstate>& states, int workers)
{
    states.assign(jobs.size(), unread);
    // The caller walks the list through the same handle; past its end
    // there is no current member to go back to.
    unz64_file_pos current;
    bool hascurrent = unzGetFilePos64(archive, &current) == UNZ_OK;
    workshare w(jobs, states, archivesize);
    w.order = handorder(jobs);
    // Handles are opened and closed here, outside the threads; one that
    // cannot be opened only means one worker fewer.
    size_t extra = std::min<size_t>(workers > 1 ? workers - 1 : 0, jobs.size() > 0 ? jobs.size() - 1 : 0);
    std::vector<void*> handles;
    while (handles.size() < extra) {
        void* h = openarchive(path);
        if (!h) break;
        handles.push_back(h);
    }
    std::vector<std::thread> threads;
    startworkers(w, handles, threads);
    work(w, archive);
    for (std::thread& t : threads) t.join();
    for (void* h : handles)
        if (h) unzClose(h);
    return !hascurrent || unzGoToFilePos64(archive, &current) == UNZ_OK;
}
