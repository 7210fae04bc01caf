// The case-folded folder index, the inside check and the file checksums.
#include "tools/gamedir.h"
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

// Bytes read from a file at a time for its checksum.
static const size_t readsize = 256 * 1024;
// Longest name and path the systems the client runs on take, in bytes.
static const size_t namemax = 255;
static const size_t pathmax = 4096;

// Only the ASCII letters A..Z change; every other byte passes as it is, including each byte of a
// multibyte character, so "Data/A.TXT" becomes "data/a.txt".
std::string foldcase(const std::string& s)
{
    std::string f = s;
    for (char& c : f)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return f;
}

// Any part that only starts with "..", such as "..x", is refused too. Total counts each part plus
// one separator byte, so {"ab","c"} counts 3 + 2 = 5. An empty list is refused, and the first part
// is compared folded, so ".QuillSync" is refused as well.
bool safeparts(const std::vector<std::string>& parts)
{
    size_t total = 0;
    for (const std::string& s : parts) {
        if (s == "." || s.compare(0, 2, "..") == 0 || s.size() > namemax) return false;
        total += s.size() + 1;
    }
    return !parts.empty() && total <= pathmax && foldcase(parts[0]) != ".quillsync";
}

static std::string join(const std::string& folder, const std::string& name)
{
    return folder.empty() ? name : folder + "/" + name;
}

bool gamedir::fail(const std::string& why)
{
    error = why.c_str();
    return false;
}

bool gamedir::open(const char* path)
{
    root = path;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    struct stat st;
    char* r = realpath(root.c_str(), nullptr);
    bool ok = r && stat(r, &st) == 0 && S_ISDIR(st.st_mode);
    if (r) real = r;
    free(r);
    if (!ok) return fail(root + ": no such folder");
    return true;
}

gamedir::folder& gamedir::index(const std::string& rel)
{
    // Each folder is read at most once. Its entry is made before any check, so one that does not
    // resolve, lies outside or cannot be opened stays cached with inside false and no names.
    auto found = folders.find(rel);
    if (found != folders.end()) return found->second;
    folder& f = folders[rel];
    char* r = realpath(full(rel).c_str(), nullptr);
    if (r) {
        size_t n = real.size();
        // A shared prefix is not enough: with real "/games/x", the path "/games/xy" has 'y' after
        // the prefix and counts as outside. A real of "/" holds every path.
        f.inside = strncmp(r, real.c_str(), n) == 0 && (r[n] == 0 || r[n] == '/' || real == "/");
        free(r);
    }
    DIR* d = f.inside ? opendir(full(rel).c_str()) : nullptr;
    if (!d) return f;
    // Names that differ only in case: the smallest byte-wise wins, so that
    // the choice does not depend on the order the folder lists them in.
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // With "README" and "readme" both present, both fold to "readme" and "README" wins,
        // because 'R' sorts before 'r'.
        std::string& have = f.names[foldcase(name)];
        if (have.empty() || name < have) have = name;
    }
    closedir(d);
    return f;
}

std::string gamedir::lookup(const std::string& rel, const std::string& name)
{
    folder& f = index(rel);
    auto found = f.names.find(foldcase(name));
    return found == f.names.end() ? std::string() : found->second;
}

static bool isfolder(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool gamedir::find(const std::vector<std::string>& parts, std::string& rel)
{
    // Before each lookup, the folder reached so far must lie inside. Every part but the last must
    // be a folder on disk, and only a regular file at the end counts.
    rel.clear();
    for (size_t i = 0; i < parts.size(); i++) {
        if (!index(rel).inside) return false;
        std::string name = lookup(rel, parts[i]);
        if (name.empty()) return false;
        rel = join(rel, name);
        if (i + 1 < parts.size() && !isfolder(full(rel))) return false;
    }
    struct stat st;
    return !parts.empty() && stat(full(rel).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool gamedir::matches(const std::string& rel, uint32_t size, uint32_t crc)
{
    // A path summed before is answered from sums alone, without opening the file or comparing its
    // size again.
    auto known = sums.find(rel);
    if (known != sums.end()) return known->second == crc;
    int fd = ::open(full(rel).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size) {
        close(fd);
        return false;
    }
    std::vector<unsigned char> buf(readsize);
    uLong sum = crc32(0L, Z_NULL, 0);
    uint64_t total = 0;
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) total = UINT64_MAX;   // an unreadable file matches nothing
            break;
        }
        sum = crc32(sum, buf.data(), static_cast<uInt>(n));
        total += static_cast<uint64_t>(n);
    }
    close(fd);
    // A short read, a read error or a file that grew since fstat leaves total unequal to size, and
    // then nothing is cached.
    if (total != size) return false;
    sums[rel] = static_cast<uint32_t>(sum);
    return static_cast<uint32_t>(sum) == crc;
}

bool gamedir::place(const std::vector<std::string>& parts, target& t)
{
    t = target();
    // Once one folder is missing, every deeper one is missing too, so no lookup is made and the
    // package's spelling is kept. For {"Data","New","f.txt"} with only "data" on disk, the result
    // is folder "data/New", missing 1, name "f.txt".
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        std::string name = t.missing ? std::string() : lookup(t.folder, parts[i]);
        if (name.empty()) {
            t.missing++;
            name = parts[i];
        }
        t.folder = join(t.folder, name);
        if (t.missing) continue;
        if (!isfolder(full(t.folder))) return fail(t.folder + " is not a folder");
        if (!index(t.folder).inside) return fail(t.folder + " leads out of the game folder");
    }
    if (parts.empty()) return fail("a file without a name");
    // An existing name keeps its spelling on disk, so the later rename lands on that file.
    t.name = t.missing ? std::string() : lookup(t.folder, parts.back());
    if (t.name.empty()) t.name = parts.back();
    else if (isfolder(full(join(t.folder, t.name)))) return fail(join(t.folder, t.name) + " is a folder");
    return true;
}

bool gamedir::makefolder(const std::string& rel)
{
    if (mkdir(full(rel).c_str(), 0755) != 0) return fail("cannot make the folder " + rel + ": " + strerror(errno));
    size_t slash = rel.rfind('/');
    added(slash == std::string::npos ? std::string() : rel.substr(0, slash),
          slash == std::string::npos ? rel : rel.substr(slash + 1));
    // The new folder gets an entry of its own, marked inside without reading the disk, and it
    // starts with no names.
    folder& f = folders[rel];
    f.inside = true;   // made here, under a folder that was checked
    return true;
}

void gamedir::added(const std::string& folder, const std::string& name)
{
    // Only folders already indexed are updated. A spelling already entered under the same folded
    // key is kept, and the cached sum for the path is dropped so that the next matches call reads
    // the file again.
    auto found = folders.find(folder);
    if (found == folders.end()) return;
    std::string& have = found->second.names[foldcase(name)];
    if (have.empty()) have = name;
    sums.erase(join(folder, name));
}
