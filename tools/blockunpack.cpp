// Inflates a compressed block in steps into a buffer that grows with the
// output, so a false length field costs no more than the output it names.
#include "tools/blockunpack.h"
#include <cstdio>
#include <zlib.h>
#include "base/le.h"
#include "base/nstream.h"

static bool refuse(NSTR& why, const char* text)
{
    why = text;
    return false;
}

bool unpackblock(const unsigned char* data, uint32_t size, nmemfile& out, NSTR& why)
{
    if (size < 4) return refuse(why, "the compressed block is shorter than its length field");
    uint32_t len = getle32(data);
    if (len > unpacklimit) return refuse(why, "the block's length field is beyond 64 MiB");
    z_stream zs = {};
    if (inflateInit(&zs) != Z_OK) return refuse(why, "zlib could not start inflating");
    zs.next_in = const_cast<unsigned char*>(data + 4);
    zs.avail_in = size - 4;
    unsigned char piece[16384];
    uint32_t made = 0;
    bool toolong = false;
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = piece;
        zs.avail_out = sizeof piece;
        rc = inflate(&zs, Z_NO_FLUSH);
        uint32_t n = static_cast<uint32_t>(sizeof piece - zs.avail_out);
        if (n > len - made) {
            toolong = true;
            break;
        }
        out.write(piece, n);
        made += n;
    }
    uInt left = zs.avail_in;
    inflateEnd(&zs);
    char msg[112];
    if (toolong) {
        snprintf(msg, sizeof msg, "the block inflates beyond its length field of %u bytes", len);
        return refuse(why, msg);
    }
    if (rc == Z_BUF_ERROR) return refuse(why, "the zlib stream of the block is cut short");
    if (rc != Z_STREAM_END) return refuse(why, "the zlib stream of the block is damaged");
    if (left) {
        snprintf(msg, sizeof msg, "%u bytes follow the zlib stream of the block", left);
        return refuse(why, msg);
    }
    if (made != len) {
        snprintf(msg, sizeof msg, "the block inflates to %u bytes, its length field says %u", made, len);
        return refuse(why, msg);
    }
    return true;
}
