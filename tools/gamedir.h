// A game folder seen the way packages name their files: without regard to
// case. Each folder's names are read once into an index by folded name, so
// a lookup is a hash probe, not a scan of the folder per file; and each
// folder is checked, links resolved, to lie inside the game folder.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>
#include "base/nstr.h"

class gamedir {
public:
    // Where a file goes: its folder relative to the root ('/'-joined, empty
    // for the root itself) and its name, both as they are on disk where
    // they exist, else as the package writes them.
    struct target {
        std::string folder;
        std::string name;
        int missing = 0;   // folders at the end of `folder` that do not exist yet
    };

    std::string root;   // as given, without trailing slashes
    NSTR error;         // why the last call failed

    // False when path is no folder.
    bool open(const char* path);
    // The path of an existing regular file named by parts (each compared
    // without regard to case), relative to the root; false when there is
    // none inside the game folder.
    bool find(const std::vector<std::string>& parts, std::string& rel);
    // Size and CRC-32 of a file that find gave; the bytes are read at most
    // once per run, and only when the size is as wanted.
    bool matches(const std::string& rel, uint32_t size, uint32_t crc);
    // Where a file named by parts goes. False, with error, when an existing
    // folder on the way is no folder or lies outside the game folder, or
    // the file's own name is taken by a folder.
    bool place(const std::vector<std::string>& parts, target& t);
    // Makes the folder rel (its parent exists) and enters it in the index.
    bool makefolder(const std::string& rel);
    // Enters a name written into an indexed folder.
    void added(const std::string& folder, const std::string& name);
    std::string full(const std::string& rel) const { return rel.empty() ? root : root + "/" + rel; }

private:
    struct folder {
        bool inside = false;                                 // links resolved, within the root
        std::unordered_map<std::string, std::string> names;  // folded name -> name on disk
    };
    std::string real;   // the root with every link resolved
    std::unordered_map<std::string, folder> folders;    // by path relative to the root
    std::unordered_map<std::string, uint32_t> sums;     // CRC-32 of files read, by path

    folder& index(const std::string& rel);
    // The name on disk of `name` in folder rel, or "".
    std::string lookup(const std::string& rel, const std::string& name);
    bool fail(const std::string& why);
};

// Folds A..Z to a..z, as the block's names are folded.
std::string foldcase(const std::string& s);
// A file's folders and name that the client may write: no "." or ".."
// part (nor one that starts with ".."), each name at most 255 bytes and
// the whole at most 4096, as the systems it runs on take them, and not
// under the client's own folder ".quillsync".
bool safeparts(const std::vector<std::string>& parts);
