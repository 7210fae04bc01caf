// The UDP service: its socket, the block as it is sent (id and chunks), the
// settings that steer it, the clocks of the timed duties, the game state
// and the client sending jobs. One object, the global srv, runs it all on
// the main loop's thread.
#pragma once
#include <cstdint>
#include "base/autoptr.h"
#include "base/narray.h"
#include "base/nstr.h"
#include "infoblock/chunk.h"
#include "service/clientbook.h"
#include "service/simsock.h"

class qsserver : public simsock {
public:
    // ms: the main loop waits at most this long for a datagram, and the
    // timed duties run again once this much has passed. Ten wakes a second
    // cost an idle server next to nothing, and the sender's carry keeps
    // send delays shorter than this on pace.
    static constexpr uint32_t loopperiod = 100;
    // bytes: above the largest UDP payload (65 507 bytes), so no datagram is
    // cut short and a status reply keeps room for the zero put after it.
    static constexpr int buffersize = 65536;

    uint64_t blockid = 0;
    // Empty: clients need none. Else only an address:port whose last query
    // with the right password is at most a pass life old may ask for chunks.
    NSTR password;
    bool announce = false;
    int senddelay = 200;        // ms between two datagrams to one client
    unsigned char* buffer;      // buffersize bytes: every datagram, and replies built in place
    narray<autoptr<chunkpart> > chunks;   // filled once at start-up, then only read
    uint16_t boundport = 0;
    uint16_t gameport = 0;
    uint32_t lastquery = 0;     // ticks, compared as unsigned 32-bit differences
    uint32_t statetime = 0;
    uint32_t lastreply = 0;
    int32_t gamestate = -1;     // -1: no current report
    uint32_t streamtime = 0;
    uint32_t lastannounce = 0;
    uint32_t dutytime = 0;      // when the timed duties last ran
    clientbook book;            // the sending jobs, the passes, the dropped requests
    NSTR logline;
    NSTR browserhost;           // QUILLSYNC_BROWSERHOST, default "localhost"

    qsserver();
    ~qsserver();
    qsserver(const qsserver&) = delete;
    qsserver& operator=(const qsserver&) = delete;

    // One wake of the main loop: readable means the socket has a datagram.
    // The timed duties run on a quiet wake, and also after a datagram when
    // they last ran loopperiod or more ago, so steady traffic cannot starve
    // them.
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
    void pace(uint32_t now);
    void sendannounce();
    void statusquery(uint32_t now);
    void drop(uint32_t now);
    void warndrops(uint32_t now);
    void peerlog(uint32_t ip, int port);
    void say();
};
