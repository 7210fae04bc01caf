// Replays saved inputs through one fuzz target without libFuzzer: every file
// named and every file of every folder named, in name order. The normal
// build runs each target's corpus this way as an ordinary test, and a crash
// file from a fuzzing run reruns the same way under a debugger.
#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>
#include "fuzzing.h"

namespace {

bool isfolder(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The files of a folder, not looking into sub-folders, in name order.
std::vector<std::string> filesin(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string path = folder + "/" + e->d_name;
        if (e->d_name[0] != '.' && !isfolder(path)) names.push_back(path);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

}

int main(int argc, char** argv)
{
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; i++) {
        std::vector<std::string> more = isfolder(argv[i]) ? filesin(argv[i]) : std::vector<std::string>{argv[i]};
        inputs.insert(inputs.end(), more.begin(), more.end());
    }
    if (inputs.empty()) {
        fprintf(stderr, "usage: %s FILE|FOLDER...   (no input found)\n", argv[0]);
        return 1;
    }
    for (const std::string& path : inputs) {
        std::ifstream f(path, std::ios::binary);
        if (!f) {
            fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The name goes out first, so a crash shows which input caused it.
        fprintf(stderr, "%s (%zu bytes)\n", path.c_str(), bytes.size());
        static const uint8_t none = 0;
        LLVMFuzzerTestOneInput(bytes.empty() ? &none : bytes.data(), bytes.size());
    }
    fprintf(stderr, "replayed %zu inputs\n", inputs.size());
    return 0;
}
