// The signals the running server answers. SIGUSR1 asks for the summary
// line; it is held back everywhere but in the main loop's wait, so it never
// cuts short a download, a console read, a send or a printed line. SIGTERM
// and SIGINT are left as they are: their default action ends the process
// at once, and the store is only ever replaced whole, so nothing is lost.
#pragma once

// Installs the SIGUSR1 handler, without SA_RESTART so that the wait ends
// at once, and holds the signal back until waitinput: one that comes during
// start-up waits there and is answered when the loop starts. Nothing can
// fail for this signal and these flags.
void catchsignals();
// Waits up to ms for fd to become readable, SIGUSR1 let through only for
// the wait itself, so no signal slips in between a check and the wait.
// Gives what poll gives: -1 with EINTR when SIGUSR1 ended the wait.
int waitinput(int fd, int ms);
// True once after SIGUSR1 came; several before one check count as one.
bool statsasked();
