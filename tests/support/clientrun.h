// Runs the client binary for a test and gives its exit status and output.
// Only test files built with the client's path (QS_CLIENT_BIN) can use it.
#pragma once
#ifdef QS_CLIENT_BIN
#include <string>
#include <vector>
#include "testkit.h"

namespace testkit {

struct result {
    int code;
    std::string out;   // standard output and standard error together
};

inline result runclient(const std::vector<std::string>& args, const std::string& cwd,
                        const std::vector<std::string>& env = {})
{
    std::vector<std::string> argv = {QS_CLIENT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    proc p(argv, cwd, env, false);
    std::string out = p.rest(30000);
    return {p.wait(30000), out};
}

}
#endif
