// Builds a package's file tree: every member is verified against its
// recorded CRC-32, sent through the installation rules, and the members a
// rule installs or extracts are placed at their destinations.
#include "package/zipper.h"
#include <minizip/unzip.h>
#include <strings.h>
#include <zlib.h>
#include "package/ziparchive.h"

// Sizes and the archive size go into 32-bit fields of the info block.
static const uint64_t sizelimit = 0xFFFFFFFFu;

// Decompresses the member in full through buf; false on a read problem,
// else crc and got describe the data really read.
static bool verifymember(void* archive, const zipentry& e, uint64_t archivesize,
                         unsigned char* buf, unsigned bufsize, uint32_t& crc, uint64_t& got)
{
    got = 0;
    zipreader member(archive, e, archivesize);
    if (!member.open()) return false;
    uLong sum = crc32(0L, Z_NULL, 0);
    for (;;) {
        int n = member.read(buf, bufsize);
        if (n < 0) return false;
        if (n == 0) break;
        sum = crc32(sum, buf, static_cast<uInt>(n));
        got += static_cast<unsigned>(n);
    }
    crc = static_cast<uint32_t>(sum);
    return member.close() == UNZ_OK;
}

static a_fentry* finddir(a_fentry* at, const NSTR& dirname)
{
    for (int i = 0; i < at->sub.count(); i++) {
        a_fentry* n = at->sub[i].get();
        if (strcasecmp(n->name, dirname) == 0) return n;
    }
    autoptr<a_fentry> dir(new a_fentry);
    dir->name = dirname;
    dir->flags = a_fentry::dirbit;
    dir->parent = at;
    return at->sub.sortinsert(dir)->get();
}

// Places a file node at dest unless an equal file (name without regard to
// case, size and CRC-32) is already there; false when dest holds more
// folders than a tree may.
static bool place(a_fentry* root, const NSTR& dest, uint16_t flags, const zipentry& e)
{
    narray<NSTR> parts;
    zipper::splitpath(dest, parts);
    int last = parts.count() - 1;
    if (last < 0) return true;   // an empty name has no place
    if (last > a_fentry::maxdepth) return false;
    a_fentry* at = root;
    for (int i = 0; i < last; i++) at = finddir(at, parts[i] + "\\");
    const NSTR& file = parts[last];
    for (int i = 0; i < at->sub.count(); i++) {
        const a_fentry* n = at->sub[i].get();
        if (strcasecmp(n->name, file) == 0 && n->size == e.size && n->crc == e.crc) return true;
    }
    autoptr<a_fentry> node(new a_fentry);
    node->name = file;
    node->flags = flags;
    node->size = static_cast<uint32_t>(e.size);
    node->crc = e.crc;
    node->parent = at;
    at->sub.sortinsert(node);
    return true;
}

// Gives the destination of a member under the first rule that matches its
// name; empty when no rule takes it.
static NSTR destination(narray<autoptr<zipper::autoline> >& rules, const NSTR& name,
                        uint16_t& flags)
{
    for (int i = 0; i < rules.count(); i++) {
        const zipper::autoline& r = *rules[i];
        if (!NSTR::ncmpcard(name, r.pattern)) continue;
        bool extract = r.kind == zipper::autoline::extract || r.kind == zipper::autoline::extractpath;
        flags = extract ? a_fentry::extractbit : 0;
        switch (r.kind) {
        case zipper::autoline::install:
        case zipper::autoline::extract:
            if (r.target.lastchar() == '\\') return r.target + zipper::getnamefrompath(name);
            return r.target;
        case zipper::autoline::installpath:
        case zipper::autoline::extractpath:
            return name;
        default:
            return NSTR();
        }
    }
    return NSTR();
}

bool zipper::buildentrytree()
{
    if (!archive) return false;
    root = autoptr<a_fentry>(new a_fentry);
    root->flags = a_fentry::dirbit;
    if (archivesize > sizelimit) return false;
    unsigned char buf[4096];
    zipentry e;
    unzGoToFirstFile(archive);
    for (;;) {
        if (!readentry(archive, e)) return false;
        NSTR name = fixslash(e.name);
        if (name.lastchar() != '\\') {
            if (!e.decodable || e.size > sizelimit) return false;
            uint32_t crc = 0;
            uint64_t got = 0;
            if (!verifymember(archive, e, archivesize, buf, sizeof buf, crc, got)) return false;
            // Data that ends early does not match its record even when the
            // CRC-32 of what is there does.
            if (crc != e.crc || got != e.size) {
                crcerror = true;
                return false;
            }
            crcxor ^= e.crc;
            uint16_t flags = 0;
            NSTR dest = destination(lines, name, flags);
            // A member name must not lead a client out of its folder, nor
            // nest deeper than a client reads.
            if (!safepath(dest)) return false;
            if (dest.length() > 0 && !place(root.get(), dest, flags, e)) return false;
        }
        if (unzGoToNextFile(archive) != UNZ_OK) return true;
    }
}
