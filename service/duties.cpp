// The timed duties of the UDP service: the paced sender, the announcement
// to the browser server, the game-status query with the ageing of the game
// state, and the upkeep of the client limits (the drop warning, expired
// password passes) and the summary line of the totals.
#include <arpa/inet.h>
#include <cstdio>
#include <netdb.h>
#include <netinet/in.h>
#include "base/le.h"
#include "base/shims.h"
#include "service/qsserver.h"

namespace {

// ms; a pause up to this long (a busy machine, a slow disk) is caught up, so
// clients still get their datagrams at the pace they expect.
const uint32_t longestpause = 10000;
const uint32_t announceevery = 900000;   // ms between two announcements: 15 minutes
const uint32_t queryevery = 2000;        // ms between two game-status queries
const uint32_t stateafter = 10000;       // ms: a game state without reply for longer goes stale
const int browserport = 48124;           // the browser server's UDP port

}

void qsserver::poll()
{
    poll(static_cast<uint32_t>(GetTickCount()));
}

void qsserver::poll(uint32_t now)
{
    dutytime = now;
    pace(now);
    if (now - lastannounce > announceevery) {
        if (announce) sendannounce();
        lastannounce = now;
    }
    if (now - lastquery > queryevery) statusquery(now);
    warndrops(now);
    book.sweep(now);
    counts.advance(now);
    if (counts.due(statsevery)) saystats(now);
}

// One step for every send delay that has passed; the rest of an interval
// is carried into the next call. A pause over longestpause, or a clock that
// went back, counts as one loop period, so the sender does one ordinary
// step instead of a burst of catch-up sends. A pass that runs out of time
// carries at most its own length of what it still owed and drops the rest:
// every job slows down alike, and the loop goes back to reading instead of
// catching up.
void qsserver::pace(uint32_t now)
{
    uint32_t elapsed = now - streamtime;
    if (elapsed > longestpause) elapsed = loopperiod;
    if (senddelay > 0) {
        uint32_t delay = static_cast<uint32_t>(senddelay);
        uint32_t limit = delay < passlimit ? delay : passlimit;
        elapsed -= sendpass(elapsed / delay, limit) * delay;
        if (book.stepnext >= 0 && elapsed > limit) elapsed = limit;
    }
    streamtime = now - elapsed;
}

// Finishes the step in progress, then begins `steps` more, while the pass
// stays within `limit` ms; gives the steps it began.
uint32_t qsserver::sendpass(uint32_t steps, uint32_t limit)
{
    uint64_t seen = passclock();
    uint64_t until = seen + 1000ull * limit;
    bool done = book.stepnext < 0 || sendstep(until, seen);
    uint32_t begun = 0;
    for (; done && begun < steps; begun++) {
        book.stepnext = book.jobs.count() - 1;
        done = sendstep(until, seen);
    }
    return begun;
}

// Visits the jobs of the step in progress, newest first, until the step
// ends or the pass clock reads `until`; `seen` is the clock's last reading.
// The datagrams go out in batches, in the order of the visits. A full
// batch goes out as the next datagram is gathered, so the clock's next
// reading sees its cost, and a pass runs over its limit by one batch's
// sending at most.
// True when the step has ended.
bool qsserver::sendstep(uint64_t until, uint64_t& seen)
{
    int ended = 0;
    uint64_t datagrams = handed, bytes = handedbytes;
    for (; book.stepnext >= 0 && seen < until; seen = passclock()) {
        clientjob& job = *book.jobs.data[book.stepnext--];
        if (job.queue >= 0) {
            const chunkpart& c = *chunks.data[book.nextchunk(job)];
            gather(c.data, c.size, job.ip, job.cport);
        }
        if (job.queue < 0) ended++;
    }
    sendgathered();
    counts.sentmany(handed - datagrams, handedbytes - bytes);
    if (ended > 0) book.release();
    return book.stepnext < 0;
}

void qsserver::slowstream()
{
    if (book.stepnext < 0) book.stepnext = book.jobs.count() - 1;
    uint64_t seen = 0;
    sendstep(UINT64_MAX, seen);
}

int qsserver::waitms() const
{
    return waitms(static_cast<uint32_t>(GetTickCount()));
}

int qsserver::waitms(uint32_t now) const
{
    if (book.stepnext >= 0) return 0;
    if (book.jobs.count() == 0 || senddelay <= 0) return static_cast<int>(loopperiod);
    uint32_t elapsed = now - streamtime;
    uint32_t delay = static_cast<uint32_t>(senddelay);
    if (elapsed >= delay) return 0;
    return static_cast<int>(delay - elapsed < loopperiod ? delay - elapsed : loopperiod);
}

void qsserver::sendannounce()
{
    puts("Announcing to the Quill-Sync browser server");
    fflush(stdout);
    in_addr_t ip = inet_addr(browserhost);
    if (ip == INADDR_NONE) {
        hostent* h = gethostbyname(browserhost);
        if (h && h->h_addrtype == AF_INET && h->h_addr_list[0])
            ip = reinterpret_cast<in_addr*>(h->h_addr_list[0])->s_addr;
    }
    if (ip == INADDR_NONE) {
        puts("Warning: Could not resolve IP to browser server");
        fflush(stdout);
        return;
    }
    unsigned char d[6] = {0xFE, 0xFF, 0x7F, 0x00};
    putle16(d + 4, gameport);
    sendto(d, 6, ip, browserport);
}

void qsserver::statusquery(uint32_t now)
{
    if (now - lastreply > stateafter && gamestate != -1) {
        gamestate = -1;
        statetime = now;
    }
    static const unsigned char rules[] = {'\\', 'r', 'u', 'l', 'e', 's', '\\'};
    sendto(rules, 7, htonl(INADDR_LOOPBACK), gameport + 1);
    lastquery = now;
}

void qsserver::drop(uint32_t now)
{
    book.countdrop();
    counts.dropped++;
    warndrops(now);
}

void qsserver::warndrops(uint32_t now)
{
    int n = book.warndue(now);
    if (n == 0) return;
    printf("Warning: %d requests dropped at the client limits\n", n);
    fflush(stdout);
}
