// One node of a package's file tree: the folders and files a client must
// have after installing the package, each file with its size and CRC-32.
#pragma once
#include <cstdint>
#include "base/autoptr.h"
#include "base/narray.h"
#include "base/nstr.h"

// Invariants of a finished tree:
// - the root is a directory with an empty name and no parent;
// - a directory's name ends in one backslash ("addons\\"); a file's name has
//   none, it has no children and carries size and crc;
// - every sub list is in ascending operator< order, equal nodes in the order
//   they were inserted;
// - joining the names from the root down gives the node's backslash path;
// - no path holds more than maxdepth folders.
class a_fentry {
public:
    enum { extractbit = 1, dirbit = 16 };
    // Folders on one path, at most: the block's reader refuses a deeper tree
    // so that a block from the other side cannot exhaust its stack, and a
    // real package stays far below it.
    static constexpr int maxdepth = 200;

    a_fentry* parent = nullptr;   // not owning; null for the root
    int32_t spare1 = 0;
    NSTR name;
    NSTR sparetext;
    uint16_t status = 1;          // always 1, present
    uint16_t flags = 0;           // extractbit, dirbit
    int32_t usecount = 0;
    uint32_t size = 0;
    uint32_t crc = 0;
    int32_t spare2 = 0;
    int32_t spare3 = 0;
    narray<autoptr<a_fentry> > sub;

    bool isdir() const { return flags & dirbit; }
    // Directories before files, then names compared without regard to case.
    bool operator<(const a_fentry& o) const;
};
