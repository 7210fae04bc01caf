// Query: version, kind 0, the password and a zero byte; the answer is 0x8000
// with chunk count and block id (and game-state age and state from client
// version 1040), or 0x8001 0xFFFF for a wrong password. Fetch: kind 1 asks
// for all chunks, kind 2 with an index for one chunk again. The socket is
// connected, so the kernel reports a port-unreachable answer as
// ECONNREFUSED on the next send or receive: nobody listens, and waiting on
// would only prolong the failure.
#include "tools/fetcher.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include "base/le.h"
#include "base/narray.h"
#include "base/nstream.h"
#include "base/shims.h"
#include "tools/chunkcollect.h"
#include "tools/progress.h"

// Resend requests sent in one round; the server bounds each client's
// queue, and what it drops is asked for again in the next round.
static const int maxresend = 128;

fetcher::~fetcher()
{
    if (fd >= 0) close(fd);
}

bool fetcher::fail(const char* text)
{
    error = text;
    return false;
}

bool fetcher::open(const char* host, int port)
{
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int found = getaddrinfo(host, nullptr, &hints, &res);
    if (found != 0 || !res) {
        unresolved = true;
        return fail(NSTR("host not found: ") + host + " (" + (found ? gai_strerror(found) : "no address") + ")");
    }
    server = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
    freeaddrinfo(res);
    server.sin_port = htons(static_cast<uint16_t>(port));
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return fail("cannot create a UDP socket");
    // Connected, so the kernel drops datagrams from anyone but the server.
    if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
        return fail("cannot reach that address");
    return true;
}

bool fetcher::unreachable()
{
    refused = true;
    return fail(NSTR("no answer from ") + where + ": port unreachable (no server listens there)");
}

bool fetcher::send(const unsigned char* d, int n)
{
    if (::send(fd, d, n, 0) == n) return true;
    if (errno == ECONNREFUSED) return unreachable();
    return fail("cannot send to the server");
}

int fetcher::receive(unsigned char* buf, int size, uint32_t ms)
{
    uint32_t begin = GetTickCount();
    for (;;) {
        uint32_t gone = GetTickCount() - begin;
        if (gone >= ms) return -1;
        pollfd p = {fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(ms - gone));
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            return -1;
        }
        ssize_t n = recv(fd, buf, size, 0);
        if (n >= 0) return static_cast<int>(n);
        if (errno == ECONNREFUSED) return -3;
        if (errno != EINTR && errno != EAGAIN) return -2;
    }
}

bool fetcher::sendquery()
{
    unsigned char q[4 + 1024];
    int len = password.length();
    if (len > 1000) return fail("the password is longer than 1000 bytes");
    putle16(q, static_cast<uint32_t>(version));
    putle16(q + 2, 0);
    memcpy(q + 4, static_cast<const char*>(password), len + 1);
    return send(q, 5 + len);
}

// True for a query answer, accepted or not; bad tells a refused password.
bool fetcher::answer(const unsigned char* d, int n, bool& bad)
{
    bad = n == 4 && d[0] == 0x01 && d[1] == 0x80 && d[2] == 0xFF && d[3] == 0xFF;
    if (bad) return true;
    int expect = version >= 1040 ? 18 : 12;
    if (n != expect || d[0] != 0x00 || d[1] != 0x80) return false;
    chunkcount = static_cast<int>(getle16(d + 2));
    blockid = getle32(d + 4) | (static_cast<uint64_t>(getle32(d + 8)) << 32);
    hasstate = n == 18;
    if (hasstate) {
        stateage = getle32(d + 12);
        gamestate = static_cast<uint16_t>(getle16(d + 16));
    }
    return true;
}

int fetcher::query()
{
    unsigned char buf[2048];
    for (int t = 0; t < tries; t++) {
        if (!sendquery()) return noanswer;
        uint32_t begin = GetTickCount();
        for (;;) {
            uint32_t gone = GetTickCount() - begin;
            if (gone >= static_cast<uint32_t>(timeout)) break;
            int n = receive(buf, sizeof buf, timeout - gone);
            if (n == -3) {
                unreachable();
                return noanswer;
            }
            if (n == -2) {
                fail("cannot receive from the server");
                return noanswer;
            }
            if (n < 0) break;
            bool bad;
            if (!answer(buf, n, bad)) continue;   // a late chunk or something else
            if (!bad) return accepted;
            wrong = true;
            fail("wrong password");
            return wrongpassword;
        }
    }
    char msg[160];
    snprintf(msg, sizeof msg, "no answer from %s after %d %s of %d ms", static_cast<const char*>(where), tries,
             tries == 1 ? "try" : "tries", timeout);
    fail(msg);
    return noanswer;
}

bool fetcher::askagain(chunkcollect& got, const narray<int>& missing, progress& bar)
{
    char line[128];
    snprintf(line, sizeof line, "asking again for %d missing chunk%s (round %d, %d of %d without progress)",
             got.total - got.have, got.total - got.have == 1 ? "" : "s", got.rounds, got.fruitless,
             got.tries);
    bar.note(line);
    // A fresh query first: the server serves only clients that queried lately.
    if (!sendquery()) return false;
    if (got.have == 0) {
        static const unsigned char all[4] = {0, 0, 1, 0};
        return send(all, 4);
    }
    for (int i = 0; i < missing.cnt; i++) {
        unsigned char one[6] = {0, 0, 2, 0};
        putle16(one + 4, static_cast<uint32_t>(missing.data[i]));
        if (!send(one, 6)) return false;
    }
    return true;
}

bool fetcher::gaveup(const chunkcollect& got)
{
    bool wasdamaged;
    int first = got.firstmissing(wasdamaged);
    char msg[192];
    snprintf(msg, sizeof msg, "chunk %d %s after %d rounds of asking again (%d of %d chunks missing)", first,
             wasdamaged ? "stayed damaged" : "never arrived", got.rounds, got.total - got.have, got.total);
    return fail(msg);
}

bool fetcher::fetch(nmemfile& compressed)
{
    if (query() != accepted) return false;
    if (chunkcount == 0) return fail("the server has no block to send (0 chunks)");
    uint64_t id = blockid;
    uint32_t now = GetTickCount();
    chunkcollect got(chunkcount, timeout, tries);
    progress bar(chunkcount, tty, now);
    static const unsigned char all[4] = {0, 0, 1, 0};
    if (!send(all, 4)) return false;
    got.start(now);
    narray<int> missing;
    unsigned char buf[2048];
    while (!got.complete()) {
        uint32_t ms = got.wait(GetTickCount());
        int n = ms ? receive(buf, sizeof buf, ms) : -1;
        if (n == -3) return unreachable();
        if (n == -2) return fail("cannot receive from the server");
        now = GetTickCount();
        if (n >= 0) {
            int r = got.take(buf, n, now);
            if (r == chunkcollect::isnew) bar.update(got.have, now);
            bool bad;
            if (r == chunkcollect::isdamaged && answer(buf, n, bad)) {
                if (bad) {
                    wrong = true;
                    return fail("the server refuses the password now");
                }
                if (blockid != id) return fail("the server's block changed during the fetch");
            }
            continue;
        }
        if (got.wait(now) > 0) continue;
        if (!got.nextround(now, missing, maxresend)) return gaveup(got);
        if (!askagain(got, missing, bar)) return false;
    }
    bar.finish(got.have, GetTickCount());
    return got.join(compressed);
}
