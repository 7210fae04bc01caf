// The timed duties of the UDP service: the paced sender, the announcement
// to the browser server, the game-status query with the ageing of the game
// state, and the upkeep of the client limits (the drop warning, expired
// password passes).
#include <arpa/inet.h>
#include <cstdio>
#include <netdb.h>
#include <netinet/in.h>
#include "base/shims.h"
#include "service/qsserver.h"

namespace {

const uint32_t longestpause = 10000;    // longer pauses are not caught up
const uint32_t announceevery = 900000;
const uint32_t queryevery = 2000;
const uint32_t stateafter = 10000;      // a game state without reply goes stale
const uint32_t warnevery = 60000;       // drop warnings and pass sweeps
const int browserport = 48124;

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
    sweeppasses(now);
}

// One step for every send delay that has passed; the rest of an interval
// is carried into the next call.
void qsserver::pace(uint32_t now)
{
    uint32_t elapsed = now - streamtime;
    if (elapsed > longestpause) elapsed = 100;
    if (senddelay > 0) {
        uint32_t delay = static_cast<uint32_t>(senddelay);
        for (; elapsed >= delay; elapsed -= delay) slowstream();
    }
    streamtime = now - elapsed;
}

void qsserver::slowstream()
{
    int ended = 0;
    for (int i = jobs.count() - 1; i >= 0; i--) {
        clientjob& job = *jobs.data[i];
        if (job.queue >= 0) {
            quesend& run = sends.at(job.queue);
            const chunkpart& c = *chunks.data[run.next];
            sendto(c.data, c.size, job.ip, job.cport);
            job.pending--;
            if (run.next++ == run.last) {
                int spent = job.queue;
                job.queue = run.link;
                if (job.queue < 0) job.tail = -1;
                sends.give(spent);
            }
        }
        if (job.queue < 0) ended++;
    }
    if (ended == 0) return;
    // One pass keeps the jobs that still have work, oldest first.
    int kept = 0;
    for (int i = 0; i < jobs.count(); i++) {
        clientjob& job = *jobs.data[i];
        if (job.queue >= 0) {
            if (kept != i) jobs.data[kept] = jobs.data[i];
            kept++;
            continue;
        }
        jobindex.erase(peerkey(job.ip, job.cport));
        auto at = jobsperaddress.find(job.ip);
        if (at != jobsperaddress.end() && --at->second <= 0) jobsperaddress.erase(at);
    }
    jobs.count(kept);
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
    unsigned char d[6] = {0xFE, 0xFF, 0x7F, 0x00,
                          static_cast<unsigned char>(gameport), static_cast<unsigned char>(gameport >> 8)};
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
    dropped++;
    warndrops(now);
}

void qsserver::warndrops(uint32_t now)
{
    if (dropped == 0 || (dropwarned && now - dropwarntime < warnevery)) return;
    printf("Warning: %d requests dropped at the client limits\n", dropped);
    fflush(stdout);
    dropped = 0;
    dropwarned = true;
    dropwarntime = now;
}

void qsserver::sweeppasses(uint32_t now)
{
    if (now - passsweep < warnevery) return;
    passsweep = now;
    for (auto it = passes.begin(); it != passes.end();) {
        if (now - it->second > passlife) it = passes.erase(it);
        else ++it;
    }
}
