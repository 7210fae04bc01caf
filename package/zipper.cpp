// A package during a build: the archive handle's lifetime, and the control
// block, which names the package and says which members a client installs
// or extracts, and where.
#include "package/zipper.h"
#include <minizip/unzip.h>
#include <cstdio>
#include <strings.h>
#include <sys/types.h>
#include "package/ziparchive.h"

// The control member is read whole into memory; a larger one is refused.
static const uint64_t controllimit = 1 << 20;
static const char* const controlname = "quill-sync.txt";

zipper::zipper(const char* path, int prio) : prio(prio), path(path)
{
    FILE* f = fopen(path, "rb");
    if (!f) return;
    if (fseeko(f, 0, SEEK_END) == 0) {
        off_t end = ftello(f);
        if (end > 0) archivesize = static_cast<uint64_t>(end);
    }
    fclose(f);
    // The block's field is 32 bits wide; a larger archive is refused when
    // its tree is built.
    filesize = archivesize > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(archivesize);
}

zipper::~zipper()
{
    if (archive) unzClose(archive);
}

static autoptr<zipper::autoline> makerule(int kind, const NSTR& pattern, const NSTR& target)
{
    autoptr<zipper::autoline> rule(new zipper::autoline);
    rule->kind = kind;
    rule->pattern = pattern;
    rule->target = target;
    return rule;
}

// Finds the control member among the archive's members and reads it.
// Gives false when the archive cannot be read; present tells whether there
// is a control member.
static bool readcontrol(void* archive, uint64_t archivesize, NSTR& text, bool& present)
{
    present = false;
    unzGoToFirstFile(archive);
    zipentry e;
    for (;;) {
        if (!readentry(archive, e)) return false;
        NSTR name = zipper::fixslash(e.name);
        if (name.lastchar() != '\\' && strcasecmp(name, controlname) == 0) break;
        if (unzGoToNextFile(archive) != UNZ_OK) return true;
    }
    present = true;
    if (!e.decodable || e.size > controllimit) return false;
    zipreader member(archive, e, archivesize);
    if (!member.open()) return false;
    int want = static_cast<int>(e.size);
    char* buf = text.lockbuf(want);
    int got = 0;
    while (got < want) {
        int n = member.read(buf + got, static_cast<unsigned>(want - got));
        if (n < 0) {
            text.releasebuf(0);
            return false;
        }
        if (n == 0) break;
        got += n;
    }
    text.releasebuf(got);
    return true;
}

// A rule's texts must fit autoline's bounds: a longer one is no real
// rule, and a deeper target would give a tree that no client reads.
static bool fitsrule(const NSTR& pattern, const NSTR& target)
{
    const int most = zipper::autoline::maxtext;
    return pattern.length() <= most && target.length() <= most && zipper::depth(target) <= a_fentry::maxdepth;
}

// Carries out one line of the block; false for a command with too few
// words, or a rule path that climbs out of its folder or is out of bounds.
static bool runcommand(zipper& z, narray<NSTR>& words)
{
    static const struct { const char* word; int kind; int need; } commands[] = {
        {"PACKAGE", -1, 2},
        {"INFOURL", -2, 2},
        {"INSTALL", zipper::autoline::install, 3},
        {"INSTALLPATH", zipper::autoline::installpath, 2},
        {"EXTRACT", zipper::autoline::extract, 3},
        {"EXTRACTPATH", zipper::autoline::extractpath, 2},
        {"IGNORE", zipper::autoline::ignore, 2},
    };
    if (words.count() == 0) return true;
    for (const auto& c : commands) {
        if (strcasecmp(words[0], c.word) != 0) continue;
        if (words.count() < c.need) return false;
        if (c.kind == -1) {
            z.name = words[1];
        } else if (c.kind == -2) {
            z.infourl = words[1];
        } else {
            NSTR pattern = zipper::fixslash(words[1]);
            NSTR target = c.need == 3 ? zipper::fixslash(words[2]) : NSTR();
            if (!zipper::safepath(pattern) || !zipper::safepath(target)) return false;
            if (!fitsrule(pattern, target)) return false;
            z.lines[z.lines.count()] = makerule(c.kind, pattern, target);
        }
        return true;
    }
    return true;
}

// Both markers are searched from the text's start. The block begins 16
// bytes after the start marker (the marker and its line end); an end
// marker before that leaves the block empty.
static int parseblock(zipper& z, const NSTR& text)
{
    int start = text.findi("QUILLSYNC_START", 0);
    if (start < 0) return 0;
    int end = text.findi("QUILLSYNC_END", 0);
    if (end < 0) return -1;
    NSTR block;
    if (end > start + 16) block = text.mid(start + 16, end - (start + 16));
    narray<NSTR> words;
    for (int at = 0; at < block.length();) {
        NSTR line = zipper::cutline(block, at);
        zipper::separate(line, words);
        if (!runcommand(z, words)) return -1;
    }
    return 1;
}

// 'pack.beta.zip' names the package 'pack.beta'; a leading dot is kept.
static NSTR namefrompath(const NSTR& path)
{
    narray<NSTR> parts;
    zipper::splitpath(path, parts);
    if (parts.count() == 0) return NSTR();
    NSTR last = parts[parts.count() - 1];
    int dot = last.rfind('.', -1);
    return dot > 0 ? last.left(dot) : last;
}

bool zipper::readqsblock()
{
    archive = openarchive(path);
    if (!archive) return false;
    // The control member is never part of a package's files; this rule
    // comes before the block's rules or the defaults.
    lines[lines.count()] = makerule(autoline::ignore, controlname, NSTR());
    NSTR text;
    bool present = false;
    if (!readcontrol(archive, archivesize, text, present)) return false;
    if (present) {
        int r = parseblock(*this, text);
        if (r < 0) return false;
        blockfound = r > 0;
    }
    if (name.length() == 0) name = namefrompath(path);
    if (!blockfound) {
        lines[lines.count()] = makerule(autoline::install, "*.pbo", "addons\\");
        lines[lines.count()] = makerule(autoline::extract, "*", "addons\\");
    }
    return true;
}
