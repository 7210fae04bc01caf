// What the serving benchmarks share: a made-up block and the folder the
// server binary runs in (stored block and settings), free ports on loopback,
// the clock of the kernel's arrival stamps, a process's CPU and peak RSS
// from /proc, and the bare sendto loop the server's cost is measured against.
#pragma once
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace benchkit {

// ms of the realtime clock, the clock of the kernel's arrival stamps.
inline double nowms()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

inline std::string le32(unsigned v)
{
    std::string s(4, '\0');
    for (int k = 0; k < 4; k++) s[k] = static_cast<char>(v >> (8 * k));
    return s;
}

// A compressed block of exactly count full payloads: the length field,
// then a zlib stream of stored (uncompressed) deflate blocks of random
// bytes, so that the server takes it as a sound store and every chunk is
// 262 bytes.
inline std::string packedblock(int count, unsigned seed)
{
    const size_t n = size_t(count) * 256, most = 65535, fixed = 4 + 2 + 4;
    size_t blocks = (n - fixed + most + 4) / (most + 5);
    size_t data = n - fixed - 5 * blocks;
    std::string plain(data, '\0');
    for (char& c : plain) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
    std::string z = "\x78\x01";
    for (size_t b = 0, at = 0; b < blocks; b++) {
        size_t len = b + 1 < blocks ? most : data - at;
        z += static_cast<char>(b + 1 < blocks ? 0 : 1);
        z += std::string{static_cast<char>(len), static_cast<char>(len >> 8), static_cast<char>(~len),
                         static_cast<char>(~len >> 8)};
        z += plain.substr(at, len);
        at += len;
    }
    uLong adler = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(plain.data()), plain.size());
    for (int k = 3; k >= 0; k--) z += static_cast<char>(adler >> (8 * k));
    return le32(static_cast<unsigned>(data)) + z;
}

// The chunks of such a block: index (little-endian 16 bits), 256 bytes,
// CRC-32.
inline std::vector<std::string> chunks(int count)
{
    std::string block = packedblock(count, 77u);
    std::vector<std::string> all;
    for (int i = 0; i < count; i++) {
        std::string s = std::string{static_cast<char>(i), static_cast<char>(i >> 8)} + block.substr(size_t(i) * 256, 256);
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(s.data()), 258);
        for (int k = 0; k < 4; k++) s += static_cast<char>(crc >> (8 * k));
        all.push_back(s);
    }
    return all;
}

inline sockaddr_in address(const char* ip, int port)
{
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(ip);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// A UDP socket for client i of a bench, `per` clients to an address on
// 127.2.b.c, made with the extra socket() type flags; its bound address
// goes to addr. Exits when it cannot bind: the bench would measure nothing.
inline int clientsocket(int i, int per, int flags, sockaddr_in& addr)
{
    int a = i / per;
    char ip[32];
    snprintf(ip, sizeof ip, "127.2.%d.%d", a / 250, a % 250 + 1);
    int s = socket(AF_INET, SOCK_DGRAM | flags, 0);
    sockaddr_in want = address(ip, 0);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&want), sizeof want) != 0) {
        printf("cannot bind %s\n", ip);
        exit(1);
    }
    socklen_t l = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &l);
    return s;
}

inline bool portfree(int port)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = address("0.0.0.0", port);
    bool free = s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (s >= 0) close(s);
    return free;
}

// A game port whose service ports (+20, +40) and status port (+1) are
// free; 0 when none turned up. All lie below the system's ephemeral ports:
// a bench binds thousands of client sockets while the server starts, and
// one of them could otherwise take the server's port before it binds it.
// Call srand first.
inline int freegameport()
{
    int ephemeral = 32768;
    if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d", &ephemeral) != 1) ephemeral = 32768;
        fclose(f);
    }
    int low = 10000, high = ephemeral - 40;   // game ports low..high-1
    if (high - low < 1000) low = 1024;
    if (high <= low) return 0;
    for (int t = 0; t < 1000; t++) {
        int g = low + rand() % (high - low);
        if (portfree(g + 20) && portfree(g + 40) && portfree(g + 1)) return g;
    }
    return 0;
}

