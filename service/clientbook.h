// The UDP service's books on its clients: the sending jobs with their queued
// runs, the jobs per address, the password passes and the requests dropped
// at the limits. One type keeps these in step, so a request, a sending step
// or a sweep cannot leave one list out of date with another.
#pragma once
#include <cstdint>
#include <unordered_map>
#include "base/autoptr.h"
#include "base/narray.h"
#include "service/quesend.h"

// One sending job per client address and port. Its queue is a chain of runs
// in the book's pool `sends`, first to go first. A job exists only while
// something is queued for it, or until the next release.
struct clientjob {
    uint32_t ip = 0;      // network byte order, as received
    uint16_t cport = 0;   // host byte order
    int queue = -1;       // first run in `sends`, -1: nothing queued
    int tail = -1;        // last run in `sends`
    int pending = 0;      // datagrams still queued
};

class clientbook {
public:
    // What one flood of requests may hold. A request beyond a limit is
    // refused; the service counts it as dropped. Tests lower these.
    // Jobs per client address: hosts behind one NAT address get one each,
    // yet one host cannot take the whole table.
    int maxaddressjobs = 16;
    // Jobs in all: a sending step visits every job, so this bounds its work.
    int maxjobs = 16384;
    // Queued runs (requests) of all jobs together: at 12 bytes a run, the
    // pool stays within 12 MiB.
    int maxqueued = 1048576;
    // Address:port pairs holding a pass: queries from ever new ports cannot
    // grow the table without end.
    int maxpasses = 65536;
    // Datagrams one job may queue beyond two whole blocks: room for a
    // client's resends, while no client can queue without end.
    static constexpr int jobslack = 256;
    // ms a pass lasts after the query that granted it: a client queries
    // right before it fetches, and ten minutes cover a slow fetch with its
    // resends.
    static constexpr uint32_t passlife = 600000;
    // ms between two drop warnings, and between two sweeps of expired
    // passes: a flood cannot flood the console too, and the walk over up to
    // 65 536 passes stays rare while stale passes still leave the table.
    static constexpr uint32_t upkeepevery = 60000;

    // Every operation below keeps these true:
    // - every job is in `jobs` exactly once and in `jobindex` exactly once,
    //   under peerkey(ip, cport), and `jobindex` holds nothing else;
    // - jobsperaddress[a] is the number of jobs of address a, and an address
    //   with no job has no entry;
    // - a job's queue and tail are -1 together; its pending is its queued
    //   runs' lengths (last - next + 1) summed, and sends.used is the number
    //   of runs queued over all jobs;
    // - admit and grant never take the book past a limit above;
    // - -1 <= stepnext < jobs.count(), and release keeps it on the same job,
    //   or on the nearest older one that stays when that job leaves.
    // The tables are hash maps because every datagram looks up its
    // address:port among up to 16 384 jobs or 65 536 passes, and that must
    // not be a walk through a list.
    narray<autoptr<clientjob> > jobs;                      // oldest first
    std::unordered_map<uint64_t, clientjob*> jobindex;     // address:port -> its job
    std::unordered_map<uint32_t, int> jobsperaddress;      // address -> jobs it has
    quepool sends;                                         // the runs of all queues
    std::unordered_map<uint64_t, uint32_t> passes;         // address:port -> tick of its last right query
    // The sending step in progress: the index of the job it visits next,
    // going down to the oldest; -1 when no step is in progress. Jobs above
    // it have had their datagram of the step or came after it began.
    int stepnext = -1;
    uint32_t passsweep = 0;     // tick of the last sweep of expired passes
    int dropped = 0;            // requests dropped since the last warning
    bool dropwarned = false;    // false until the first warning
    uint32_t dropwarntime = 0;  // tick of the last warning

    static uint64_t peerkey(uint32_t ip, int port) { return static_cast<uint64_t>(ip) << 16 | static_cast<uint16_t>(port); }

    // Queues chunks first..last (none when last < first) on the job of
    // ip:port, made if it has none; false when a limit stands in the way.
    // One job holds at most twice chunkcount plus jobslack datagrams.
    bool admit(uint32_t ip, int port, int first, int last, int chunkcount);
    // Takes the chunk that job sends next off its queue, which must not be
    // empty, and gives its index.
    int nextchunk(clientjob& job);
    // Removes the jobs with nothing queued; the others keep their order, and
    // the step in progress goes on where it was.
    void release();

    // Grants or renews the pass of ip:port at tick now; false when the
    // table is full and ip:port holds none.
    bool grant(uint32_t now, uint32_t ip, int port);
    bool haspass(uint32_t now, uint32_t ip, int port) const;
    // Removes the expired passes, at most once every upkeepevery ms.
    void sweep(uint32_t now);

    void countdrop() { dropped++; }
    // The drops to warn about at tick now: 0 when none are counted or the
    // last warning is less than upkeepevery ms old. A nonzero answer counts
    // as given: the count starts again and so does the minute.
    int warndue(uint32_t now);

private:
    clientjob* findjob(uint32_t ip, int port, int more, int most);
    clientjob* makejob(uint32_t ip, int port);
    void forget(const clientjob& job);
};
