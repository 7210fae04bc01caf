// Fuzz target: what the client reads from files and from the network. Each
// input is a file for `show` (any of the three kinds, printed both ways), a
// compressed block for the unpacker, and a script of datagrams for the
// chunk collector.
#include <cstdio>
#include <cstdlib>
#include "base/le.h"
#include "base/nstream.h"
#include "fuzzing.h"
#include "tools/blockfile.h"
#include "tools/blockprint.h"
#include "tools/blockunpack.h"
#include "tools/chunkcollect.h"

namespace {

// Indexes asked for in one round at most: few, so that a round is cut short.
const int askmost = 16;

// What the printers make of a file; text escapes control bytes, JSON also
// every byte above 126.
void print(const blockfile& f)
{
    for (int json = 0; json < 2; json++) {
        char* text = nullptr;
        size_t len = 0;
        FILE* out = open_memstream(&text, &len);
        mustbe(out != nullptr, "a memory stream opens");
        if (json) printjson(out, f, "input\x1b");
        else printtext(out, f, "input\x1b");
        fclose(out);
        for (size_t i = 0; i < len; i++) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            mustbe(c != 127 && (c >= 32 || c == '\n'), "no control byte reaches the terminal");
            mustbe(!json || c < 127, "JSON output is ASCII");
        }
        free(text);
    }
}

void show(const uint8_t* data, size_t size)
{
    blockfile plain, named;
    bool ok = plain.parse(data, static_cast<uint32_t>(size), false);
    mustbe(named.parse(data, static_cast<uint32_t>(size), true) == ok, "a file's name does not change its kind");
    mustbe(named.kind == plain.kind, "a file's name does not change its kind");
    mustbe(ok == (plain.error.length() == 0), "a refused file says why, a taken one does not");
    mustbe(ok == (plain.kind != blockfile::none), "a taken file has a kind");
    if (ok) print(plain);
}

void unpack(const uint8_t* data, size_t size)
{
    nmemfile out(4096);
    NSTR why;
    bool ok = unpackblock(data, static_cast<uint32_t>(size), out, why);
    mustbe(ok == (why.length() == 0), "a refused block says why, a taken one does not");
    mustbe(!ok || (size >= 4 && out.getsize() == getle32(data)), "a block unpacks to its length field");
}

// Byte 0 is the block's chunk count less one, byte 1 the quiet interval in
// 10 ms steps, byte 2 the tries. Then frames to the end: a byte by which the
// clock moves (in 10 ms steps), a 2-byte length and the datagram, cut short
// where the input ends. A complete transfer is joined, unpacked and read as
// a block, as fetch does.
void collect(const uint8_t* data, size_t size)
{
    fuzzinput in(data, size);
    int total = 1 + in.byte();
    int quiet = 10 * in.byte();
    int tries = in.byte();
    chunkcollect c(total, quiet, tries);
    uint32_t now = 1000;
    c.start(now);
    narray<int> missing;
    while (!in.empty() && !c.complete()) {
        now += 10u * in.byte();
        size_t n = in.le16();
        const uint8_t* d = in.take(n);
        int before = c.have;
        int r = c.take(d, static_cast<int>(n), now);
        mustbe(c.have == before + (r == chunkcollect::isnew), "only a new chunk counts");
        if (c.wait(now) > 0) continue;
        if (!c.nextround(now, missing, askmost)) break;
        mustbe(missing.count() <= askmost && missing.count() <= total - c.have, "a round asks for missing chunks only");
        for (int i = 0; i < missing.count(); i++) mustbe(!c.got[missing[i]], "a round asks for missing chunks only");
    }
    if (!c.complete()) {
        // What fetch names when it gives up.
        bool wasdamaged;
        int first = c.firstmissing(wasdamaged);
        mustbe(first >= 0 && first < total && !c.got[first], "an incomplete transfer names a missing chunk");
        mustbe(!wasdamaged || c.damaged[first] > 0, "a chunk named damaged came damaged");
        return;
    }
    nmemfile joined(4096);
    mustbe(c.join(joined), "a complete transfer joins");
    nmemfile block(4096);
    NSTR why;
    if (!unpackblock(joined.getbuf(), joined.getsize(), block, why)) return;
    blockfile f;
    f.parseblock(block.getbuf(), block.getsize());
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    show(data, size);
    unpack(data, size);
    collect(data, size);
    return 0;
}
