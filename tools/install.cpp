// The install of one package: the members' destinations from the rules,
// the check against the block, the temporary files, and the renames. A
// failure on the way removes every temporary file and every folder made.
#include "tools/install.h"
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <minizip/unzip.h>
#include <set>
#include <tuple>
#include <unistd.h>
#include <unordered_map>
#include <zlib.h>
#include "base/fdio.h"
#include "package/ziparchive.h"
#include "package/zipper.h"
#include "tools/gamedir.h"
#include "tools/sync.h"

// Bytes inflated and written at a time.
static const unsigned blocksize = 256 * 1024;

namespace {

// One archive member that the rules place.
struct placed {
    int ordinal = 0;                  // position in the archive's directory
    std::vector<std::string> parts;   // destination as the rules give it
    std::string key;                  // parts folded and joined: what the block lists
    bool extract = false;
    uint64_t size = 0;
    uint32_t crc = 0;                 // as the archive records it
    bool write = false;
    gamedir::target at;
    std::string temp;                 // relative path of its temporary file once written
};

class install {
public:
    install(gamedir& dir, const char* path, syncpackage& p) : dir(dir), z(path, p.prio), p(p) {}
    ~install() { undo(); }
    bool run();
    NSTR why;

private:
    gamedir& dir;
    zipper z;
    syncpackage& p;
    std::vector<placed> members;
    std::vector<std::string> made;    // folders made, in order
    std::vector<std::string> temps;   // temporary files not yet renamed

    bool fail(const std::string& text)
    {
        why = text.c_str();
        return false;
    }
    bool plan();
    bool matchblock();
    bool writeall();
    bool makefolders(const placed& m);
    bool writeone(placed& m, const zipentry& e, unsigned char* buf);
    bool finish();
    void undo();
};

}

static std::string joined(const std::vector<std::string>& parts)
{
    std::string s;
    for (const std::string& x : parts) s += (s.empty() ? "" : "/") + x;
    return s;
}

bool install::plan()
{
    if (!z.readqsblock()) return fail("the archive or its control block cannot be read");
    if (!membersapart(z.archive, z.archivesize)) return fail("the archive is damaged");
    zipwalk walk(z.archive);
    zipentry e;
    std::set<std::string> taken;
    for (int i = 0, more = walk.first(); more; more = walk.next(), i++) {
        if (!readentry(z.archive, e)) return fail("the archive is damaged");
        NSTR name = zipper::fixslash(e.name);
        if (name.lastchar() == '\\') continue;
        uint16_t flags = 0;
        NSTR dest = z.place(name, flags);
        if (dest.length() == 0) continue;
        narray<NSTR> split;
        zipper::splitpath(dest, split);
        placed m;
        m.ordinal = i;
        m.extract = (flags & a_fentry::extractbit) != 0;
        m.size = e.size;
        m.crc = e.crc;
        for (int k = 0; k < split.count(); k++) m.parts.push_back(static_cast<const char*>(split[k]));
        if (dest[0] == '\\' || !zipper::safepath(dest) || !safeparts(m.parts))
            return fail(std::string("refused: ") + static_cast<const char*>(dest) + " would leave the game folder");
        if (!e.decodable || e.size > 0xFFFFFFFFu)
            return fail(std::string(static_cast<const char*>(name)) + " cannot be unpacked");
        m.key = foldcase(joined(m.parts));
        // Of members placed at one name, the first is written, as the
        // first is what a folder that ignores case would keep.
        m.write = taken.insert(m.key).second;
        members.push_back(m);
    }
    if (walk.damaged) return fail("the archive is damaged");
    return true;
}

// Every listed file must come from a member of the same name, size and
// CRC-32, and every member the rules install must be listed.
bool install::matchblock()
{
    typedef std::tuple<std::string, uint32_t, uint32_t> sig;
    std::set<sig> listed, given;
    std::unordered_map<std::string, bool> stale;
    for (const listedfile& f : p.files) {
        listed.insert(sig(f.key(), f.size, f.crc));
        if (f.stale) stale[f.key()] = true;
    }
    for (placed& m : members) {
        if (m.extract) continue;
        sig s(m.key, static_cast<uint32_t>(m.size), m.crc);
        if (!listed.count(s)) return fail("the package no longer matches the block: " + joined(m.parts) + " is not listed");
        given.insert(s);
        m.write = m.write && stale.count(m.key);
    }
    for (const sig& s : listed)
        if (!given.count(s)) return fail("the package no longer matches the block: " + std::get<0>(s) + " is not in it");
    return true;
}

