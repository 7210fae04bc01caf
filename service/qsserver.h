// The UDP service: its socket, the block as it is sent (id and chunks), the
// settings that steer it, the clocks of the timed duties, the game state,
// the client sending jobs and the totals. One object, the global srv, runs
// it all on the main loop's thread.
#pragma once
#include <cstdint>
#include "base/autoptr.h"
#include "base/narray.h"
#include "base/nstr.h"
#include "base/shims.h"
#include "infoblock/chunk.h"
#include "service/clientbook.h"
#include "service/simsock.h"
#include "service/tally.h"

class qsserver : public simsock {
public:
    // ms: the main loop waits at most this long for a datagram, and the
    // timed duties run again once this much has passed. Ten wakes a second
    // cost an idle server next to nothing; while there are jobs, the loop
    // also wakes when the sender's next step is due (waitms).
    static constexpr uint32_t loopperiod = 100;
    // ms: one pass of the sender holds the loop at most this long, or one
    // send delay when that is shorter, so even while the sender is behind a
    // datagram waits about that long at worst to be read.
    static constexpr uint32_t passlimit = 100;
    // bytes: above the largest UDP payload (65 507 bytes), so no datagram is
    // cut short and a status reply keeps room for the zero put after it.
    static constexpr int buffersize = 65536;
    // Datagrams one wake reads at most, in one system call: under a storm
    // of queries and requests the loop still waits, and so runs the duties,
    // after every so many.
    static constexpr int readmax = batchmax;

    uint64_t blockid = 0;
    // Empty: clients need none. Else only an address:port whose last query
    // with the right password is at most a pass life old may ask for chunks.
    NSTR password;
    bool announce = false;
    int senddelay = 200;        // ms between two datagrams to one client
    // readmax slots of buffersize bytes, one for each datagram of a wake.
    // Every datagram is handled in the first slot, and its reply is built
    // in place there. Only the pages that datagrams fill take memory: one
    // a slot for small datagrams, 4 MiB at most.
    unsigned char* buffer;
    bool mapped = false;        // buffer is a mapping, else from new[]
    narray<autoptr<chunkpart> > chunks;   // filled once at start-up, then only read
    uint16_t boundport = 0;
    uint16_t gameport = 0;
    uint32_t lastquery = 0;     // ticks, compared as unsigned 32-bit differences
    uint32_t statetime = 0;
    uint32_t lastreply = 0;
    int32_t gamestate = -1;     // -1: no current report
    uint32_t streamtime = 0;    // the sender's steps are accounted up to this tick
    // us: the clock a pass of the sender is timed by; tests put in their own.
    uint64_t (*passclock)() = steadyus;
    uint32_t lastannounce = 0;
    uint32_t dutytime = 0;      // when the timed duties last ran
    clientbook book;            // the sending jobs, the passes, the dropped requests
    tally counts;               // the totals since start for the summary line
    uint64_t statsevery = 0;    // ms between two summary lines; 0: none
    NSTR logline;
    NSTR browserhost;           // QUILLSYNC_BROWSERHOST, default "localhost"

    qsserver();
    ~qsserver();
    qsserver(const qsserver&) = delete;
    qsserver& operator=(const qsserver&) = delete;

    // One wake of the main loop: readable means the socket has a datagram.
    // A readable wake handles what is waiting, up to readmax datagrams, in
    // arrival order and all at the wake's tick. The timed duties run on a
    // quiet wake, and also after a datagram when they last ran loopperiod
    // or more ago, so steady traffic cannot starve them. With one tick, a
    // pass that runs long in the middle of a wake is not followed by
    // another before the wake's other datagrams are handled.
    void onwait(bool readable);
    void onwait(uint32_t now, bool readable);
    // Receives and handles one datagram.
    void fd_read();
    void fd_read(uint32_t now);
    // The timed duties: paced sending, announcing, the game-status query,
    // the summary line when statsevery has passed.
    void poll();
    void poll(uint32_t now);
    // ms the main loop may wait for a datagram: 0 while a sending step is
    // part way, else while there are jobs until the next step is due, and
    // never over loopperiod. Waking for each step, rather than making up a
    // loop period's steps in one burst, keeps a pass within its time limit.
    int waitms() const;
    int waitms(uint32_t now) const;
    // One sending step, however long it takes: one datagram to every job,
    // newest job first. A step that a pass left part way is finished instead.
    void slowstream();
    // Prints the summary line of the totals, with the uptime up to now.
    void saystats();
    void saystats(uint32_t now);

private:
    void handle(uint32_t now, int n, uint32_t from, int port);
    bool statusreply(uint32_t now, int n);
    void query(uint32_t now, uint32_t ip, int port);
    void request(uint32_t now, uint32_t ip, int port, int first, int last, bool resend);
    void pace(uint32_t now);
    uint32_t sendpass(uint32_t steps, uint32_t limit);
    bool sendstep(uint64_t until, uint64_t& seen);
    void sendannounce();
    void statusquery(uint32_t now);
    void drop(uint32_t now);
    void warndrops(uint32_t now);
    void toclient(const unsigned char* data, int len, uint32_t ip, int port);
    void peerlog(uint32_t ip, int port);
    void say();
};
