// Reading "quillsync.ini": one key and its values per line, split into words
// by the same splitter the control-block reader uses.
#include "server/settings.h"
#include <climits>
#include <cstdlib>
#include <strings.h>
#include "base/narray.h"
#include "base/filenames.h"
#include "base/shims.h"
#include "package/zipper.h"
#include "server/globals.h"
#include "server/srv.h"

bool readline(FILE* file, NSTR& line)
{
    line = NSTR();
    // The room doubles, so a long line costs a few reallocations, not one
    // every few bytes.
    int len = 0, room = 0;
    char* buf = nullptr;
    int c;
    while ((c = getc(file)) != '\n' && c != EOF && c != 0) {
        if (len == room) {
            room = room ? 2 * room : 256;
            buf = line.lockbuf(room);
        }
        buf[len++] = static_cast<char>(c);
    }
    if (buf) line.releasebuf(len);
    return c == '\n' || len > 0;
}

// A value word the line does not have reads as empty.
static NSTR word(const narray<NSTR>& words, int i)
{
    return i < words.count() ? words.data[i] : NSTR();
}

static bool same(const NSTR& a, const char* b)
{
    return strcasecmp(a, b) == 0;
}

const char* const settingkeys[keycount] = {"password", "port", "servername", "serverinfo", "serveradmin", "teamspeak",
                                           "comserver", "package", "announce", "senddelay", "stats", "deactivate"};
const int settingvalues[keycount] = {1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 3};

int settingkey(const char* word)
{
    for (int k = 0; k < keycount; k++)
        if (strcasecmp(word, settingkeys[k]) == 0) return k;
    return -1;
}

static void applyline(const narray<NSTR>& words)
{
    switch (settingkey(words.data[0])) {
    case keypassword: srv.password = word(words, 1); break;
    case keyport: port = word(words, 1); break;
    case keyservername: sname = word(words, 1); break;
    case keyserverinfo: surl = word(words, 1); break;
    case keyserveradmin: admin = word(words, 1); break;
    case keyteamspeak:
    case keycomserver: teamspeak = word(words, 1); break;
    case keypackage: {
        int n = package.count();
        packageprio[n] = same(word(words, 2), "optional") ? 3 : 10;
        package[n] = word(words, 1);
        break;
    }
    case keyannounce:
        // "off" never switches announcing off once a line switched it on.
        if (!same(word(words, 1), "off")) srv.announce = true;
        break;
    case keysenddelay: {
        int32_t ms = textnumber(word(words, 1));
        if (ms > ignoreddelay) srv.senddelay = ms;
        break;
    }
    case keystats: {
        // No number, or one below 1, leaves the summary off.
        int32_t m = textnumber(word(words, 1));
        statsminutes = m > 0 ? m : 0;
        break;
    }
    case keydeactivate:
        for (int i = 1; i <= 3; i++) {
            deactivate += word(words, i);
            deactivate += ":";
        }
        break;
    default: break;
    }
}

// A key and at most three values (deactivate's triple): no key uses more,
// so a line is split no further and its other words never become strings.
static const int linewords = 4;

void applysettings(FILE* file)
{
    NSTR line;
    narray<NSTR> words;
    while (readline(file, line)) {
        zipper::separate(line, words, linewords);
        if (words.count() == 0) continue;
        const char* first = words.data[0];
        if (first[0] == '/' && first[1] == '/') continue;
        applyline(words);
    }
}

bool readsettings()
{
    FILE* f = fopen(settingsname, "r");
    if (!f) return false;
    applysettings(f);
    fclose(f);
    return true;
}
