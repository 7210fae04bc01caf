// Start-up of the server and its main loop: settings, the block (loaded or
// built), the game port, the service socket, then the 100 ms wait loop.
#pragma once

// Game ports up to this value keep game port + 40 inside 16 bits.
const int maxgameport = 65495;

// True when the first argument asks for the stored block to be rebuilt.
bool renewasked(int argc, char** argv);

// The game port from its settings text, or -1 when it is not a usable port
// (the number it reads as is then in *number).
int gameportof(const char* text, int* number);

// Creates the service socket and binds it at game port + 20, else + 40,
// with the console messages; false when neither bind worked.
bool openservice(int gameport);

enum { folderlocked = 1, folderbusy = 0, folderunlockable = -1 };

// Takes the folder's lock file for the rest of the process: folderbusy when
// another process holds it, folderunlockable when the file cannot be made
// (a read-only folder can still serve a stored block).
int lockfolder();

// The whole start-up; gives the exit status when it fails (1, or 2 for a
// refused command line), or 0 after help, version or a check that found
// nothing, and otherwise runs the main loop for ever.
int startup(int argc, char** argv);

// Waits up to 100 ms for a datagram and hands the result to the service,
// for ever; prints the summary line every `statsminutes` minutes and when
// SIGUSR1 asks for it.
void mainloop();
