// The start-up sequence and the main loop. The port is checked only once
// the block is ready, so a bad port shows after a possibly long build.
#include "server/startup.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>
#include "base/filenames.h"
#include "base/shims.h"
#include "base/version.h"
#include "infoblock/store.h"
#include "server/block.h"
#include "server/check.h"
#include "server/cmdline.h"
#include "server/drift.h"
#include "server/globals.h"
#include "server/settings.h"
#include "server/signals.h"
#include "server/srv.h"

// The banner's first line, and all that --version prints.
static const char versionline[] = "Quill-Sync Server version " QS_VERSION;

bool renewasked(int argc, char** argv)
{
    return argc > 1 && strcasecmp(argv[1], "-renew") == 0;
}

int gameportof(const char* text, int* number)
{
    int n = textnumber(text);
    if (number) *number = n;
    return n >= 1 && n <= maxgameport ? n : -1;
}

static bool bindport(int fd, int p)
{
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(p));
    return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool openservice(int gameport)
{
    srv.gameport = static_cast<uint16_t>(gameport);
    srv.fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (srv.fd < 0) {
        printf("Error: Creating socket\n");
        return false;
    }
    int p = gameport + 20;
    if (!bindport(srv.fd, p)) {
        printf("Warning: Could not bind to port %d. Trying alternative port at %d.\n", p, gameport + 40);
        p = gameport + 40;
        if (!bindport(srv.fd, p)) {
            printf("Error: Failed to bind to alternative port %d\n", p);
            return false;
        }
    }
    srv.boundport = static_cast<uint16_t>(p);
    printf("UDP port %d opened\n", p);
    return true;
}

int lockfolder()
{
    // Never closed: the lock must last as long as the process.
    int fd = open(lockname, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return folderunlockable;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return folderlocked;
    int why = errno;
    close(fd);
    errno = why;
    return why == EWOULDBLOCK ? folderbusy : folderunlockable;
}

// A stored block is served as it is, whatever the settings say now; one
// line tells the operator when they no longer match.
static void warnofdrift()
{
    narray<driftitem> items;
    if (!settingsdrift(srv.chunks, items) || items.count() == 0) return;
    printf("Warning: %s differs from the stored addon info block (%s); start with -renew to rebuild\n", settingsname,
           static_cast<const char*>(driftsummary(items)));
}

static bool obtainblock(int answers)
{
    printf("Loading addon info block\n");
    if (loadchunk()) {
        printf("Addon info block with id %s loaded\n", static_cast<const char*>(blocklabel(srv.blockid)));
        warnofdrift();
        return true;
    }
    printf("Addon info block not found, building new from packages\n");
    return buildchunk(answers);
}

// Help, version, the check and a refused command line end here, before the
// banner, the lock or any file: the exit status, or -1 to start the server.
static int cmdlineonly(const cmdline& c)
{
    if (c.error.length() > 0) {
        fprintf(stderr, "%s\n", static_cast<const char*>(c.error));
        return 2;
    }
    if (c.help) {
        fputs(usagetext, stdout);
        return 0;
    }
    if (c.version) {
        puts(versionline);
        return 0;
    }
    if (c.check) return checkfolder() == 0 ? 0 : 1;
    return -1;
}

int startup(int argc, char** argv)
{
    cmdline c;
    readcmdline(argc, argv, c);   // a refusal is kept in c.error
    int done = cmdlineonly(c);
    if (done >= 0) return done;
    catchsignals();
    puts(versionline);
    printf("by the quill-keepers of the sync guild\n");
    // Before any file is read or written: two servers in one folder would
    // race on the store and the cache files.
    int lock = lockfolder();
    if (lock == folderbusy) {
        printf("Error: Another server is running in this folder\n");
        return 1;
    }
    if (lock == folderunlockable)
        printf("Warning: Could not create %s (%s); a second server here would not be stopped\n", lockname,
               strerror(errno));
    readsettings();
    if (c.renew) {
        printf("Deleting addon info block\n");
        remove(storename);
    }
    if (!obtainblock(c.answers)) return 1;
    int number;
    int gp = gameportof(port, &number);
    if (gp < 0) {
        printf("Error: Port number %d is invalid\n", number);
        return 1;
    }
    if (!openservice(gp)) return 1;
    printf("Server started\n");
    mainloop();
    return 0;
}

void mainloop()
{
    srv.statsevery = minutesms(statsminutes);
    for (;;) {
        // A failed wait counts as a quiet interval: receiving now could
        // block. SIGUSR1 ends the wait that way, and its line goes out first.
        int r = waitinput(srv.fd, srv.waitms());
        if (statsasked()) srv.saystats();
        srv.onwait(r > 0);
    }
}
