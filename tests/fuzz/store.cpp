// Fuzz target: the store file, as start-up and the client read it. A store
// the reader takes must be exactly what the writer makes of what was read,
// so every accepted input is written back (in a private temp folder) and
// compared byte for byte.
#include <cstring>
#include <string>
#include "fuzzing.h"
#include "infoblock/store.h"
#include "testkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint64_t id = 0;
    chunklist chunks;
    NSTR why;
    bool ok = parsestore(data, static_cast<uint32_t>(size), id, chunks, why);
    mustbe(ok == (why.length() == 0), "a refused store says why, a taken one does not");
    if (!ok) {
        mustbe(chunks.count() == 0, "a refused store leaves the list empty");
        return 0;
    }
    scratch dir;
    std::string path = dir.file("addoninfoblock.udp");
    mustbe(writestore(path.c_str(), id, chunks), "a store that was read can be written");
    std::string back = testkit::readfile(path);
    mustbe(back.size() == size && memcmp(back.data(), data, size) == 0, "a store reads and writes back the same");
    return 0;
}
