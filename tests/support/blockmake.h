// Hand-built blocks, chunks and store files for the tests of the block
// readers and the client: written here from the layout itself, not with the
// server's writers, so that a fault in those cannot hide in both.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

// A text as the layout writes it: its bytes and one zero byte.
std::string text(const std::string& s);
// A block header with server name sname, nine empty texts and count.
std::string header(const std::string& sname, int count);
std::string filerec(const std::string& name, unsigned size, unsigned crc);
// The record of the worked example: files/mymod.zip, 1234 bytes, mymod,
// priority 10, addons\ holding mymod.pbo of 1000 bytes, CRC 0a0b0c0d.
std::string mymod();
// A record with many files, so that its block compresses to several chunks.
std::string bigpackage(int files);
// The compressed block: its length, then the zlib stream.
std::string compressblock(const std::string& block);
// A compressed block of exactly n bytes (n >= 15): its length field, then a
// zlib stream of stored (uncompressed) deflate blocks, so that a test can
// ask for a chunk count. It inflates to bytes of a pattern, no real block.
std::string packedblock(size_t n);
// A chunk: index, payload, CRC-32 of both.
std::string makechunk(unsigned index, const std::string& payload);
// A compressed block cut into full chunks and a last one.
std::vector<std::string> cut(const std::string& comp);
std::string storefile(uint64_t id, const std::vector<std::string>& chunks);
const unsigned char* bytes(const std::string& s);

}
