// A file written whole or not at all: the bytes go to "<path>.tmp" in the
// same folder, which is flushed to disk and renamed over the file, so a
// crash or a full disk never leaves a half-written store or cache file.
#pragma once
#include <cstdio>
#include "base/nstr.h"

class atomicfile {
public:
    FILE* f = nullptr;   // open between open() and commit()

    atomicfile() {}
    ~atomicfile() { abandon(); }
    atomicfile(const atomicfile&) = delete;
    atomicfile& operator=(const atomicfile&) = delete;

    bool open(const char* path);
    bool write(const void* data, size_t n);
    // Flushes, syncs, closes and renames; false (the old file untouched)
    // when any step or an earlier write failed.
    bool commit();
    void abandon();

private:
    NSTR path, temp;
    bool failed = false;
};

// One call for the common case of a head and a body.
bool writeatomic(const char* path, const void* head, size_t headlen, const void* body, size_t bodylen);
