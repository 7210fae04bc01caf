// The service's running totals: the uptime kept from the tick, the timing
// of the summary lines and the line's text.
#include "service/tally.h"
#include <cinttypes>
#include <cstdio>

void tally::advance(uint32_t now)
{
    // Unsigned subtraction survives the tick's wrap: lasttick 0xFFFFFF00 and now 0x100 give a gap
    // of 512, while a tick that went back gives a huge gap.
    uint32_t gap = now - lasttick;
    lasttick = now;
    if (!ticking) {
        ticking = true;
        return;
    }
    // Example: a gap of 250 ms adds 250, a gap of 60000 ms adds only 100.
    runms += gap > longestgap ? gapstep : gap;
}

bool tally::due(uint64_t everyms)
{
    // Returning here also keeps the division below from dividing by zero.
    if (everyms == 0) return false;
    // Example: everyms 300000 and runms 950000 give reached 3; with linesdue 1 one line is due and
    // linesdue jumps to 3.
    uint64_t reached = runms / everyms;
    if (reached <= linesdue) return false;
    linesdue = reached;
    return true;
}

void tally::sent(int len)
{
    if (len < 0) return;
    datagrams++;
    bytes += static_cast<uint64_t>(len);
}

void tally::sentmany(uint64_t n, uint64_t total)
{
    datagrams += n;
    bytes += total;
}

uint64_t minutesms(int minutes)
{
    // ms in a minute
    return minutes > 0 ? static_cast<uint64_t>(minutes) * 60000u : 0;
}

NSTR sizetext(uint64_t bytes)
{
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    char text[40];
    if (bytes < 1024) {
        snprintf(text, sizeof text, "%" PRIu64 " %s", bytes, bytes == 1 ? "byte" : "bytes");
        return NSTR(text);
    }
    // Example: 5000000 bytes give 4882.8 KiB, which the loop divides once more to print 4.8 MiB.
    double v = static_cast<double>(bytes) / 1024;
    int unit = 0;
    // 1023.95 and more would print as "1024.0" of the smaller unit.
    while (unit < 5 && v >= 1023.95) {
        v /= 1024;
        unit++;
    }
    snprintf(text, sizeof text, "%.1f %s", v, units[unit]);
    return NSTR(text);
}

NSTR spantext(uint64_t ms)
{
    // Example: 90061000 ms is 90061 s, printed as 1d 01:01:01.
    uint64_t s = ms / 1000;
    char text[48];
    snprintf(text, sizeof text, "%" PRIu64 "d %02u:%02u:%02u", s / 86400, static_cast<unsigned>(s / 3600 % 24),
             static_cast<unsigned>(s / 60 % 60), static_cast<unsigned>(s % 60));
    return NSTR(text);
}

namespace {

// Appends ", N noun" to the line, the noun singular when N is 1.
void field(NSTR& line, uint64_t n, const char* one, const char* many)
{
    char text[64];
    snprintf(text, sizeof text, ", %" PRIu64 " %s", n, n == 1 ? one : many);
    line += text;
}

}

NSTR tally::line(int jobs) const
{
    NSTR s("Stats: up ");
    s += spantext(runms);
    field(s, queries, "query", "queries");
    field(s, chunkrequests, "chunk request", "chunk requests");
    field(s, datagrams, "datagram", "datagrams");
    s += ", ";
    s += sizetext(bytes);
    s += " sent";
    field(s, static_cast<uint64_t>(jobs), "active job", "active jobs");
    field(s, dropped, "dropped request", "dropped requests");
    field(s, wrongpasswords, "wrong password", "wrong passwords");
    return s;
}
