// Member-level access to a package archive over the archive library: full
// member names, true sizes when a writer put them in a zip64 extra field,
// a walk that tells a damaged directory from its end, a check that members
// share no bytes, and a member reader that never reads past a true size.
#pragma once
#include <cstdint>
#include "base/nstr.h"

// One member as the archive's central directory records it.
struct zipentry {
    NSTR name;              // stored name at its recorded length (a NUL byte ends it)
    uint64_t size = 0;      // uncompressed size
    uint64_t csize = 0;     // compressed size
    uint32_t crc = 0;       // recorded CRC-32
    bool stored = false;    // kept without compression
    bool decodable = false; // stored or deflated, and not encrypted
};

// Opens the archive at path; gives the library's handle, or null.
void* openarchive(const char* path);

// Fills e from the archive's current member; false when its record cannot
// be read (also for an archive without members).
bool readentry(void* archive, zipentry& e);

// Steps through the archive's members in central directory order, and
// tells the true end of the list from a directory damaged part-way.
class zipwalk {
public:
    explicit zipwalk(void* archive);
    // Goes to the first member; false when there is none or its record
    // cannot be read.
    bool first();
    // Goes to the next member; false at the end of the list, and then
    // damaged tells whether the list broke off before its end.
    bool next();
    bool damaged = false;

private:
    void* archive;
    uint64_t claimed = 0;   // members the end record counts
    uint64_t walked = 0;    // members gone to so far
};

// True when every member's bytes (its local header and compressed data)
// lie inside the file and apart from every other member's, and the
// central directory is whole. Records that share data would inflate the
// same bytes once for each record, so this runs before anything is
// inflated. A member whose header the library refuses has no span: it
// can never be inflated either.
bool membersapart(void* archive, uint64_t archivesize);

// Reads the archive's current member, at most its true size in all. The
// member is closed on destruction if close() was not called.
class zipreader {
public:
    zipreader(void* archive, const zipentry& e, uint64_t archivesize);
    ~zipreader();
    zipreader(const zipreader&) = delete;
    zipreader& operator=(const zipreader&) = delete;

    // False when the member cannot be opened or its data would lie past
    // the end of the archive file.
    bool open();
    // Bytes read (at most n), 0 at the member's end, negative on error.
    int read(void* buf, unsigned n);
    // The library's result: non-zero also when it found a CRC mismatch
    // after the whole member was read.
    int close();

private:
    void* archive;
    uint64_t left;        // bytes still to hand out
    uint64_t csize;
    uint64_t archivesize;
    bool isopen = false;
};
