// An independent reader of the store file and the block layout, for tests
// that check what the server stored without the server's own code: join the
// chunk payloads (checking sizes, indexes and CRC-32s), check the length
// field, inflate, and walk the layout into a one-line-per-item listing.
#pragma once
#include <cstdint>
#include <string>

namespace testkit {

struct decoded {
    bool ok = false;
    std::string why;      // what was wrong when not ok
    uint64_t id = 0;
    unsigned count = 0;   // chunks
    std::string block;    // the uncompressed block
    // "header TEXT" ten times, then per package "package URL SIZE NAME [INFO] PRIO"
    // and "  PATH SIZE CRC" per listed file
    std::string listing;
};

decoded decodestore(const std::string& file);

}
