// The bar: [#####.....] 12.3 of 100.0 MiB  5.2 MiB/s  17 s left. The
// rate counts only the bytes of this run, not those kept from before.
#include "tools/bytebar.h"

// Sizes in MiB, or in KiB for a download under 1 MiB, which would
// otherwise show as 0.0.
static const double kib = 1024.0, mib = 1024.0 * 1024.0;

bytebar::bytebar(FILE* out, bool tty, const char* label, uint64_t total, uint64_t have, uint32_t now)
    : out(out), tty(tty), label(label), total(total), first(have), start(now), drawn(now)
{
}

void bytebar::print(uint64_t have, uint32_t now)
{
    double secs = (now - start) / 1000.0;
    double rate = secs > 0 ? (have - first) / secs : 0;
    double unit = total < mib ? kib : mib;
    const char* name = total < mib ? "KiB" : "MiB";
    char left[32] = "";
    if (rate > 0 && have < total) snprintf(left, sizeof left, "%s%.0f s left", tty ? "  " : ", ", (total - have) / rate);
    if (tty) {
        const int width = 24;
        int filled = total ? static_cast<int>(have * width / total) : width;
        char cells[width + 1];
        for (int i = 0; i < width; i++) cells[i] = i < filled ? '#' : '.';
        cells[width] = 0;
        fprintf(out, "\r[%s] %.1f of %.1f %s  %.1f MiB/s%s   ", cells, have / unit, total / unit, name, rate / mib,
                left);
        onbar = true;
    } else {
        fprintf(out, "%s: %.1f of %.1f %s, %.1f MiB/s%s\n", label, have / unit, total / unit, name, rate / mib, left);
    }
    fflush(out);
    drawn = now;
}

bool bytebar::update(uint64_t have, uint32_t now)
{
    if (now - drawn < (tty ? drawms : linems) && !(tty && have == total)) return false;
    print(have, now);
    return true;
}

void bytebar::finish()
{
    if (onbar) fputc('\n', out);
    onbar = false;
    fflush(out);
}
