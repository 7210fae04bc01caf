// quillsync-client sync: brings a game folder in line with a server's
// block. A package with a listed file missing or different is downloaded
// into GAMEDIR/.quillsync/ and installed by its own rules; each package is
// reported, and one that fails does not stop the others.
#pragma once
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>
#include "base/nstr.h"

// One file the block lists for a package.
struct listedfile {
    std::vector<std::string> parts;   // folders and name, as the block writes them (lower case)
    uint32_t size = 0;
    uint32_t crc = 0;
    bool stale = false;               // missing from the game folder, or different
    bool there = false;               // stale, yet a file of that name exists
    std::string key() const;          // parts joined by '/', the index of a file in a package
};

class syncpackage {
public:
    enum { skipped, uptodate, wouldinstall, installed, failed };

    std::string url;           // as the block gives it
    std::string name;
    uint32_t archivesize = 0;  // bytes, as the block gives it
    int prio = 0;
    std::vector<listedfile> files;
    NSTR badname;              // a listed name that would leave the game folder, if any

    int state = skipped;
    std::string source;        // the URL downloaded from
    int stale = 0;             // listed files to install
    uint64_t stalebytes = 0;
    int written = 0;           // listed files installed
    int extracted = 0;         // files placed by EXTRACT rules
    uint64_t fetched = 0;      // bytes received over the network
    NSTR reason;               // why it failed
};

// The signal (SIGINT, SIGTERM or SIGHUP) that asked the client to stop
// while a package was being installed, else 0. The install stops at its
// next block and removes what it wrote before the signal takes its course.
extern volatile sig_atomic_t stopasked;

// The command line after the word "sync"; gives the exit status.
int syncmain(int argc, char** argv);
