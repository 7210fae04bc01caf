// Progress of a download on standard error: on a terminal a bar redrawn in
// place with the bytes, the rate and the time left; otherwise a plain line
// now and then, so that logs get text instead of carriage returns. Ticks
// are passed in, so the pacing can be tested without waiting.
#pragma once
#include <cstdint>
#include <cstdio>

class bytebar {
public:
    // ms between redraws of the bar: smooth to the eye, cheap on a fast link.
    static const uint32_t drawms = 100;
    // ms between plain lines: a log of a long download stays short.
    static const uint32_t linems = 5000;

    FILE* out;
    bool tty;
    const char* label;
    uint64_t total;
    uint64_t first = 0;      // bytes at the start, kept from an earlier try
    uint32_t start;
    uint32_t drawn;          // tick of the last bar or line
    bool onbar = false;      // the cursor stands at the end of a bar

    bytebar(FILE* out, bool tty, const char* label, uint64_t total, uint64_t have, uint32_t now);
    // Gives true when it printed.
    bool update(uint64_t have, uint32_t now);
    // Ends the bar's line.
    void finish();

private:
    void print(uint64_t have, uint32_t now);
};
