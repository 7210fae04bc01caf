// A package's record in the info block, written from its zipper. Kept apart
// from the layout writers so that code using those alone does not pull in
// the package reader.
#include "infoblock/layout.h"
#include "package/zipper.h"

int zipper::buildbin(nstream& out)
{
    return writepackage(out, url, filesize, name, infourl, reserved1, reserved2, prio, root.get());
}
