// A download to a local file that picks up where an interrupted one
// stopped: the bytes already in the file stay, and the rest is asked for
// with a range request. A server that ignores the range sends the whole
// file again, which then replaces them.
#pragma once
#include <cstdint>
#include "base/nstr.h"

class resume {
public:
    uint64_t expect = 0;   // bytes the file holds when complete; never more are written
    // Transfers one get may start: a transfer that breaks off is followed by
    // a range request for the rest, and a server that keeps cutting must not
    // keep the caller for ever.
    int tries = 5;
    // Told of the bytes in the file after each block written.
    void (*progress)(void* ctx, uint64_t have, uint64_t total) = nullptr;
    void* ctx = nullptr;

    // What the last get did.
    int requests = 0;        // transfers started
    uint64_t kept = 0;       // bytes the last range request built on
    uint64_t received = 0;   // bytes that came over the network
    NSTR error;              // why it failed

    // Brings the file at path to `expect` bytes from url. False, with error,
    // when that did not happen; the bytes received stay in the file for the
    // next get, unless they cannot be the start of the file.
    bool get(const char* url, const char* path);

private:
    enum { ended = 1, brokeoff = 0, fatal = -1 };
    int transfer(const char* url, int fd, uint64_t& have, char* block);
    int fail(const NSTR& why);
};