bool install::writeone(placed& m, const zipentry& e, unsigned char* buf)
{
    char temp[64];
    snprintf(temp, sizeof temp, ".quillsync-%d-%d.tmp", static_cast<int>(getpid()), m.ordinal);
    std::string rel = m.at.folder.empty() ? temp : m.at.folder + "/" + temp;
    std::string path = dir.full(rel);
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(path.c_str(), flags, 0644);
    // A file of that name was left by an earlier client that had this
    // process id and was killed mid-install: no live process can own it.
    if (fd < 0 && errno == EEXIST && unlink(path.c_str()) == 0) fd = open(path.c_str(), flags, 0644);
    if (fd < 0) return fail("cannot write in " + dir.full(m.at.folder) + ": " + strerror(errno));
    temps.push_back(rel);
    zipreader r(z.archive, e, z.archivesize);
    bool ok = r.open();
    uLong sum = crc32(0L, Z_NULL, 0);
    uint64_t got = 0;
    int writeerror = 0;
    while (ok && !stopasked) {
        int n = r.read(buf, blocksize);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (!writeat(fd, buf, static_cast<size_t>(n), got)) writeerror = errno;
        ok = writeerror == 0;
        sum = crc32(sum, buf, static_cast<uInt>(n));
        got += static_cast<uint64_t>(n);
    }
    ok = r.close() == UNZ_OK && ok;
    if (close(fd) != 0 && writeerror == 0) writeerror = errno;
    if (stopasked) return fail("stopped");
    // A full disk is not a damaged package: say which it is.
    if (writeerror) return fail("cannot write in " + dir.full(m.at.folder) + ": " + strerror(writeerror));
    // The block's CRC-32 of a listed file is the one the member records;
    // an extracted file has only the member's.
    if (!ok || got != m.size || static_cast<uint32_t>(sum) != m.crc)
        return fail(joined(m.parts) + ": the unpacked bytes do not match the block");
    m.temp = rel;
    return true;
}

// Folders still missing on the way to m, made from the outermost in.
bool install::makefolders(const placed& m)
{
    std::vector<std::string> want;
    std::string folder = m.at.folder;
    for (int k = 0; k < m.at.missing; k++) {
        want.insert(want.begin(), folder);
        size_t slash = folder.rfind('/');
        folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
    }
    for (const std::string& f : want) {
        if (!dir.makefolder(f)) return fail(static_cast<const char*>(dir.error));
        made.push_back(f);
    }
    return true;
}

bool install::writeall()
{
    // Every destination is checked before the first byte is written.
    for (placed& m : members)
        if (m.write && !dir.place(m.parts, m.at)) return fail(static_cast<const char*>(dir.error));
    std::vector<unsigned char> buf(blocksize);
    zipwalk walk(z.archive);
    zipentry e;
    size_t next = 0;
    for (int i = 0, more = walk.first(); more; more = walk.next(), i++) {
        while (next < members.size() && (members[next].ordinal < i || !members[next].write)) next++;
        if (next == members.size()) break;
        if (members[next].ordinal != i) continue;
        placed& m = members[next];
        if (!readentry(z.archive, e)) return fail("the archive is damaged");
        // Placed again now: a folder made for an earlier member is this
        // one's too, whatever the case of its name here.
        if (!dir.place(m.parts, m.at) || !makefolders(m)) return fail(static_cast<const char*>(dir.error));
        if (!writeone(m, e, buf.data())) return false;
    }
    return true;
}

bool install::finish()
{
    if (stopasked) return fail("stopped");
    for (placed& m : members) {
        if (m.temp.empty()) continue;
        std::string dest = m.at.folder.empty() ? m.at.name : m.at.folder + "/" + m.at.name;
        if (rename(dir.full(m.temp).c_str(), dir.full(dest).c_str()) != 0)
            return fail("cannot put " + dest + " in place: " + strerror(errno));
        temps.erase(std::find(temps.begin(), temps.end(), m.temp));
        dir.added(m.at.folder, m.at.name);
        if (m.extract) p.extracted++;
        else p.written++;
    }
    made.clear();
    return true;
}

void install::undo()
{
    for (const std::string& t : temps) unlink(dir.full(t).c_str());
    temps.clear();
    for (auto f = made.rbegin(); f != made.rend(); ++f) rmdir(dir.full(*f).c_str());
    made.clear();
}

bool install::run()
{
    return plan() && matchblock() && writeall() && finish();
}

bool installpackage(gamedir& dir, const char* path, syncpackage& p, NSTR& why)
{
    p.written = p.extracted = 0;
    install job(dir, path, p);
    if (job.run()) return true;
    why = job.why;
    return false;
}
