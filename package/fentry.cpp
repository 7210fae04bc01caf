// Ordering of file tree nodes: directories before files, then names
// compared without regard to case, so a folder lists the same whatever the
// order of the archive.
#include "package/fentry.h"
#include <strings.h>

bool a_fentry::operator<(const a_fentry& o) const
{
    if (isdir() != o.isdir()) return isdir();
    return strcasecmp(name, o.name) < 0;
}
