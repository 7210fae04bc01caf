// The info block layout writers. Names in the file tree are written
// lower-cased from a copy, so the tree keeps the case the archive gave it;
// header texts, URLs and package names are written as they are.
#include "infoblock/layout.h"
#include <cstring>
#include "base/nstream.h"
#include "package/fentry.h"
#include "server/globals.h"

void writetext(nstream& out, const char* text)
{
    out.write(text, static_cast<long>(strlen(text)) + 1);
}

void writeint(nstream& out, uint32_t value)
{
    unsigned char b[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                          static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    out.write(b, 4);
}

void writeheader(nstream& out, int packages)
{
    writeint(out, blockversion);
    const NSTR* texts[] = {&sname, &surl, &admin, &teamspeak, &deactivate, &r6, &r7, &r8, &r9, &r10};
    for (const NSTR* t : texts) writetext(out, *t);
    writeint(out, static_cast<uint32_t>(packages));
}

int a_fentry::buildbin(nstream& out)
{
    NSTR low = name;
    low.lower();
    if (isdir()) {
        if (low.length()) writetext(out, low);   // the root's empty name is not written
        int files = 0;
        for (int i = 0; i < sub.count(); i++) files += sub[i]->buildbin(out);
        writetext(out, "");
        return files;
    }
    if (flags & extractbit) return 0;   // extracted files are no client's business
    writetext(out, low);
    writeint(out, size);
    writeint(out, crc);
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
    return root->buildbin(out);
}
