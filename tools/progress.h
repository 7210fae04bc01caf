// Progress of a chunk transfer on standard error: a bar redrawn in place
// when standard error is a terminal, otherwise a plain line now and then,
// so logs and pipes get readable text instead of carriage returns.
#pragma once
#include <cstdint>

class progress {
public:
    bool tty;
    int total;
    uint32_t start;
    uint32_t drawn = 0;      // tick of the last redraw of the bar
    int shown = -1;          // chunks in the last bar or line
    bool onbar = false;      // the cursor stands at the end of a bar

    progress(int total, bool tty, uint32_t now) : tty(tty), total(total), start(now) {}
    void update(int have, uint32_t now);
    // A line of its own, for example the start of a new round of asking.
    void note(const char* text);
    void finish(int have, uint32_t now);

private:
    void bar(int have, uint32_t now);
};