// A fresh folder under /tmp holding the block as the server stores it
// (id 0x1234, then each chunk after its length) and settings for the game
// port and send delay; empty when it could not be made.
inline std::string serverfolder(const std::vector<std::string>& block, int gameport, int senddelay)
{
    char name[] = "/tmp/qsbench-XXXXXX";
    if (!mkdtemp(name)) return "";
    std::string dir = name;
    std::string store = le32(0x1234) + le32(0) + le32(static_cast<unsigned>(block.size()));
    for (const std::string& c : block) store += le32(static_cast<unsigned>(c.size())) + c;
    FILE* f = fopen((dir + "/addoninfoblock.udp").c_str(), "wb");
    if (!f) return "";
    bool ok = fwrite(store.data(), 1, store.size(), f) == store.size();
    fclose(f);
    f = fopen((dir + "/quillsync.ini").c_str(), "w");
    if (!f) return "";
    fprintf(f, "port %d\nsenddelay %d\n", gameport, senddelay);
    fclose(f);
    return ok ? dir : "";
}

inline void removefolder(const std::string& dir)
{
    std::string rm = "rm -rf '" + dir + "'";
    if (system(rm.c_str()) != 0) {}
}

// CPU of a process in clock ticks (user + system) from /proc; -1 when gone.
inline long cputicks(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    char buf[2048];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    char* p = strrchr(buf, ')');
    if (!p) return -1;
    long utime = 0, stime = 0;
    // Fields after the name: state is 3rd; utime and stime are 14th and 15th.
    int field = 2;
    for (char* t = strtok(p + 2, " "); t; t = strtok(nullptr, " ")) {
        field++;
        if (field == 14) utime = atol(t);
        if (field == 15) {
            stime = atol(t);
            break;
        }
    }
    return utime + stime;
}

// Peak RSS of a running process in KiB (VmHWM); -1 when it is gone.
inline long peakrsskb(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "VmHWM:", 6) == 0) kb = atol(line + 6);
    fclose(f);
    return kb;
}

// The bare sendto loop, the least a server can spend on a datagram: a child
// process that sends count datagrams of 262 bytes (one full chunk each),
// one sendto each, round-robin to `to`. With batch over 1 it hands them to
// sendmmsg that many at a time instead (at most 64), the least any batching
// sender can spend. Gives its pid; the caller may drain the receivers
// meanwhile and then takes its CPU with childcpu.
inline pid_t bareloop(const std::vector<sockaddr_in>& to, long count, int batch = 1)
{
    pid_t pid = fork();
    if (pid != 0) return pid;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    unsigned char d[262] = {0};
    if (batch > 64) batch = 64;
    mmsghdr m[64];
    iovec data = {d, sizeof d};
    for (long i = 0; i < count;) {
        if (batch <= 1) {
            const sockaddr_in& a = to[static_cast<size_t>(i++) % to.size()];
            sendto(s, d, sizeof d, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
            continue;
        }
        int k = 0;
        for (; k < batch && i < count; k++, i++) {
            memset(&m[k], 0, sizeof m[k]);
            m[k].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to[static_cast<size_t>(i) % to.size()]);
            m[k].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            m[k].msg_hdr.msg_iov = &data;
            m[k].msg_hdr.msg_iovlen = 1;
        }
        sendmmsg(s, m, static_cast<unsigned>(k), 0);
    }
    _exit(0);
}

// CPU seconds (user + system) of a child once it has ended, which reaps it;
// -1 when it still runs and wait is false.
inline double childcpu(pid_t pid, bool wait)
{
    int status = 0;
    rusage ru;
    if (wait4(pid, &status, wait ? 0 : WNOHANG, &ru) != pid) return -1;
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}
