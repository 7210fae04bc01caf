// Fuzz target: a package archive, indexed as the builder does it (control
// block, file tree, package record) from a file in a private temp folder.
// The record must read back with the reader that checks cache files and
// shows blocks, or the server would write what it and its clients refuse.
#include <string>
#include "base/nstream.h"
#include "fuzzing.h"
#include "infoblock/layout.h"
#include "infoblock/layoutread.h"
#include "package/zipper.h"
#include "testkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    scratch dir;
    std::string path = dir.file("package.zip");
    mustbe(testkit::writefile(path, std::string(reinterpret_cast<const char*>(data), size)),
           "the input is written to its file");
    zipper z(path.c_str(), 10);
    if (!z.readqsblock() || !z.buildentrytree()) return 0;
    nmemfile record(4096);
    int files = buildbin(record, z);
    layoutpackage back;
    layoutreader r(record.getbuf(), record.getsize());
    mustbe(r.onepackage(back), "the package record reads back");
    mustbe(back.filecount == files, "the record lists every file written");
    return 0;
}
