// The info block layout writers. Names in the file tree are written
// lower-cased from a copy, so the tree keeps the case the archive gave it;
// header texts, URLs and package names are written as they are.
#include "infoblock/layout.h"
#include <cstring>
#include "base/le.h"
#include "base/nstream.h"
#include "package/fentry.h"

void writetext(nstream& out, const char* text)
{
    out.write(text, static_cast<long>(strlen(text)) + 1);
}

void writeint(nstream& out, uint32_t value)
{
    unsigned char b[4];
    putle32(b, value);
    out.write(b, 4);
}

void writeheader(nstream& out, const char* const texts[headertexts], int packages)
{
    writeint(out, blockversion);
    for (int i = 0; i < headertexts; i++) writetext(out, texts[i]);
    writeint(out, static_cast<uint32_t>(packages));
}

int buildbin(nstream& out, a_fentry& e)
{
    NSTR low = e.name;
    low.lower();
    if (e.isdir()) {
        if (low.length()) writetext(out, low);   // the root's empty name is not written
        int files = 0;
        for (int i = 0; i < e.sub.count(); i++) files += buildbin(out, *e.sub[i]);
        writetext(out, "");
        return files;
    }
    if (e.flags & a_fentry::extractbit) return 0;   // extracted files are no client's business
    writetext(out, low);
    writeint(out, e.size);
    writeint(out, e.crc);
    return 1;
}

int writepackage(nstream& out, const NSTR& url, uint32_t filesize, const NSTR& name,
                 const NSTR& infourl, const NSTR& reserved1, const NSTR& reserved2, int32_t prio,
                 a_fentry* root)
{
    writetext(out, url);
    writeint(out, filesize);
    writetext(out, name);
    writetext(out, infourl);
    writetext(out, reserved1);
    writetext(out, reserved2);
    writeint(out, static_cast<uint32_t>(prio));
    if (!root) {
        writetext(out, "");
        return 0;
    }
    return buildbin(out, *root);
}
