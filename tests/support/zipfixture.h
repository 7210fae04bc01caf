// Test archives written with the archive library's zip half, one row per
// member, with ways to craft broken or unusual members on purpose.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

// Crafting options of a member row; they combine.
enum zipopt : unsigned {
    stored = 1,       // kept without compression
    badcrc = 2,       // recorded CRC-32 differs from the data's (data at full length)
    claimsize = 4,    // recorded uncompressed size is the row's size, whatever the data
                      // (with zip64 and stored, the compressed size too)
    rawmethod = 8,    // data written as it is, recorded with the row's method
    encrypt = 16,     // enciphered with the password "secret"
    encryptflag = 32, // marked as enciphered while the data is plain
    zip64 = 64,       // both sizes only in a zip64 extra field, their 32-bit fields full
    zip64size = 128,  // only the uncompressed size in a zip64 extra field
    halfdata = 256,   // only the first half of the data is there; the size and
                      // CRC-32 of all of it are recorded
};

struct ziprow {
    std::string name;   // stored name; a final '/' makes a folder entry
    std::string data;
    unsigned opts = 0;  // zipopt bits
    uint64_t size = 0;  // recorded size for claimsize
    int method = 0;     // recorded method for rawmethod
};

// Writes the archive; false when the library refuses something.
bool writezip(const std::string& path, const std::vector<ziprow>& rows,
              const char* comment = nullptr);

// Offsets of an archive's central directory records, in order, as its end
// record places them; empty when there is no end record. For patching
// crafted damage into the bytes of a written archive.
std::vector<size_t> centralrecords(const std::string& zip);
// Writes v as n little-endian bytes at z[at].
void putle(std::string& z, size_t at, uint64_t v, int n);

uint32_t crcof(const std::string& data);
// Deterministic bytes: text-like lines, or noise that does not compress.
std::string textdata(size_t n, unsigned seed);
std::string noisedata(size_t n, unsigned seed);

}
