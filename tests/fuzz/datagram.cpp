// Fuzz target: datagrams from four clients into the UDP service, on an
// injected clock. Every input gets a fresh service object, so a finding
// replays from its input alone; the sockets, all on 127.0.0.1, are made
// once per process.
#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include "base/le.h"
#include "fuzzing.h"
#include "servicekit.h"

namespace {

// Client sockets: more than one so that jobs, passes and their limits meet
// several ports of one address; the control byte names one in two bits.
const int clients = 4;
const uint64_t blockid = 0x0123456789abcdefULL;
const char* const password = "fuzz";
// ms: the service waits for a datagram sent over loopback at most this long,
// though loopback delivers it before the send returns.
const int arrival = 1000;
// Sending steps after the last frame: a client's queue of up to
// 2 * 7 + 256 datagrams need not run dry, the steps only have to run.
const int laststeps = 64;

struct sockets {
    qsserver bound;   // owns the service socket; never serves
    testkit::udppeer peer[clients];

    sockets()
    {
        // The service logs every query and request; the fuzzer needs none of it.
        if (!freopen("/dev/null", "w", stdout)) abort();
        servicekit::bindservice(bound);
        mustbe(bound.fd >= 0 && bound.boundport > 0, "the service socket is bound");
        fcntl(bound.fd, F_SETFL, fcntl(bound.fd, F_GETFL) | O_NONBLOCK);
    }
};

sockets& net()
{
    static sockets s;
    return s;
}

void discard(int fd)
{
    char buf[65536];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {}
}

// What the clients know from the replies: whether each had a query
// accepted, so that with a password only those may receive chunks.
struct replies {
    int chunks = 0;
    bool locked = false;
    bool accepted[clients] = {};

    // A reply is a wrong-password answer, a query answer naming this
    // block, the game-status query, or one of the block's chunks as it is.
    void check(int who, const std::string& d, qsserver& srv)
    {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(d.data());
        if (d == std::string("\x01\x80\xff\xff", 4)) return;
        if ((d.size() == 12 || d.size() == 18) && getle16(p) == 0x8000) {
            mustbe(static_cast<int>(getle16(p + 2)) == chunks, "a query answer gives the chunk count");
            mustbe((getle32(p + 4) | uint64_t(getle32(p + 8)) << 32) == blockid, "a query answer gives the block id");
            accepted[who] = true;
            return;
        }
        if (d == "\\rules\\") return;
        int index = d.size() >= 2 ? static_cast<int>(getle16(p)) : -1;
        mustbe(index >= 0 && index < chunks, "a reply is an answer or a chunk of the block");
        const chunkpart& c = *srv.chunks[index];
        mustbe(d.size() == size_t(c.size) && memcmp(p, c.data, d.size()) == 0, "a chunk goes out as it is");
        mustbe(!locked || accepted[who], "with a password, chunks go only to a client whose query passed");
    }

    void drain(qsserver& srv)
    {
        for (int who = 0; who < clients; who++) {
            std::string d;
            while (net().peer[who].recv(d, 0)) check(who, d, srv);
        }
    }
};

// Limits that the four clients, all at one address, can meet: jobs per
// address, jobs, queued requests and passes.
void tighten(clientbook& book)
{
    book.maxaddressjobs = 2;
    book.maxjobs = 3;
    book.maxqueued = 4;
    book.maxpasses = 3;
}

void withinlimits(const clientbook& book)
{
    mustbe(book.jobs.count() <= book.maxjobs && book.jobs.count() <= book.maxaddressjobs,
           "no request takes the book past its job limits");
    mustbe(book.sends.used <= book.maxqueued, "no request takes the book past its queue limit");
    mustbe(static_cast<int>(book.passes.size()) <= book.maxpasses, "no query takes the book past its pass limit");
}

// Sends one datagram from client `who`; with `wake`, the service then
// handles what is waiting in one wake of its loop, so datagrams sent
// without a wake arrive together as one batch.
void feed(qsserver& srv, int who, const uint8_t* d, size_t n, uint32_t now, bool wake)
{
    std::string bytes(reinterpret_cast<const char*>(d), n);
    bool sent = net().peer[who].send(srv.boundport, bytes);
    if (!wake) return;
    pollfd p = {srv.fd, POLLIN, 0};
    if (sent && ::poll(&p, 1, arrival) > 0) srv.onwait(now, true);
    srv.poll(now);
}

}

// Byte 0 sets the service up (bit 0: the password "fuzz"; bits 1-3: 0 to 7
// chunks; bit 4: limits that four clients meet), bytes 1-4 are the first
// tick. Then frames to the end: a control byte (bits 0-1: the client that
// sends; bits 2-7: s, the clock first moves on s * s * 200 ms, up to 13
// minutes, past a pass's life), a 2-byte length and the datagram, cut short
// where the input ends. A frame with s > 0, and the last frame, wake the
// service: it reads what is waiting in one batch and runs its timed duties
// at that tick; frames with s = 0 only send. After the last one the paced
// sender takes its steps until the queues are empty.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sockets& s = net();
    discard(s.bound.fd);
    for (int who = 0; who < clients; who++) discard(s.peer[who].fd());

    fuzzinput in(data, size);
    uint8_t setup = in.byte();
    qsserver srv;
    srv.fd = s.bound.fd;
    srv.boundport = s.bound.boundport;
    // The game-status query goes to the game port + 1: client 0 takes it.
    srv.gameport = static_cast<uint16_t>(s.peer[0].port() - 1);
    srv.blockid = blockid;
    replies got;
    got.chunks = (setup >> 1) & 7;
    got.locked = setup & 1;
    servicekit::fillchunks(srv, got.chunks);
    if (got.locked) srv.password = password;
    if (setup & 16) tighten(srv.book);

    uint32_t now = in.le32();
    while (!in.empty()) {
        uint8_t control = in.byte();
        uint32_t step = control >> 2;
        size_t n = in.le16();
        const uint8_t* d = in.take(n);
        now += step * step * 200;
        feed(srv, control & 3, d, n, now, step > 0 || in.empty());
        got.drain(srv);
        withinlimits(srv.book);
    }
    for (int i = 0; i < laststeps && srv.book.jobs.count() > 0; i++) {
        now += static_cast<uint32_t>(srv.senddelay);
        srv.poll(now);
        got.drain(srv);
    }
    // The socket belongs to the process, not to this service object.
    srv.fd = -1;
    return 0;
}
