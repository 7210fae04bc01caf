// The settings against the stored block: the block is unpacked from its
// chunks and walked for its package heads, which are then matched with the
// settings' packages by archive name.
#include "server/drift.h"
#include <cstdio>
#include <cstring>
#include "base/nstream.h"
#include "download/download.h"
#include "infoblock/layoutread.h"
#include "infoblock/packed.h"
#include "server/globals.h"
#include "server/settings.h"

namespace {

struct storedpackage {
    NSTR url;
    int32_t prio = 0;
    bool matched = false;
};

// Keeps the head of every package record; the file trees are not needed.
class headkeeper : public layoutvisitor {
public:
    narray<storedpackage> heads;
    void package(const layoutpackage& p) override
    {
        storedpackage& s = heads[heads.count()];
        s.url = p.url;
        s.prio = p.prio;
    }
    void folder(const char*, int) override {}
    void folderend(int) override {}
    void file(const char*, uint32_t, uint32_t, int) override {}
    void packageend() override {}
};

void add(narray<driftitem>& out, int kind, const NSTR& name)
{
    driftitem& d = out[out.count()];
    d.kind = kind;
    d.name = name;
}

// The unmatched stored package with this archive name, or -1.
int findstored(narray<storedpackage>& heads, const NSTR& archive)
{
    for (int j = 0; j < heads.count(); j++)
        if (!heads.data[j].matched && strcmp(filenamefromurl(heads.data[j].url), archive) == 0) return j;
    return -1;
}

void comparepackages(narray<storedpackage>& heads, narray<driftitem>& out)
{
    for (int i = 0; i < package.count(); i++) {
        NSTR archive = filenamefromurl(package.data[i]);
        int j = findstored(heads, archive);
        if (j < 0) {
            add(out, pkgadded, archive);
            continue;
        }
        heads.data[j].matched = true;
        if (strcmp(heads.data[j].url, package.data[i]) != 0) add(out, urlchanged, archive);
        if (heads.data[j].prio != packageprio.data[i]) add(out, priochanged, archive);
    }
    for (int j = 0; j < heads.count(); j++)
        if (!heads.data[j].matched) add(out, pkgremoved, filenamefromurl(heads.data[j].url));
}

}

bool settingsdrift(const chunklist& chunks, narray<driftitem>& out)
{
    nmemfile packed(uint32_t(chunks.count()) * chunkpart::maxpayload);
    joinchunks(chunks, packed);
    nmemfile block(4096);
    NSTR why;
    if (!inflateblock(packed.getbuf(), packed.getsize(), &block, why)) return false;
    headkeeper keeper;
    layoutblock head;
    if (!layoutreader(block.getbuf(), block.getsize(), &keeper).block(head)) return false;
    // The settings keys of the header texts, in block order.
    const NSTR* texts[] = {&sname, &surl, &admin, &teamspeak, &deactivate};
    const int keys[] = {keyservername, keyserverinfo, keyserveradmin, keyteamspeak, keydeactivate};
    for (int t = 0; t < 5; t++)
        if (strcmp(*texts[t], head.texts[t]) != 0) add(out, textchanged, settingkeys[keys[t]]);
    comparepackages(keeper.heads, out);
    return true;
}

NSTR driftphrase(const driftitem& d)
{
    // In the order of the kinds.
    static const char* const lead[] = {"added ", "removed ", "new URL for ", "new priority for ", "new "};
    return NSTR(lead[d.kind]) + d.name;
}

NSTR driftsummary(const narray<driftitem>& items)
{
    // Enough to say what kind of change it is; the check lists them all.
    const int shown = 4;
    NSTR s;
    for (int i = 0; i < items.count() && i < shown; i++) {
        if (i) s += ", ";
        s += driftphrase(items.data[i]);
    }
    if (items.count() > shown) {
        char more[32];
        snprintf(more, sizeof more, " and %d more", items.count() - shown);
        s += more;
    }
    return s;
}
