// Builds a package's file tree: every member is verified against its
// recorded CRC-32, sent through the installation rules, and the members a
// rule installs or extracts are placed at their destinations.
#include "package/zipper.h"
#include <minizip/unzip.h>
#include <cassert>
#include <cctype>
#include <string>
#include <unordered_map>
#include <vector>
#include "package/verifier.h"
#include "package/ziparchive.h"

// Sizes and the archive size go into 32-bit fields of the info block.
static const uint64_t sizelimit = 0xFFFFFFFFu;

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
    void place(const NSTR& dest, uint16_t flags, uint32_t size, uint32_t crc);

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

void placer::place(const NSTR& dest, uint16_t flags, uint32_t size, uint32_t crc)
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
        if (n->size == size && n->crc == crc) return;
    a_fentry* node = add(at, file, same);
    node->flags = flags;
    node->size = size;
    node->crc = crc;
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

// A member as the walk lists it: what placing it needs once its data has
// been verified, and whether the archive must be refused at it.
struct listed {
    enum { fits, unfit, unsafe };
    NSTR dest;           // where a rule puts it; empty: left out
    uint32_t size = 0;   // recorded uncompressed size
    uint32_t crc = 0;    // recorded CRC-32
    uint16_t flags = 0;
    int job = -1;        // its verification job; -1 for a folder entry or an unfit member
    // unfit: it cannot be inflated or its size does not fit the block, so
    // it is never read; unsafe: its destination leads out of its folder or
    // too deep, which counts only once its data has passed.
    int refusal = fits;
};

// Fills m for a file member and adds its verification job; false when the
// library cannot give the place of its record.
static bool listfile(void* archive, narray<autoptr<zipper::autoline> >& rules, const NSTR& name,
                     const zipentry& e, listed& m, std::vector<memberjob>& jobs)
{
    if (!e.decodable || e.size > sizelimit) {
        m.refusal = listed::unfit;
        return true;
    }
    unz64_file_pos at;
    if (unzGetFilePos64(archive, &at) != UNZ_OK) return false;
    memberjob j;
    j.dirpos = at.pos_in_zip_directory;
    j.filenum = at.num_of_file;
    j.size = e.size;
    j.csize = e.csize;
    j.crc = e.crc;
    j.stored = e.stored;
    m.job = static_cast<int>(jobs.size());
    jobs.push_back(j);
    m.size = static_cast<uint32_t>(e.size);
    m.crc = e.crc;
    m.dest = destination(rules, name, m.flags);
    // A member name must not lead a client out of its folder, nor nest
    // folders deeper than a client reads.
    if (!zipper::safepath(m.dest) || zipper::depth(m.dest) > a_fentry::maxdepth) m.refusal = listed::unsafe;
    return true;
}

// How a listing of members ended.
enum { listmore, listend, listbroken };

// Lists up to verifybatch members in directory order from the walk's current
// one on, with a verification job for each file member, and stops after a
// member that makes the archive unreadable whatever its data (listend; the
// merge fails at that member). listbroken: the list cannot be read on.
static int listmembers(void* archive, zipwalk& walk, narray<autoptr<zipper::autoline> >& rules,
                       std::vector<listed>& out, std::vector<memberjob>& jobs)
{
    out.clear();
    jobs.clear();
    zipentry e;
    for (;;) {
        if (!readentry(archive, e)) return listbroken;
        listed m;
        NSTR name = zipper::fixslash(e.name);
        if (name.lastchar() != '\\' && !listfile(archive, rules, name, e, m, jobs)) return listbroken;
        out.push_back(m);
        if (m.refusal != listed::fits) return listend;
        if (!walk.next()) return walk.damaged ? listbroken : listend;
        if (out.size() == verifybatch) return listmore;
    }
}

// Takes the verified members in archive order: folds their CRC-32, places
// them, and stops at the first that fails, as a walk that verifies and
// places each member in turn would.
static bool merge(zipper& z, const std::vector<listed>& members, const std::vector<memberstate>& states,
                  placer& files)
{
    for (const listed& m : members) {
        if (m.refusal == listed::unfit) return false;
        if (m.job < 0) continue;
        memberstate s = states[static_cast<size_t>(m.job)];
        assert(s != unread);
        if (s != sound) {
            if (s == mismatch) z.crcerror = true;
            return false;
        }
        z.crcxor ^= m.crc;
        if (m.refusal == listed::unsafe) return false;
        if (m.dest.length() > 0) files.place(m.dest, m.flags, m.size, m.crc);
    }
    return true;
}

// Members are listed and their destinations found a batch at a time, then
// verified on every core; the merge keeps archive order, so the tree,
// crcxor and the first failure do not depend on the number of workers.
bool zipper::buildentrytree()
{
    if (!archive) return false;
    root = autoptr<a_fentry>(new a_fentry);
    root->flags = a_fentry::dirbit;
    if (archivesize > sizelimit) return false;
    if (!membersapart(archive, archivesize)) return false;
    zipwalk walk(archive);
    if (!walk.first()) return false;
    int threads = workers > 0 ? workers : verifyworkers();
    placer files(root.get());
    std::vector<listed> members;
    std::vector<memberjob> jobs;
    std::vector<memberstate> states;
    for (;;) {
        int end = listmembers(archive, walk, lines, members, jobs);
        if (!verifymembers(archive, path, archivesize, jobs, states, threads)) end = listbroken;
        if (!merge(*this, members, states, files)) return false;
        if (end != listmore) return end == listend;
    }
}
