// Fuzz target: the settings file. The input is the whole of "quillsync.ini",
// read through the same FILE interface start-up uses; the globals it fills
// start from their defaults for every input.
#include <cstdio>
#include "fuzzing.h"
#include "server/globals.h"
#include "server/settings.h"
#include "server/srv.h"

namespace {

void defaults()
{
    package.count(0);
    packageprio.count(0);
    port = "2302";
    sname = surl = admin = teamspeak = deactivate = NSTR();
    srv.password = NSTR();
    srv.announce = false;
    srv.senddelay = 200;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    defaults();
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    mustbe(f != nullptr, "the input opens as a file");
    applysettings(f);
    fclose(f);
    mustbe(package.count() == packageprio.count(), "every package has its priority");
    for (int i = 0; i < packageprio.count(); i++)
        mustbe(packageprio[i] == 3 || packageprio[i] == 10, "a package is optional (3) or required (10)");
    mustbe(srv.senddelay == 200 || srv.senddelay > 10, "the send delay is its default or above 10 ms");
    return 0;
}
