// A web server over a folder for the tests of downloads that resume: it
// logs each request for a file with its Range header, answers a range with
// 206, and can cut the next body of a file. python3 on 127.0.0.1 at a free
// port, stopped by its pid.
#pragma once
#include <memory>
#include <string>
#include <vector>
#include "testkit.h"

namespace testkit {

class countweb {
public:
    // Serves the files at the top of dir by their names.
    explicit countweb(const std::string& dir);
    // Whether it accepts connections; the first call waits up to 10 s.
    bool ready();
    std::string url(const std::string& name) const;
    // The requests for files since the last clear, in order: the name, and
    // after a blank the Range header's value when there was one.
    std::vector<std::string> requests();
    void clear();
    // The next body sent for name ends after `after` bytes, with the
    // connection closed, though the full length was announced.
    void cut(const std::string& name, size_t after);
    // The next request for name that asks for a range is answered with the
    // whole file (and logged with the range it asked for).
    void norange(const std::string& name);

private:
    std::string get(const std::string& path);   // a control request's body
    tmpdir scratch;
    int tcpport = 0;
    std::unique_ptr<proc> child;
    bool up = false, waited = false;
};

}
