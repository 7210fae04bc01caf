// Whole writes to a file descriptor.
#include "base/fdio.h"
#include <cerrno>
#include <sys/types.h>
#include <unistd.h>

bool writeat(int fd, const void* data, size_t n, uint64_t at)
{
    const char* d = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = pwrite(fd, d, n, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        if (w == 0) {
            errno = EIO;   // no progress and no reason: give one
            return false;
        }
        d += w;
        n -= static_cast<size_t>(w);
        at += static_cast<uint64_t>(w);
    }
    return true;
}
