// Web servers for the tests that download: python3's http.server over a folder,
// or a small scripted server that also serves faults. Each runs on
// 127.0.0.1 at a free port and is stopped by its pid; a test binary shares
// one of each kind across its tests.
#pragma once
#include <gtest/gtest.h>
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
//   /status/C        status C with its standard phrase and a small body
//   /status/C/P      the same with phrase P (URL-encoded); an empty P sends none
// Any other path is served from the folder given at start. The scripted
// server also runs over TLS with a self-signed certificate, which no client
// trusts.
class webserver {
public:
    enum kind { files, faults, selfsigned };
    // Starts the server and returns at once, so that servers a test needs
    // together come up side by side; ready() waits for it.
    webserver(kind k, const std::string& dir);
    // Why a server of this kind cannot run here (a tool is not installed),
    // or "" when it can.
    static std::string cannotrun(kind k);
    // Whether it accepts connections; the first call waits up to 10 s.
    bool ready();
    int port() const { return tcpport; }
    std::string url(const std::string& path) const;
private:
    tmpdir scratch;
    int tcpport = 0;
    std::string scheme = "http";
    std::unique_ptr<proc> child;
    bool up = false, waited = false;
};

// The servers one test binary shares, one of each kind, over one served
// folder. A python3 server takes a tenth of a second or more to come up, so
// each starts on first use, and all are stopped by pid after the binary's
// last test (this is a gtest environment). The folder is filled once,
// before the first server starts, and tests only read what it was filled
// with; a test that serves files of its own puts them in a folder of its
// own (folder()). The servers keep no state between requests, so no test
// sees another's traces.
class webshare : public ::testing::Environment {
public:
    // A new share registered with gtest, which owns it; define it once per
    // binary at namespace scope. fill may be null: nothing shared to serve.
    static webshare* add(void (*fill)(const tmpdir& served));
    // The server of this kind, started if it is not yet; check ready().
    webserver& get(webserver::kind k);
    // A fresh, empty folder of this name in the served folder, for a test
    // that puts its own files there: each test has one of its own, so tests
    // stay independent of each other and of their order.
    std::string folder(const std::string& name);
    void TearDown() override;
private:
    explicit webshare(void (*fill)(const tmpdir&)) : fill(fill) {}
    const tmpdir& servedfolder();   // made and filled on first use
    void (*fill)(const tmpdir&);
    std::unique_ptr<tmpdir> served;
    std::unique_ptr<webserver> running[3];   // indexed by kind
};

// The bytes the scripted server sends for /data/N.
std::string patternbytes(size_t n);

}
