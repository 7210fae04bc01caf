// Whole-or-nothing file writing through a temporary file and a rename.
#include "infoblock/atomicfile.h"
#include <fcntl.h>
#include <unistd.h>

bool atomicfile::open(const char* p)
{
    // Closing any earlier stream first removes its temporary under the old name before path and
    // temp change.
    abandon();
    path = p;
    temp = path + ".tmp";
    // Clears a temporary left by a crash, since O_EXCL would otherwise refuse to create it.
    remove(temp);
    // O_EXCL: never write through a link someone left under the temporary name.
    int fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return false;
    f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        remove(temp);
        return false;
    }
    failed = false;
    return true;
}

bool atomicfile::write(const void* data, size_t n)
{
    if (!f || failed) return false;
    // A short write sets failed, and it stays set: later writes give false and commit will not
    // rename.
    if (n && fwrite(data, 1, n, f) != n) failed = true;
    return !failed;
}

bool atomicfile::commit()
{
    if (!f) return false;
    bool ok = !failed && fflush(f) == 0 && fsync(fileno(f)) == 0;
    // fclose runs even after a failed step, so the stream is released; f becomes null so the
    // destructor's abandon does nothing.
    ok = fclose(f) == 0 && ok;
    f = nullptr;
    ok = ok && rename(temp, path) == 0;
    // Any failure removes the temporary and leaves the old file untouched.
    if (!ok) remove(temp);
    return ok;
}

void atomicfile::abandon()
{
    if (!f) return;
    fclose(f);
    f = nullptr;
    remove(temp);
}

bool writeatomic(const char* path, const void* head, size_t headlen, const void* body, size_t bodylen)
{
    atomicfile out;
    return out.open(path) && out.write(head, headlen) && out.write(body, bodylen) && out.commit();
}
