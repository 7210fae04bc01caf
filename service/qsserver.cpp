// The UDP service: construction, the main loop's wake, and request handling
// (status replies from the game server, client queries, chunk and resend
// requests). The timed duties are in duties.cpp.
#include "service/qsserver.h"
#include <arpa/inet.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/mman.h>
#include "base/le.h"
#include "base/shims.h"

static const size_t slotbytes = size_t(qsserver::readmax) * qsserver::buffersize;

// The slots are mapped rather than allocated: a sanitizer build shadows a
// heap block of 4 MiB in full at every construction and destruction, which
// made a fresh service per fuzz input 25 times slower. Untouched pages of
// the mapping take no memory either way.
qsserver::qsserver()
{
    void* p = mmap(nullptr, slotbytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    mapped = p != MAP_FAILED;
    buffer = mapped ? static_cast<unsigned char*>(p) : new unsigned char[slotbytes];
    const char* host = getenv("QUILLSYNC_BROWSERHOST");
    browserhost = host && *host ? host : "localhost";
}

qsserver::~qsserver()
{
    if (mapped) munmap(buffer, slotbytes);
    else delete[] buffer;
}

void qsserver::onwait(bool readable)
{
    onwait(static_cast<uint32_t>(GetTickCount()), readable);
}

void qsserver::onwait(uint32_t now, bool readable)
{
    if (!readable) {
        poll(now);
        return;
    }
    int lens[readmax];
    unsigned long ips[readmax];
    int ports[readmax];
    int count = recvbatch(buffer, buffersize, readmax, lens, ips, ports);
    if (count < 0) {
        // A failed receive is handled like a datagram too short to be any.
        count = 1;
        lens[0] = -1;
        ips[0] = 0;
        ports[0] = 0;
    }
    for (int i = 0; i < count; i++) {
        if (i > 0 && lens[i] > 0) memcpy(buffer, buffer + size_t(i) * buffersize, size_t(lens[i]));
        handle(now, lens[i], static_cast<uint32_t>(ips[i]), ports[i]);
        if (now - dutytime >= loopperiod) poll(now);
    }
}

void qsserver::fd_read()
{
    fd_read(static_cast<uint32_t>(GetTickCount()));
}

void qsserver::fd_read(uint32_t now)
{
    unsigned long ip = 0;
    int port = 0;
    int n = recvfrom(buffer, buffersize, &ip, &port);
    handle(now, n, static_cast<uint32_t>(ip), port);
}

// Handles the datagram of n bytes (-1: a failed receive) at the start of
// the buffer, sent from ip:port.
void qsserver::handle(uint32_t now, int n, uint32_t from, int port)
{
    if (n < 4) {
        poll(now);
        return;
    }
    if (buffer[0] == '\\' && from == htonl(INADDR_LOOPBACK) && statusreply(now, n)) return;
    int kind = static_cast<int>(getle16(buffer + 2));
    if (kind == 0 && n > 4 && buffer[n - 1] == 0) query(now, from, port);
    else if (kind == 1 && n == 4) request(now, from, port, 0, chunks.count() - 1, false);
    else if (kind == 2 && n == 6) {
        int index = static_cast<int>(getle16(buffer + 4));
        if (index < chunks.count()) request(now, from, port, index, index, true);
    }
}

// The game server's answer to "\rules\": the value after the key "\gstate\"
// up to the next backslash. Gives false when the text holds no such value.
bool qsserver::statusreply(uint32_t now, int n)
{
    buffer[n] = 0;
    NSTR text(reinterpret_cast<const char*>(buffer));
    int key = text.findi("\\gstate\\", 0);
    if (key < 0) return false;
    int start = key + 8;
    int end = text.find('\\', start);
    if (end < 0) return false;
    int32_t v = textnumber(text.mid(start, end - start));
    if (v != gamestate) {
        gamestate = v;
        statetime = now;
    }
    lastreply = now;
    return true;
}

void qsserver::query(uint32_t now, uint32_t ip, int port)
{
    int version = static_cast<int>(getle16(buffer));
    const char* text = reinterpret_cast<const char*>(buffer + 4);
    if (password.length() > 0 && strcmp(text, password) != 0) {
        putle16(buffer, 0x8001);
        putle16(buffer + 2, 0xFFFF);
        toclient(buffer, 4, ip, port);
        counts.wrongpasswords++;
        logline = "Query with wrong password from ";
        peerlog(ip, port);
        return;
    }
    if (password.length() > 0 && !book.grant(now, ip, port)) drop(now);
    putle16(buffer, 0x8000);
    putle16(buffer + 2, static_cast<uint32_t>(chunks.count()));
    putle32(buffer + 4, static_cast<uint32_t>(blockid));
    putle32(buffer + 8, static_cast<uint32_t>(blockid >> 32));
    int len = 12;
    if (version >= 1040) {
        putle32(buffer + 12, now - statetime);
        putle16(buffer + 16, static_cast<uint32_t>(gamestate));
        len = 18;
    }
    toclient(buffer, len, ip, port);
    counts.queries++;
    char num[12];
    logline = "Query from ";
    logline += inet_ntoa(in_addr{ip});
    logline += ":";
    logline += _ultoa(static_cast<unsigned long>(port), num, 10);
    logline += " version ";
    logline += _ultoa(static_cast<unsigned long>(version), num, 10);
    logline += "\n";
    say();
}

// Queues the chunks first..last (none when last < first) for the sender,
// within the client limits; resend tells a resend request from a request
// for all chunks, which on a block of one chunk look alike.
void qsserver::request(uint32_t now, uint32_t ip, int port, int first, int last, bool resend)
{
    if (password.length() > 0 && !book.haspass(now, ip, port)) return;
    if (!book.admit(ip, port, first, last, chunks.count())) {
        drop(now);
        return;
    }
    counts.chunkrequests++;
    char num[12];
    if (resend) {
        logline = "Resending chunk ";
        logline += _ultoa(static_cast<unsigned long>(first), num, 10);
        logline += " to ";
    } else {
        logline = "Sending chunks to ";
    }
    peerlog(ip, port);
}

// A datagram to a client, counted when the system takes it.
void qsserver::toclient(const unsigned char* data, int len, uint32_t ip, int port)
{
    counts.sent(sendto(data, len, ip, port));
}

// Ends logline with the sender's address and port and prints it.
void qsserver::peerlog(uint32_t ip, int port)
{
    char num[12];
    logline += inet_ntoa(in_addr{ip});
    logline += ":";
    logline += _ultoa(static_cast<unsigned long>(port), num, 10);
    logline += "\n";
    say();
}

void qsserver::saystats()
{
    saystats(static_cast<uint32_t>(GetTickCount()));
}

void qsserver::saystats(uint32_t now)
{
    counts.advance(now);
    logline = counts.line(book.jobs.count());
    logline += "\n";
    say();
}

void qsserver::say()
{
    fputs(logline, stdout);
    fflush(stdout);
}
