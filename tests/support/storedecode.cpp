// The independent store and layout reader of the tests.
#include "storedecode.h"
#include <cstdio>
#include <vector>
#include <zlib.h>
#include "testkit.h"

namespace testkit {

static bool cstring(const std::string& b, size_t& at, std::string& out)
{
    // On a missing terminator at is left where it was and false is returned.
    size_t end = b.find('\0', at);
    if (end == std::string::npos) return false;
    out = b.substr(at, end - at);
    at = end + 1;
    return true;
}

// One package's file list. Folders are followed with a stack of path
// lengths, not by recursion, so a crafted block of any depth is listed
// without running out of stack.
static bool entries(const std::string& b, size_t& at, std::string& out)
{
    std::string path;
    std::vector<size_t> folders;   // length of path before each open folder
    for (;;) {
        std::string name;
        if (!cstring(b, at, name)) return false;
        // An empty name closes the innermost open folder, or ends the list when none is open; a
        // name ending in a backslash opens a folder.
        if (name.empty()) {
            if (folders.empty()) return true;
            path.resize(folders.back());
            folders.pop_back();
            continue;
        }
        if (name.back() == '\\') {
            folders.push_back(path.size());
            path += name;
            continue;
        }
        if (at + 8 > b.size()) return false;
        char line[64];
        // For mymod this gives the line "  addons\mymod.pbo 1000 0a0b0c0d": path and name joined,
        // size in decimal, CRC as eight hex digits.
        snprintf(line, sizeof line, " %u %08x\n", getle32(b, at), getle32(b, at + 4));
        out += "  " + path + name + line;
        at += 8;
    }
}

static bool walk(const std::string& b, std::string& out)
{
    // The block must start with the value 1, then ten header texts and a package count.
    if (b.size() < 4 || getle32(b, 0) != 1) return false;
    size_t at = 4;
    for (int i = 0; i < 10; i++) {
        std::string t;
        if (!cstring(b, at, t)) return false;
        out += "header " + t + "\n";
    }
    if (at + 4 > b.size()) return false;
    unsigned n = getle32(b, at);
    at += 4;
    for (unsigned i = 0; i < n; i++) {
        std::string url, name, info, r1, r2;
        if (!cstring(b, at, url) || at + 4 > b.size()) return false;
        unsigned size = getle32(b, at);
        at += 4;
        if (!cstring(b, at, name) || !cstring(b, at, info) || !cstring(b, at, r1) || !cstring(b, at, r2))
            return false;
        if (at + 4 > b.size()) return false;
        unsigned prio = getle32(b, at);
        at += 4;
        out += "package " + url + " " + std::to_string(size) + " " + name + " [" + info + "] " +
               std::to_string(prio) + "\n";
        if (!entries(b, at, out)) return false;
    }
    // Bytes left after the last package make the walk fail.
    return at == b.size();
}

decoded decodestore(const std::string& file)
{
    decoded d;
    // Each refusal sets why and returns d through the comma operator, and ok is not set here.
    if (file.size() < 12) return d.why = "short store", d;
    d.id = getle32(file, 0) | static_cast<uint64_t>(getle32(file, 4)) << 32;
    unsigned count = d.count = getle32(file, 8);
    size_t at = 12;
    std::string joined;
    for (unsigned i = 0; i < count; i++) {
        if (at + 4 > file.size()) return d.why = "store ends early", d;
        unsigned size = getle32(file, at);
        std::string c = file.substr(at + 4, size);
        at += 4 + size;
        // A chunk is its 2-byte index, a payload of 1 to 256 bytes and a 4-byte CRC, so 7 to 262
        // bytes; a short or cut-off chunk fails here.
        if (c.size() != size || size < 7 || size > 262) return d.why = "bad chunk size", d;
        if (testkit::getle16(c, 0) != i) return d.why = "bad chunk index", d;
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(c.data()), size - 4);
        if (crc != getle32(c, size - 4)) return d.why = "bad chunk crc", d;
        // Only the last chunk may carry less than 256 bytes of payload, matching how cut splits a
        // block.
        if (i + 1 < count && size != 262) return d.why = "short inner chunk", d;
        joined += c.substr(2, size - 6);
    }
    if (at != file.size()) return d.why = "trailing bytes", d;
    // A store of zero chunks ends here, since the joined payloads lack even the length field.
    if (joined.size() < 4) return d.why = "no length field", d;
    uLongf len = getle32(joined, 0);
    d.block.resize(len);
    // The length field sizes the output, and inflating must fill it exactly, neither fewer bytes
    // nor an error.
    if (uncompress(reinterpret_cast<Bytef*>(&d.block[0]), &len,
                   reinterpret_cast<const Bytef*>(joined.data() + 4), joined.size() - 4) != Z_OK ||
        len != d.block.size())
        return d.why = "inflate failed", d;
    if (!walk(d.block, d.listing)) return d.why = "layout walk failed", d;
    d.ok = true;
    return d;
}

}
