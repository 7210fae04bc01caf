// The UDP service: its socket, the block as it is sent (id and chunks), the
// settings that steer it, the clocks of the timed duties, the game state
// and the client sending jobs. One object, the global srv, runs it all on
// the main loop's thread.
#pragma once
#include <cstdint>
#include <unordered_map>
#include "base/autoptr.h"
#include "base/narray.h"
#include "base/nstr.h"
#include "infoblock/chunk.h"
#include "service/quesend.h"
#include "service/simsock.h"

class qsserver : public simsock {
public:
    typedef ::quesend quesend;

    // One sending job per client address and port. Its queue is a chain of
    // runs in the shared pool `sends`, first to go first. A job exists only
    // while something is queued for it, or until the next sending step.
    struct clientjob {
        uint32_t ip = 0;      // network byte order, as received
        uint16_t cport = 0;   // host byte order
        int queue = -1;       // first run in `sends`, -1: nothing queued
        int tail = -1;        // last run in `sends`
        int pending = 0;      // datagrams still queued: the runs' lengths summed
    };

    uint64_t blockid = 0;
    NSTR password;              // empty: clients need none
    bool announce = false;
    int senddelay = 200;        // ms between two datagrams to one client
    unsigned char* buffer;      // 65536 bytes: every datagram, and replies built in place
    narray<autoptr<chunkpart> > chunks;   // filled once at start-up, then only read
    uint16_t boundport = 0;
    uint16_t gameport = 0;
    uint32_t lastquery = 0;     // ticks, compared as unsigned 32-bit differences
    uint32_t statetime = 0;
    uint32_t lastreply = 0;
    int32_t gamestate = -1;     // -1: no current report
    uint32_t streamtime = 0;
    uint32_t lastannounce = 0;
    narray<autoptr<clientjob> > jobs;   // oldest first
    NSTR logline;
    NSTR browserhost;           // QUILLSYNC_BROWSERHOST, default "localhost"

    // What one flood of requests may hold. A request beyond a limit is
    // dropped and counted; the count is reported at most once a minute.
    int maxaddressjobs = 16;    // jobs per client address
    int maxjobs = 16384;
    int maxqueued = 1048576;    // queued runs (requests) of all jobs together
    int maxpasses = 65536;      // address:port pairs holding a password pass

    quepool sends;              // the runs of all queues
    std::unordered_map<uint64_t, clientjob*> jobindex;     // address:port -> its job
    std::unordered_map<uint32_t, int> jobsperaddress;      // address -> jobs it has
    // With a password set, only an address:port whose last query with the
    // right password is at most 10 minutes old may ask for chunks.
    std::unordered_map<uint64_t, uint32_t> passes;         // address:port -> tick of that query
    static const uint32_t passlife = 600000;
    static uint64_t peerkey(uint32_t ip, int port) { return static_cast<uint64_t>(ip) << 16 | static_cast<uint16_t>(port); }
    uint32_t passsweep = 0;     // when expired passes were last swept out
    uint32_t dutytime = 0;      // when the timed duties last ran
    int dropped = 0;            // requests dropped since the last warning
    bool dropwarned = false;
    uint32_t dropwarntime = 0;

    qsserver();
    ~qsserver();
    qsserver(const qsserver&) = delete;
    qsserver& operator=(const qsserver&) = delete;

    // One wake of the main loop: readable means the socket has a datagram.
    // The timed duties run on a quiet wake, and also after a datagram when
    // they last ran 100 ms or more ago, so steady traffic cannot starve them.
    void onwait(bool readable);
    void onwait(uint32_t now, bool readable);
    // Receives and handles one datagram.
    void fd_read();
    void fd_read(uint32_t now);
    // The timed duties: paced sending, announcing, the game-status query.
    void poll();
    void poll(uint32_t now);
    // One sending step: one datagram to every job, newest job first.
    void slowstream();

private:
    bool statusreply(uint32_t now, int n);
    void query(uint32_t now, uint32_t ip, int port);
    void request(uint32_t now, uint32_t ip, int port, int first, int last, bool resend);
    clientjob* jobfor(uint32_t ip, int port, int more);
    void grantpass(uint32_t now, uint32_t ip, int port);
    bool haspass(uint32_t now, uint32_t ip, int port);
    void pace(uint32_t now);
    void sendannounce();
    void statusquery(uint32_t now);
    void drop(uint32_t now);
    void warndrops(uint32_t now);
    void sweeppasses(uint32_t now);
    void peerlog(uint32_t ip, int port);
    void say();
};
