// Shared test fixtures: temporary folders, free ports, a child process with
// piped console, and a UDP peer on 127.0.0.1. Every wait has a deadline and
// every child is stopped by its pid.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

namespace testkit {

// A fresh folder under /tmp, removed with everything in it on destruction.
class tmpdir {
public:
    tmpdir();
    ~tmpdir();
    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }
private:
    std::string dir;
};

bool writefile(const std::string& path, const std::string& bytes);
// Removes a file, or a folder with everything in it; links are removed, not
// followed.
void removeall(const std::string& path);
std::string readfile(const std::string& path);   // empty when missing
bool exists(const std::string& path);
// Whether a program of this name is on the PATH: tests that need a tool
// which is not installed skip and say so.
bool havetool(const std::string& name);
// The python3 interpreter that runs the tests' helpers: the one the build
// found, else python3 on the PATH, else "" (the tests that need it skip).
std::string python();

// A UDP port on 127.0.0.1 that was free a moment ago.
int freeudpport();
int freetcpport();
// A game port g whose service ports g + 20 and g + 40 and status port g + 1
// are all free.
int freegameport();

// Runs a program with its standard input and output on pipes (standard
// error joins standard output).
class proc {
public:
    // env entries are "NAME=value" added to the environment.
    proc(const std::vector<std::string>& argv, const std::string& cwd,
         const std::vector<std::string>& env = {}, bool pipein = true);
    ~proc();   // kills the child if it still runs
    pid_t pid() const { return child; }
    // Next line of output without its "\n" (a "\r" also ends a line), or
    // false at end of output or when the deadline passes.
    bool readline(std::string& line, int timeoutms);
    // Reads lines until one contains text; gives false on timeout or end.
    // All lines read are appended to seen().
    bool waitfor(const std::string& text, int timeoutms);
    // Everything read so far, lines joined with "\n".
    const std::string& seen() const { return all; }
    // Reads the rest of the output until the child closes it or timeout.
    std::string rest(int timeoutms);
    bool write(const std::string& s);
    void closein();
    // Waits for the exit; gives the exit status, or -1 on timeout (the child
    // is then killed).
    int wait(int timeoutms);
    void kill();
private:
    bool reap();   // true once the child's exit is collected
    pid_t child = -1;
    int in = -1, out = -1;
    std::string pending, all;
    bool eof = false;
    int status = -1;
    bool reaped = false;
};

// A UDP socket bound to 127.0.0.1 (or another loopback address).
class udppeer {
public:
    explicit udppeer(const char* addr = "127.0.0.1", int port = 0);
    ~udppeer();
    int port() const { return localport; }
    int fd() const { return sock; }
    bool send(int port, const std::string& bytes, const char* addr = "127.0.0.1");
    // One datagram, or false on timeout. from gets the sender's port.
    bool recv(std::string& bytes, int timeoutms, int* from = nullptr);
private:
    int sock = -1;
    int localport = 0;
};

// Little-endian helpers for building and reading datagrams and files.
std::string le16(unsigned v);
std::string le32(unsigned v);
unsigned getle16(const std::string& s, size_t at);
unsigned getle32(const std::string& s, size_t at);

}
