// Verification of a package's file members on several cores: workers
// inflate whole members, each through its own archive handle and one fixed
// buffer, and leave what they found in the member's slot. The threads live
// only inside one call; what they share is described in verifier.cpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// One file member to verify, as the walk of the central directory found it.
struct memberjob {
    uint64_t dirpos = 0;    // the library's offset of its central record
    uint64_t filenum = 0;   // its number in the list, from 0
    uint64_t size = 0;      // true uncompressed size
    uint64_t csize = 0;     // true compressed size
    uint32_t crc = 0;       // recorded CRC-32
    bool stored = false;    // kept without compression
};

enum memberstate : uint8_t {
    unread,       // not verified: a job before it failed
    unreadable,   // cannot be opened, read or closed cleanly
    mismatch,     // read whole, but its CRC-32 or length differs from the record
    sound,
};

// Worker threads on this machine: one per core, at most 8 (more gain
// little on the inflating and cost a handle and buffers each), and 1 when
// the core count is unknown.
int verifyworkers();

// Members a package reader lists and verifies in one go: its list stays
// bounded however many members an archive holds (about 100 bytes each),
// and threads are started once per this many, which costs far less than
// reading them.
const size_t verifybatch = 4096;

// Verifies jobs (in archive order) of the archive at path on up to
// `workers` threads; the calling thread is one of them and uses `archive`,
// every other opens a handle of its own. states gets one entry per job.
// Once a job is known to be not sound, later jobs may stay unread: a
// caller that walks the states in order stops at the first that is not
// sound and so never sees the difference. The archive's current member, if
// it has one, is the same on return; false when it could not be gone back to.
bool verifymembers(void* archive, const char* path, uint64_t archivesize,
                   const std::vector<memberjob>& jobs, std::vector<memberstate>& states, int workers);
