// The client's shared command-line value readers.
#include "tools/cmdargs.h"
#include <cstdlib>

bool number(const char* s, long lo, long hi, int& v)
{
    // A sign or leading blank is refused before strtol, which would accept it.
    if (!s || !*s || *s == '-' || *s == '+' || *s == ' ') return false;
    char* end;
    long n = strtol(s, &end, 10);
    // *end catches trailing text, so "80x" fails.
    if (*end || n < lo || n > hi) return false;
    v = static_cast<int>(n);
    return true;
}

bool hostport(const char* target, NSTR& host, int& port, NSTR& why)
{
    NSTR t = target;
    host = t;
    port = defaultserviceport;
    // The last colon splits, so "a:b:80" gives host "a:b" and port 80.
    int colon = t.rfind(':', -1);
    if (colon >= 0) {
        host = t.left(colon);
        if (!number(t.mid(colon + 1, t.length() - colon - 1), 1, 65535, port))
            return (why = NSTR("bad port in ") + t), false;
    }
    if (host.length() == 0) return (why = NSTR("no host in ") + t), false;
    return true;
}
