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
#include "service/simsock.h"

class qsserver : public simsock {
public:
    struct clientjob;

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
    narray<autoptr<clientjob> > jobs;
    NSTR logline;
    NSTR browserhost;           // QUILLSYNC_BROWSERHOST, default "localhost"

    qsserver();
    ~qsserver();

    // One wake of the main loop: readable means the socket has a datagram.
    void onwait(bool readable);
    void fd_read();
    void poll();
    void slowstream();
};
