// Web servers for the download tests: python3's http.server over a folder,
// or a small scripted server that also serves faults. Each runs on
// 127.0.0.1 at a free port, is started by the test and stopped by its pid.
#pragma once
#include <memory>
#include <string>
#include "testkit.h"

namespace testkit {

// Paths of the scripted server (N a byte count; the content of byte i is
// i % 251):
//   /data/N          N bytes
//   /missing         404 with a small HTML body
//   /redirect/N      302 to /data/N        /loop       302 to itself
//   /tofile          302 to a file:// URL  /todict     302 to dict:// on this server
//   /cut/N           announces 2N bytes, sends N, closes the connection
//   /stall/N         announces 2N bytes, sends N, then sends nothing more
//   /silent          reads the request and never answers
//   /empty           200 with an empty body
//   /slow/K/N/MS     K pieces of N bytes, MS milliseconds apart
// Any other path is served from the folder given at start. The scripted
// server also runs over TLS with a fresh self-signed certificate, which no
// client trusts.
class webserver {
public:
    enum kind { files, faults, selfsigned };
    webserver(kind k, const std::string& dir);
    bool ready() const { return up; }
    int port() const { return tcpport; }
    std::string url(const std::string& path) const;
private:
    tmpdir scratch;
    int tcpport = 0;
    std::string scheme = "http";
    std::unique_ptr<proc> child;
    bool up = false;
};

// The bytes the scripted server sends for /data/N.
std::string patternbytes(size_t n);

}
