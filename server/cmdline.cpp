// Reading the server's arguments. Options are taken anywhere after the
// program's name, except "-renew", which only counts as the first argument,
// without regard to case, so that old start scripts keep working.
#include "server/cmdline.h"
#include <cstring>
#include "server/startup.h"

const char usagetext[] =
    "Usage: quillsync-server [-renew] [--yes | --no]\n"
    "       quillsync-server --check | --help | --version\n"
    "Serves the addon info block of the current folder (settings in quillsync.ini).\n"
    "  -renew        delete the stored block and build it anew (first argument only)\n"
    "  --yes         answer every download question of a build with yesAll\n"
    "  --no          answer every download question of a build with nOall (reuse cache files)\n"
    "  --check, -t   check the settings and the stored block, change nothing; exit 0 good, 1 problems\n"
    "  --help        print this text and exit\n"
    "  --version     print the version and exit\n";

static bool refuse(cmdline& c, const char* why)
{
    c.error = why;
    return false;
}

// One argument; false with the error when it is refused.
static bool readoption(const char* a, cmdline& c)
{
    if (strcmp(a, "--yes") == 0) c.answers = c.answers == answerno ? -1 : answeryes;
    else if (strcmp(a, "--no") == 0) c.answers = c.answers == answeryes ? -1 : answerno;
    else if (strcmp(a, "--check") == 0 || strcmp(a, "-t") == 0) c.check = true;
    else if (strcmp(a, "--help") == 0) c.help = true;
    else if (strcmp(a, "--version") == 0) c.version = true;
    else if (a[0] == '-') {
        c.error = NSTR("Error: Unknown option ") + a + "; try --help";
        return false;
    }
    return true;
}

bool readcmdline(int argc, char** argv, cmdline& c)
{
    c = cmdline();
    c.renew = renewasked(argc, argv);
    for (int i = c.renew ? 2 : 1; i < argc; i++)
        if (!readoption(argv[i], c)) return false;
    if (c.answers < 0) return refuse(c, "Error: --yes and --no cannot be given together");
    if (c.check && c.renew) return refuse(c, "Error: --check changes nothing, so it cannot be given with -renew");
    return true;
}
