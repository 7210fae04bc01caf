// fuzzseeds: writes the seed corpus of every fuzz target, one folder each,
// from the tests' own fixtures and the server's writers, the same byte for
// byte every time, so the committed seeds can be made again. Other files in
// the folders (inputs kept from findings) stay.
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>
#include "blockmake.h"
#include "infoblock/chunk.h"
#include "infoblock/store.h"
#include "package/fentry.h"
#include "servicekit.h"
#include "testkit.h"
#include "zipfixture.h"

using namespace testkit;

namespace {

std::string outdir;
int written = 0;

void seed(const std::string& target, const std::string& name, const std::string& bytes)
{
    std::string folder = outdir + "/" + target;
    mkdir(folder.c_str(), 0755);
    if (!writefile(folder + "/" + name, bytes)) {
        fprintf(stderr, "cannot write %s/%s\n", folder.c_str(), name.c_str());
        exit(1);
    }
    written++;
}

// The datagram target's script: the service set-up, the first tick, then
// frames of a control byte (client, clock step code), length and datagram.
std::string service(int chunks, bool password, uint32_t tick, bool tight = false)
{
    return std::string(1, static_cast<char>((tight ? 16 : 0) | chunks << 1 | (password ? 1 : 0))) + le32(tick);
}
std::string frame(int client, int stepcode, const std::string& d)
{
    return std::string(1, static_cast<char>(stepcode << 2 | client)) + le16(static_cast<unsigned>(d.size())) + d;
}

void datagrams()
{
    using namespace servicekit;
    const std::string gstate = "\\gamename\\quill\\gstate\\3\\";
    seed("datagram", "query", service(3, false, 1000) + frame(0, 0, query(1040, "")));
    seed("datagram", "query-old-version", service(3, false, 1000) + frame(1, 0, query(1039, "")));
    seed("datagram", "fetch", service(3, false, 1000) + frame(1, 0, query(1040, "")) + frame(1, 1, chunkrequest()));
    seed("datagram", "fetch-with-password",
         service(3, true, 1000) + frame(2, 0, query(1040, "fuzz")) + frame(2, 1, chunkrequest()) +
             frame(2, 1, resend(1)));
    seed("datagram", "wrong-password",
         service(3, true, 1000) + frame(2, 0, query(1040, "nope")) + frame(2, 1, chunkrequest()));
    seed("datagram", "pass-expires",
         service(2, true, 1000) + frame(3, 0, query(1040, "fuzz")) + frame(3, 63, chunkrequest()));
    seed("datagram", "resends", service(7, false, 50) + frame(0, 0, resend(6)) + frame(0, 0, resend(7)) +
                                    frame(1, 2, resend(0)) + frame(1, 2, chunkrequest()));
    seed("datagram", "game-state", service(1, false, 1000) + frame(0, 0, gstate) + frame(1, 10, query(1040, "")));
    seed("datagram", "no-chunks", service(0, false, 1000) + frame(0, 0, query(1040, "")) + frame(0, 1, chunkrequest()));
    seed("datagram", "short-and-odd", service(3, false, 1000) + frame(0, 0, "") + frame(0, 0, "abc") +
                                          frame(1, 0, le16(0) + le16(3)) + frame(2, 0, le16(1040) + le16(0) + "x"));
    seed("datagram", "tick-wraps",
         service(5, false, 0xFFFFFF00u) + frame(0, 0, chunkrequest()) + frame(1, 1, chunkrequest()));
    std::string flood = service(4, false, 1000);
    for (int i = 0; i < 12; i++) flood += frame(i & 3, 0, chunkrequest());
    seed("datagram", "flood", flood);
    // Limits small enough for the four clients: jobs, queued requests and
    // passes run out, requests are dropped and the drop is warned about.
    std::string tight = service(2, false, 1000, true);
    for (int i = 0; i < 8; i++) tight += frame(i & 3, 0, i & 4 ? resend(1) : chunkrequest());
    seed("datagram", "tight-limits", tight + frame(0, 20, chunkrequest()));
    std::string passes = service(2, true, 1000, true);
    for (int i = 0; i < 4; i++) passes += frame(i, 0, query(1040, "fuzz"));
    for (int i = 0; i < 4; i++) passes += frame(i, 1, chunkrequest());
    seed("datagram", "tight-passes", passes);
}

std::string readsource(const std::string& relative)
{
    return readfile(std::string(QS_SOURCE_DIR) + "/" + relative);
}

void settings()
{
    seed("settings", "example", readsource("examples/quillsync.ini"));
    seed("settings", "every-key",
         "password Secret\nport 2402\nservername \"My Server\"\nserverinfo http://x/y\nserveradmin Admin\n"
         "teamspeak ts\ncomserver cs\npackage url1 optional\npackage url2\nannounce on\nsenddelay 50ms\n"
         "deactivate a b c\n// port 9999\n");
    seed("settings", "odd-lines",
         "  \t port\t 7 \r\nPORT 1" + std::string(1, '\0') +
             "port 2\nsenddelay 99999999999\nannounce off\ndeactivate a\npackage\nservername \"open quote\n"
             "senddelay -500\n\xff\x01x\n");
}

// A block of `packages` copies of the worked example's record.
std::string block(int packages)
{
    std::string b = header("Server", packages);
    for (int i = 0; i < packages; i++) b += mymod();
    return b;
}

// The store file writestore makes of a block.
std::string store(const std::string& plain, uint64_t id, const std::string& tmpfile)
{
    std::string comp = compressblock(plain);
    chunklist chunks;
    cutblock(bytes(comp), static_cast<uint32_t>(comp.size()), chunks);
    if (!writestore(tmpfile.c_str(), id, chunks)) exit(1);
    return readfile(tmpfile);
}

void stores(const tmpdir& dir)
{
    std::string path = dir.file("addoninfoblock.udp");
    seed("store", "one-chunk", store(block(1), 0xebcabb1f7ccfa00bULL, path));
    seed("store", "many-chunks", store(header("Big", 1) + bigpackage(300), 0x0123456789abcdefULL, path));
    chunklist none;
    writestore(path.c_str(), 7, none);
    seed("store", "no-chunks", readfile(path));
}

void packages()
{
    tmpdir dir;
    const std::string control = "quill-sync.txt";
    std::string path = dir.file("p.zip");
    auto zip = [&](const std::string& name, const std::vector<ziprow>& rows, const char* comment = nullptr) {
        if (!writezip(path, rows, comment)) exit(1);
        seed("package", name, readfile(path));
    };
    // The members of the example's demo package, with smaller made-up
    // bytes in the .pbo files.
    zip("demo", {{control, readsource("examples/demo/quill-sync.txt")},
                 {"demo_core.pbo", textdata(300, 1)},
                 {"maps/demo_maps.pbo", textdata(500, 2)},
                 {"sounds/demo_sounds.pbo", textdata(120, 3)},
                 {"readme.txt", readsource("examples/demo/readme.txt")}});
    zip("default-rules", {{"x.pbo", "data"}, {"docs/", ""}, {"docs/readme.txt", "text"}});
    zip("every-command", {{control, "QUILLSYNC_START\nPACKAGE \"Pack Name\"\nINFOURL http://x\nINSTALL *.pbo addons\\\n"
                                    "INSTALLPATH maps\\*\nEXTRACT *.txt docs\\\nEXTRACTPATH keys/*\nIGNORE *.bak\n"
                                    "QUILLSYNC_END\n"},
                          {"a.pbo", "1"},
                          {"maps/b.pbo", "22", stored},
                          {"keys/k.bikey", "333"},
                          {"c.txt", "4444"},
                          {"old.bak", "5"}});
    zip("unsafe-target", {{control, "QUILLSYNC_START\nINSTALL *.pbo ..\\up\\\nQUILLSYNC_END\n"}, {"a.pbo", "1"}});
    zip("zip64-and-comment", {{"a.pbo", "1"}, {control, "QUILLSYNC_START\nINSTALLPATH *\nQUILLSYNC_END\n", zip64}},
        "a comment");
    zip("bad-crc", {{"a.pbo", "data", badcrc}});
    zip("half-data", {{"a.pbo", textdata(200, 4), halfdata}});
    zip("encrypted-flag", {{"a.pbo", "data", encryptflag}});
    zip("odd-method", {{"a.pbo", "data", rawmethod, 0, 12}});
    // Folders nested one deeper than a client reads, from the member's path
    // and from a rule's target: the tree once took them, so the server
    // served a block that every client refused.
    std::string deep, deeptarget;
    for (int i = 0; i <= a_fentry::maxdepth; i++) deep += "d/", deeptarget += "d\\";
    zip("deep-member-path", {{control, "QUILLSYNC_START\nINSTALLPATH *\nQUILLSYNC_END\n"}, {deep + "x.pbo", "1"}});
    zip("deep-target", {{control, "QUILLSYNC_START\nINSTALL *.pbo " + deeptarget + "\nQUILLSYNC_END\n"}, {"x.pbo", "1"}});
}

void client(const tmpdir& dir)
{
    std::string one = block(1);
    seed("client", "store", store(one, 0xebcabb1f7ccfa00bULL, dir.file("addoninfoblock.udp")));
    seed("client", "block", one);
    seed("client", "block-two-packages", block(2));
    seed("client", "cache", le32(0x5eed5eed) + mymod());
    seed("client", "compressed-block", compressblock(one));
    // A transfer of a block of three chunks: a damaged chunk, the chunks
    // out of order, a duplicate, a quiet interval and the last chunk.
    std::vector<std::string> ch = cut(compressblock(header("Big", 1) + bigpackage(60)));
    if (ch.size() < 3) exit(1);
    std::string bad = ch[1];
    bad[5] ^= 1;
    std::string script = std::string(1, static_cast<char>(ch.size() - 1)) + "\x0a\x03";
    auto datagram = [&](int step, const std::string& d) {
        script += std::string(1, static_cast<char>(step)) + le16(static_cast<unsigned>(d.size())) + d;
    };
    datagram(1, bad);
    for (size_t i = ch.size(); i-- > 1;) datagram(1, ch[i]);
    datagram(1, ch[2]);
    datagram(200, "");
    datagram(1, ch[0]);
    seed("client", "transfer", script);
}

}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: fuzzseeds FOLDER   (usually tests/fuzz/corpus)\n");
        return 2;
    }
    outdir = argv[1];
    mkdir(outdir.c_str(), 0755);
    tmpdir dir;
    datagrams();
    settings();
    stores(dir);
    packages();
    client(dir);
    printf("wrote %d seeds under %s\n", written, outdir.c_str());
    return 0;
}
