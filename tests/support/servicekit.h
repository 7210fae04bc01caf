// A service object on a real socket at 127.0.0.1 with a made-up block, and
// the datagrams of the client protocol, for the tests of request handling
// and of the timed duties. The clock is whatever tick the test passes in.
#pragma once
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>
#include "service/qsserver.h"
#include "blockmake.h"
#include "testkit.h"

namespace servicekit {

// Chunk i of a made-up block: index, payload bytes that differ from chunk
// to chunk, CRC-32.
inline std::string chunkbytes(int i, int payload)
{
    std::string s = testkit::le16(static_cast<unsigned>(i));
    for (int k = 0; k < payload; k++) s += static_cast<char>((i * 31 + k) & 255);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
    return s + testkit::le32(static_cast<unsigned>(crc));
}

// Chunk i with a payload of 1 to 256 bytes: the service sends chunks as
// they are, whatever their length.
inline std::string chunkbytes(int i)
{
    return chunkbytes(i, 1 + (i * 97) % 256);
}

// Chunk i of a block of storedcount chunks cut as the builder cuts it,
// every payload full, whose payloads inflate to the block: what a store
// file must hold.
const int storedcount = 40;
inline std::string storedchunk(int i)
{
    static const std::vector<std::string> chunks = testkit::cut(testkit::packedblock(storedcount * 256));
    return chunks.at(static_cast<size_t>(i));
}

inline void fillchunks(qsserver& srv, int count)
{
    for (int i = 0; i < count; i++) {
        std::string b = chunkbytes(i);
        const unsigned char* d = reinterpret_cast<const unsigned char*>(b.data());
        srv.chunks[i] = autoptr<chunkpart>(new chunkpart(d, static_cast<int>(b.size())));
    }
}

// Binds the service socket to 127.0.0.1 at a free port. A receive never
// waits longer than 2 s, so a test that feeds nothing fails instead of
// hanging.
inline int bindservice(qsserver& srv)
{
    srv.fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    for (int tries = 0; tries < 20; tries++) {
        a.sin_port = htons(static_cast<uint16_t>(testkit::freeudpport()));
        if (bind(srv.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    }
    timeval tv = {2, 0};
    setsockopt(srv.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socklen_t l = sizeof a;
    getsockname(srv.fd, reinterpret_cast<sockaddr*>(&a), &l);
    srv.boundport = ntohs(a.sin_port);
    return srv.boundport;
}

inline std::string query(unsigned version, const std::string& password)
{
    return testkit::le16(version) + testkit::le16(0) + password + std::string(1, '\0');
}
inline std::string chunkrequest() { return testkit::le16(0) + testkit::le16(1); }
inline std::string resend(unsigned index) { return testkit::le16(0) + testkit::le16(2) + testkit::le16(index); }

inline unsigned peerport(const testkit::udppeer& p) { return static_cast<unsigned>(p.port()); }

// Every datagram that reaches the peer until it stays quiet for quietms.
inline std::vector<std::string> drain(testkit::udppeer& p, int quietms = 50)
{
    std::vector<std::string> got;
    std::string d;
    while (got.size() < 100000 && p.recv(d, quietms)) got.push_back(d);
    return got;
}

// Standard output of the code under test, line by line.
class stdoutlog {
public:
    stdoutlog() { testing::internal::CaptureStdout(); }
    ~stdoutlog() { if (!taken) testing::internal::GetCapturedStdout(); }
    std::string text()
    {
        taken = true;
        return testing::internal::GetCapturedStdout();
    }
private:
    bool taken = false;
};

}
