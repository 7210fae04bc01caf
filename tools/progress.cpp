// Bar: chunks received of total, the rate since the start and the time left
// at that rate. Plain output: one line at each quarter of the transfer.
#include "tools/progress.h"
#include <cstdio>

void progress::bar(int have, uint32_t now)
{
    const int width = 30;
    // With total 0 the bar is full; otherwise 5 of 20 chunks fill 5 * 30 / 20 = 7 cells.
    int filled = total ? have * width / total : width;
    char cells[width + 1];
    for (int i = 0; i < width; i++) cells[i] = i < filled ? '#' : '.';
    cells[width] = 0;
    double secs = (now - start) / 1000.0;
    double rate = secs > 0 ? have / secs : 0;
    if (rate > 0 && have < total)
        fprintf(stderr, "\r[%s] %d/%d chunks  %.1f/s  %.0f s left ", cells, have, total, rate,
                (total - have) / rate);
    else
        fprintf(stderr, "\r[%s] %d/%d chunks  %.1f/s            ", cells, have, total, rate);
    fflush(stderr);
    onbar = true;
    drawn = now;
}

void progress::update(int have, uint32_t now)
{
    if (have == shown) return;
    if (tty) {
        // While the transfer is incomplete, the bar is redrawn at most once per 100 ms. A skipped
        // count is not stored in shown, so the next call still draws.
        if (have < total && now - drawn < 100) return;
        bar(have, now);
    } else {
        // Plain output prints only when the quarter changes: with total 100, going from 24 to 26
        // moves from quarter 0 to 1. The final count is left to finish.
        int quarter = total ? have * 4 / total : 4;
        int before = shown < 0 ? -1 : (total ? shown * 4 / total : 4);
        if (quarter == before || have == total) return;
        fprintf(stderr, "received %d of %d chunks\n", have, total);
    }
    shown = have;
}

void progress::note(const char* text)
{
    if (onbar) fputc('\n', stderr);
    onbar = false;
    fprintf(stderr, "%s\n", text);
}

void progress::finish(int have, uint32_t now)
{
    if (tty) {
        // Redraws when the last update was held back, so the bar ends on the final count.
        if (!onbar || have != shown) bar(have, now);
        fputc('\n', stderr);
        onbar = false;
    }
    fprintf(stderr, "received %d of %d chunks in %.1f s\n", have, total, (now - start) / 1000.0);
    shown = have;
}
