// The configuration check. The settings file is read twice: once line by
// line for what each line says, and once by the server's own reader, so
// that the stored block is compared with exactly what a start would use.
#include "server/check.h"
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include "base/filenames.h"
#include "base/shims.h"
#include "download/download.h"
#include "infoblock/builder.h"
#include "infoblock/store.h"
#include "package/zipper.h"
#include "server/drift.h"
#include "server/settings.h"
#include "server/startup.h"

namespace {

int problems = 0;

// One problem, one line; a problem of a settings line is led by the
// line's number (line 0: of no line).
void say(int line, const char* fmt, ...)
{
    if (line > 0) printf("%s:%d: ", settingsname, line);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
    problems++;
}

int lower(char c) { return tolower(static_cast<unsigned char>(c)); }

// Edit distance counting a swap of two neighbours as one edit, without
// regard to case; keys are short, so the whole table fits on the stack.
int distance(const char* a, const char* b)
{
    const int most = 32;
    int n = static_cast<int>(strlen(a)), m = static_cast<int>(strlen(b));
    if (n >= most || m >= most) return most;
    int d[most + 1][most + 1];
    for (int i = 0; i <= n; i++) d[i][0] = i;
    for (int j = 0; j <= m; j++) d[0][j] = j;
    for (int i = 1; i <= n; i++)
        for (int j = 1; j <= m; j++) {
            bool same = lower(a[i - 1]) == lower(b[j - 1]);
            int v = std::min(std::min(d[i - 1][j] + 1, d[i][j - 1] + 1), d[i - 1][j - 1] + (same ? 0 : 1));
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
                v = std::min(v, d[i - 2][j - 2] + 1);
            d[i][j] = v;
        }
    return d[n][m];
}

// Whether a text is a whole number as written: blanks, a sign, digits and
// nothing after them. Anything else is read as far as it is a number.
bool plainnumber(const char* t)
{
    while (isspace(static_cast<unsigned char>(*t))) t++;
    if (*t == '+' || *t == '-') t++;
    if (!isdigit(static_cast<unsigned char>(*t))) return false;
    while (isdigit(static_cast<unsigned char>(*t))) t++;
    return *t == 0;
}

// What the line check knows from the lines before.
struct linestate {
    int line = 0;
    bool announcing = false;
    narray<NSTR> urls;   // the package URLs so far, and their lines
    narray<int> lines;
};

const char* value(const narray<NSTR>& w, int i) { return i < w.count() ? static_cast<const char*>(w.data[i]) : ""; }

void checkport(const linestate& s, const char* v)
{
    int number;
    bool usable = gameportof(v, &number) > 0;
    char range[48];
    snprintf(range, sizeof range, "not a port from 1 to %d", maxgameport);
    if (!plainnumber(v))
        say(s.line, "port \"%s\" is read as %d%s%s", v, number, usable ? "" : ", which is ", usable ? "" : range);
    else if (!usable)
        say(s.line, "port %d is %s", number, range);
}

void checkpackage(linestate& s, const narray<NSTR>& w)
{
    const char* url = value(w, 1);
    const char* kind = value(w, 2);
    if (*kind && strcasecmp(kind, "optional") != 0 && strcasecmp(kind, "required") != 0)
        say(s.line, "package %s: \"%s\" is read as required; write optional or required", url, kind);
    if (!*url) {
        say(s.line, "package without a URL");
        return;
    }
    NSTR archive = filenamefromurl(url);
    if (!safearchivename(archive)) {
        say(s.line, "package \"%s\": the archive name \"%s\" is not one the server may write", url,
            static_cast<const char*>(archive));
        return;
    }
    int n = s.urls.count();
    s.urls[n] = url;
    s.lines[n] = s.line;
    int other = sharesarchive(s.urls, n);
    if (other >= 0)
        say(s.line, "package %s shares the archive name %s with line %d; they would share one cache file", url,
            static_cast<const char*>(archive), s.lines.data[other]);
}

void checkannounce(linestate& s, const char* v)
{
    static const char* const offwords[] = {"no", "false", "0", "disabled", "disable", "none"};
    bool off = strcasecmp(v, "off") == 0;
    if (off && s.announcing)
        say(s.line, "announce off comes after a line that switched announcing on, so it stays on");
    for (const char* o : offwords)
        if (strcasecmp(v, o) == 0)
            say(s.line, "announce \"%s\" switches announcing on; only off leaves it off", v);
    if (!off) s.announcing = true;
}

void checksenddelay(const linestate& s, const char* v)
{
    int ms = textnumber(v);
    char ignored[48] = "";
    if (ms <= ignoreddelay) snprintf(ignored, sizeof ignored, "%d or less, so the line is ignored", ignoreddelay);
    if (!plainnumber(v)) say(s.line, "senddelay \"%s\" is read as %d%s%s", v, ms, *ignored ? ", " : "", ignored);
    else if (*ignored) say(s.line, "senddelay %d is %s", ms, ignored);
}

void checkstats(const linestate& s, const char* v)
{
    int m = textnumber(v);
    if (!plainnumber(v))
        say(s.line, "stats \"%s\" is not a whole number of minutes; it is read as %d%s", v, m > 0 ? m : 0,
            m > 0 ? "" : " (off)");
    else if (m < 0)
        say(s.line, "stats %d is below 0; the summary stays off", m);
}

// The words a line has beyond those its key uses are ignored; a value with
// blanks that was not quoted is the usual cause. A trailing "//" comment
// is ignored on purpose.
void checkextra(const linestate& s, const narray<NSTR>& w, int k)
{
    int used = 1 + settingvalues[k];
    if (w.count() <= used || strncmp(w.data[used], "//", 2) == 0) return;
    // The check's output may land in a journal: no word of a password.
    if (k == keypassword) {
        say(s.line, "password uses 1 value; the words after it are ignored (quote a password with blanks)");
        return;
    }
    say(s.line, "%s uses %d value%s; \"%s\" and what follows are ignored (quote a value with blanks)",
        settingkeys[k], settingvalues[k], settingvalues[k] == 1 ? "" : "s", static_cast<const char*>(w.data[used]));
}

void checkline(linestate& s, const narray<NSTR>& w)
{
    int k = settingkey(w.data[0]);
    if (k < 0) {
        int near = nearestkey(w.data[0]);
        say(s.line, "unknown key \"%s\" is ignored%s%s%s", static_cast<const char*>(w.data[0]),
             near < 0 ? "" : "; did you mean \"", near < 0 ? "" : settingkeys[near], near < 0 ? "" : "\"?");
        return;
    }
    checkextra(s, w, k);
    const char* v = value(w, 1);
    switch (k) {
    case keyport: checkport(s, v); break;
    case keypackage: checkpackage(s, w); break;
    case keyannounce: checkannounce(s, v); break;
    case keysenddelay: checksenddelay(s, v); break;
    case keystats: checkstats(s, v); break;
    case keydeactivate:
        if (w.count() < 1 + settingvalues[k])
            say(s.line, "deactivate takes three words; the missing ones are read as empty");
        break;
    default: break;
    }
}

// Reads the settings line by line, then once more with the server's own
// reader into the globals.
void checksettings()
{
    FILE* f = fopen(settingsname, "r");
    if (!f) {
        say(0, "%s: %s; every setting keeps its default", settingsname,
            errno == ENOENT ? "not found" : strerror(errno));
        return;
    }
    linestate s;
    NSTR line;
    narray<NSTR> words;
    // One word more than any key uses shows whether a line has extra words.
    const int most = 5;
    while (readline(f, line)) {
        s.line++;
        zipper::separate(line, words, most);
        if (words.count() == 0 || strncmp(words.data[0], "//", 2) == 0) continue;
        checkline(s, words);
    }
    rewind(f);
    applysettings(f);
    fclose(f);
}

void checkstore()
{
    uint64_t id = 0;
    chunklist chunks;
    NSTR why;
    int r = readstore(storename, id, chunks, &why);
    // No stored block yet: the first start builds one.
    if (r == storemissing) return;
    if (r == storedamaged) {
        say(0, "%s is damaged (%s); a start would build a new block", storename, static_cast<const char*>(why));
        return;
    }
    narray<driftitem> items;
    if (!settingsdrift(chunks, items)) {
        say(0, "%s holds a block whose packages cannot be read", storename);
        return;
    }
    for (int i = 0; i < items.count(); i++) {
        // A rebuild that reuses the package's cache file keeps the old URL
        // and priority: only indexing it afresh takes the new ones.
        int k = items.data[i].kind;
        const char* how = k == urlchanged || k == priochanged ? "start with -renew and answer y for the package"
                                                              : "start with -renew to rebuild";
        say(0, "%s differs from the stored block: %s (%s)", settingsname,
            static_cast<const char*>(driftphrase(items.data[i])), how);
    }
}

// A probe file made and removed again: it also finds a read-only file
// system or a folder closed to the server's user, which the mode bits alone
// do not show to root.
void checkwritable()
{
    char probe[64];
    snprintf(probe, sizeof probe, ".quillsync-check-%d.tmp", static_cast<int>(getpid()));
    int fd = open(probe, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        unlink(probe);
        return;
    }
    const char* why = strerror(errno);
    char here[4096];
    say(0, "this folder (%s) cannot be written (%s): no block, cache file or lock can be kept",
        getcwd(here, sizeof here) ? here : ".", why);
}

}

int nearestkey(const char* word)
{
    int best = -1, bestd = 0;
    for (int k = 0; k < keycount; k++) {
        int d = distance(word, settingkeys[k]);
        if (best < 0 || d < bestd) best = k, bestd = d;
    }
    // Close means at most two edits, and fewer than half the key's letters:
    // "prot" is "port", "xyz" is nothing.
    int len = static_cast<int>(strlen(settingkeys[best]));
    return bestd <= 2 && 2 * bestd < len ? best : -1;
}

int checkfolder()
{
    problems = 0;
    checksettings();
    checkstore();
    checkwritable();
    if (problems == 0) printf("Check passed: no problems found\n");
    else printf("Check failed: %d problem%s\n", problems, problems == 1 ? "" : "s");
    return problems;
}
