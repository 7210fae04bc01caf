// Builds a package's file tree: every member is verified against its
// recorded CRC-32, sent through the installation rules, and the members a
// rule installs or extracts are placed at their destinations.
#include "package/zipper.h"
#include <minizip/unzip.h>
#include <cctype>
#include <string>
#include <unordered_map>
#include <vector>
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

// Places files and folders into the tree while it is built. Each folder's
// children are found through an index by caseless name, not by a scan of
// the folder, and are appended; every folder's list is sorted once, when
// the placer goes, which gives the order that sorted insertion of each
// node in turn would give.
class placer {
public:
    explicit placer(a_fentry* root) : root(root) {}
    ~placer();
    placer(const placer&) = delete;
    placer& operator=(const placer&) = delete;

    // Places a file node at dest unless an equal file (name without
    // regard to case, size and CRC-32) is already there.
    void place(const NSTR& dest, uint16_t flags, const zipentry& e);

private:
    // A folder's children by caseless name, each list in placing order.
    typedef std::unordered_map<std::string, std::vector<a_fentry*> > byname;

    a_fentry* root;
    std::unordered_map<a_fentry*, byname> folders;

    a_fentry* finddir(a_fentry* at, const NSTR& dirname);
    a_fentry* add(a_fentry* at, const NSTR& name, std::vector<a_fentry*>& same);
};

// Folded as strcasecmp folds, so the index's equal names are the ones it
// finds equal.
static std::string caseless(const char* name)
{
    std::string s(name);
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

placer::~placer()
{
    for (auto& f : folders) f.first->sub.sort();
}

a_fentry* placer::add(a_fentry* at, const NSTR& name, std::vector<a_fentry*>& same)
{
    autoptr<a_fentry> node(new a_fentry);
    node->name = name;
    node->parent = at;
    at->sub[at->sub.count()] = node;
    same.push_back(node.get());
    return node.get();
}

a_fentry* placer::finddir(a_fentry* at, const NSTR& dirname)
{
    // A folder name ends in a backslash and a file name has none, so the
    // only node of this name is a folder.
    std::vector<a_fentry*>& same = folders[at][caseless(dirname)];
    if (!same.empty()) return same.front();
    a_fentry* dir = add(at, dirname, same);
    dir->flags = a_fentry::dirbit;
    return dir;
}

void placer::place(const NSTR& dest, uint16_t flags, const zipentry& e)
{
    narray<NSTR> parts;
    zipper::splitpath(dest, parts);
    int last = parts.count() - 1;
    if (last < 0) return;   // an empty name has no place
    a_fentry* at = root;
    for (int i = 0; i < last; i++) at = finddir(at, parts[i] + "\\");
    const NSTR& file = parts[last];
    std::vector<a_fentry*>& same = folders[at][caseless(file)];
    for (const a_fentry* n : same)
        if (n->size == e.size && n->crc == e.crc) return;
    a_fentry* node = add(at, file, same);
    node->flags = flags;
    node->size = static_cast<uint32_t>(e.size);
    node->crc = e.crc;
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

NSTR zipper::place(const NSTR& name, uint16_t& flags)
{
    flags = 0;
    return destination(lines, name, flags);
}

bool zipper::buildentrytree()
{
    if (!archive) return false;
    root = autoptr<a_fentry>(new a_fentry);
    root->flags = a_fentry::dirbit;
    if (archivesize > sizelimit) return false;
    if (!membersapart(archive, archivesize)) return false;
    unsigned char buf[4096];
    zipentry e;
    placer files(root.get());
    zipwalk walk(archive);
    if (!walk.first()) return false;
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
            // nest folders deeper than a client reads.
            if (!safepath(dest) || depth(dest) > a_fentry::maxdepth) return false;
            if (dest.length() > 0) files.place(dest, flags, e);
        }
        if (!walk.next()) return !walk.damaged;
    }
}
