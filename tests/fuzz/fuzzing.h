// What the fuzz targets share: the entry point that libFuzzer, or the replay
// program of the normal build, calls with one input; the check that turns a
// broken promise of the code under test into a crash; a cursor that reads an
// input as a little script of fields; and a temp folder for one input.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// A promise the input broke: libFuzzer saves the input as a crash, and a
// replay of it fails its test.
inline void mustbe(bool ok, const char* promise)
{
    if (ok) return;
    fprintf(stderr, "broken promise: %s\n", promise);
    abort();
}

// Reads fields off the front of an input; past its end every field reads
// as zero and every run of bytes as empty, so any input is a valid script.
class fuzzinput {
public:
    fuzzinput(const uint8_t* data, size_t size) : at(data), left(size) {}

    bool empty() const { return left == 0; }
    size_t remaining() const { return left; }
    uint8_t byte()
    {
        if (left == 0) return 0;
        left--;
        return *at++;
    }
    uint32_t le16()
    {
        uint32_t lo = byte();
        return lo | static_cast<uint32_t>(byte()) << 8;
    }
    uint32_t le32()
    {
        uint32_t lo = le16();
        return lo | le16() << 16;
    }
    // Up to n bytes; n is cut to what is left.
    const uint8_t* take(size_t& n)
    {
        if (n > left) n = left;
        const uint8_t* p = at;
        at += n;
        left -= n;
        return p;
    }

private:
    const uint8_t* at;
    size_t left;
};

// A private temp folder for the files of one input, removed with them when
// the input is done: libFuzzer ends a run without destructors, so a folder
// kept for the whole run would be left behind.
class scratch {
public:
    scratch()
    {
        char name[] = "/tmp/qsfuzz-XXXXXX";
        mustbe(mkdtemp(name) != nullptr, "a temp folder can be made");
        dir = name;
    }
    ~scratch()
    {
        for (const std::string& f : files) unlink(f.c_str());
        rmdir(dir.c_str());
    }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;

    // The path of a file in the folder, removed with it.
    std::string file(const char* name)
    {
        files.push_back(dir + "/" + name);
        return files.back();
    }

private:
    std::string dir;
    std::vector<std::string> files;
};
