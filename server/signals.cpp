// The SIGUSR1 handler and the main loop's wait that lets it through. The
// handler only sets a flag: printing is left to the loop, as nothing else
// is safe inside a handler.
#include "server/signals.h"
#include <csignal>
#include <cstring>
#include <poll.h>
#include <time.h>

namespace {

volatile sig_atomic_t usr1 = 0;
// The signal mask for the wait: the process's mask without SIGUSR1. Zero
// until catchsignals, which is an empty set.
sigset_t waitmask;

void onusr1(int) { usr1 = 1; }

}

void catchsignals()
{
    struct sigaction a;
    memset(&a, 0, sizeof a);
    a.sa_handler = onusr1;
    sigemptyset(&a.sa_mask);
    sigaction(SIGUSR1, &a, nullptr);
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGUSR1);
    sigprocmask(SIG_BLOCK, &held, &waitmask);
    sigdelset(&waitmask, SIGUSR1);
}

int waitinput(int fd, int ms)
{
    pollfd p = {fd, POLLIN, 0};
    timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    return ppoll(&p, 1, &t, &waitmask);
}

bool statsasked()
{
    // SIGUSR1 is held back here, so the flag cannot change between the
    // read and the reset.
    if (!usr1) return false;
    usr1 = 0;
    return true;
}
