// Text and path helpers shared by the settings and control-block readers:
// lines, words, path components, slash fixing, folder depth and the
// climb-out check.
#include <cstring>
#include "package/zipper.h"

NSTR zipper::cutline(const NSTR& text, int& at)
{
    if (at >= text.length()) {
        at = text.length();
        return NSTR();
    }
    // Bytes after a NUL are not text: a line never reaches past it, and
    // the text ends there.
    const char* start = static_cast<const char*>(text) + at;
    int len = static_cast<int>(strcspn(start, "\n"));
    if (start[len] != '\n') {
        NSTR line = text.mid(at, len);
        at = text.length();
        return line;
    }
    NSTR line = text.mid(at, len + 1);
    at += len + 1;
    return line;
}

static bool isseparator(unsigned char c)
{
    return (c >= 8 && c <= 13) || c == ' ';
}

static void endword(const char* start, int len, narray<NSTR>& words)
{
    if (len <= 0) return;
    NSTR w;
    char* buf = w.lockbuf(len);
    memcpy(buf, start, len);
    w.releasebuf(len);
    words[words.count()] = w;
}

// Blanks and bytes 8..13 separate words; a double quote opens or closes a
// quoted word in which separators belong to the word. There is no escape,
// and empty words are never produced.
void zipper::separate(const NSTR& line, narray<NSTR>& words, int most)
{
    words.count(0);
    const char* p = line;
    const char* start = p;
    bool quoted = false;
    for (; *p && words.count() < most; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"') {
            endword(start, static_cast<int>(p - start), words);
            quoted = !quoted;
            start = p + 1;
        } else if (!quoted && isseparator(c)) {
            endword(start, static_cast<int>(p - start), words);
            start = p + 1;
        }
    }
    if (words.count() < most) endword(start, static_cast<int>(p - start), words);
}

void zipper::splitpath(const NSTR& path, narray<NSTR>& parts)
{
    parts.count(0);
    const char* p = path;
    const char* start = p;
    for (;; p++) {
        if (*p == '/' || *p == '\\' || !*p) {
            endword(start, static_cast<int>(p - start), parts);
            start = p + 1;
        }
        if (!*p) break;
    }
}

NSTR zipper::fixslash(NSTR path)
{
    if (path.find('/', 0) < 0) return path;
    char* p = path.lockbuf(-1);
    for (; *p; p++)
        if (*p == '/') *p = '\\';
    path.releasebuf(-1);
    return path;
}

NSTR zipper::getnamefrompath(const NSTR& path)
{
    const char* s = path;
    const char* last = strrchr(s, '\\');
    return NSTR(last ? last + 1 : s);
}

int zipper::depth(const NSTR& path)
{
    int names = 0;
    bool inname = false;
    for (const char* p = path; *p; p++) {
        bool slash = *p == '/' || *p == '\\';
        if (!slash && !inname) names++;
        inname = !slash;
    }
    return inname ? names - 1 : names;
}

// Refuses a path when any backslash-separated component begins with "..".
bool zipper::safepath(NSTR path)
{
    NSTR t = NSTR("\\") + path;
    return t.find("\\..", 0) < 0;
}
