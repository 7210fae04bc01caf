// A package's record in the info block, written from its zipper. Kept apart
// from the layout writers so that code using those alone does not pull in
// the package reader.
#include "infoblock/layout.h"
#include "package/zipper.h"

int buildbin(nstream& out, zipper& z)
{
    return writepackage(out, z.url, z.filesize, z.name, z.infourl, z.reserved1, z.reserved2, z.prio, z.root.get());
}
