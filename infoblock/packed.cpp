// Inflates a compressed block in steps of a fixed piece, so memory does not
// grow with a false length field: output goes on as it comes, or is only
// counted.
#include "infoblock/packed.h"
#include <cstdio>
#include <zlib.h>
#include "base/le.h"
#include "base/nstream.h"

namespace {

// Where one inflating run stopped.
struct inflated {
    int rc = Z_OK;          // zlib's last result
    uint32_t made = 0;      // bytes of the block so far
    bool toolong = false;   // the next piece would pass the length field
    uInt left = 0;          // input bytes after the end of the stream
};

bool refuse(NSTR& why, const char* text)
{
    why = text;
    return false;
}

// Runs zlib over the n bytes at d; len is the length field.
inflated inflateall(const unsigned char* d, uint32_t n, uint32_t len, nstream* out, z_stream& zs)
{
    inflated r;
    zs.next_in = const_cast<unsigned char*>(d);
    zs.avail_in = n;
    unsigned char piece[16384];
    while (r.rc == Z_OK) {
        zs.next_out = piece;
        zs.avail_out = sizeof piece;
        r.rc = inflate(&zs, Z_NO_FLUSH);
        uint32_t got = static_cast<uint32_t>(sizeof piece - zs.avail_out);
        if (got > len - r.made) {
            r.toolong = true;
            break;
        }
        if (out) out->write(piece, got);
        r.made += got;
    }
    r.left = zs.avail_in;
    return r;
}

bool judge(const inflated& r, uint32_t len, NSTR& why)
{
    char msg[112];
    if (r.toolong) {
        snprintf(msg, sizeof msg, "the block inflates beyond its length field of %u bytes", len);
        return refuse(why, msg);
    }
    if (r.rc == Z_BUF_ERROR) return refuse(why, "the zlib stream of the block is cut short");
    if (r.rc != Z_STREAM_END) return refuse(why, "the zlib stream of the block is damaged");
    if (r.left) {
        snprintf(msg, sizeof msg, "%u bytes follow the zlib stream of the block", r.left);
        return refuse(why, msg);
    }
    if (r.made != len) {
        snprintf(msg, sizeof msg, "the block inflates to %u bytes, its length field says %u", r.made, len);
        return refuse(why, msg);
    }
    return true;
}

}

bool inflateblock(const unsigned char* data, uint32_t size, nstream* out, NSTR& why)
{
    if (size < 4) return refuse(why, "the compressed block is shorter than its length field");
    uint32_t len = getle32(data);
    if (len > unpacklimit) return refuse(why, "the block's length field is beyond 64 MiB");
    z_stream zs = {};
    if (inflateInit(&zs) != Z_OK) return refuse(why, "zlib could not start inflating");
    inflated r = inflateall(data + 4, size - 4, len, out, zs);
    inflateEnd(&zs);
    return judge(r, len, why);
}
