// The builder: questions first, then every package in settings order (from
// its cache file or fetched afresh), then compression and the store.
//
// A package cache file ("<archive>-package.tmp") holds the package's content
// checksum (u32, little-endian) followed by the package record exactly as it
// went into the block; the record's length is the file length minus 4.
#include "infoblock/builder.h"
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <zlib.h>
#include "base/filenames.h"
#include "base/le.h"
#include "base/nstream.h"
#include "download/download.h"
#include "infoblock/atomicfile.h"
#include "infoblock/layoutread.h"
#include "infoblock/store.h"
#include "package/zipper.h"

namespace {

// The answer so far in all-mode: once yesAll or nOall was chosen, on the
// console or in advance, every later question is answered with it. End of
// input counts as nOall.
struct asker {
    bool allmode = false;
    bool allanswer = false;

    explicit asker(int answers) : allmode(answers != askconsole), allanswer(answers == answeryes) {}

    bool ask(const NSTR& archive)
    {
        printf("Download and index %s - Yes,No,yesAll,nOall (Y/N/A/O) ? ", static_cast<const char*>(archive));
        fflush(stdout);
        if (allmode) {
            puts(allanswer ? "Y" : "N");
            return allanswer;
        }
        for (;;) {
            int c = getc(stdin);
            switch (c) {
            case 'y': case 'Y': return true;
            case 'n': case 'N': return false;
            case 'a': case 'A': allmode = true; allanswer = true; return true;
            case 'o': case 'O': allmode = true; allanswer = false; return false;
            case EOF:
                // No typed answer ended the question's line, so end it here.
                allmode = true;
                allanswer = false;
                puts("N");
                return false;
            default: break;
            }
        }
    }
};

// A package given as a local path whose size is no longer that of the
// archive its cache record was made from: the record would give players
// wrong sizes and CRCs. A path that is gone keeps its record, since
// fetching it would fail; a URL is never asked, as that costs what the
// cache saves.
bool localchanged(const char* url, uint32_t archivesize)
{
    struct stat st;
    return stat(url, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint32_t>(st.st_size) != archivesize;
}

enum { cacheused, cachemissing, cachestale };

// Appends a cached record to the block, or gives why not. A cache file
// shorter than its 4-byte checksum, one that cannot be read whole, or one
// whose record is not exactly one package record counts as missing: a
// damaged record would go to every client as part of the block.
int readcache(const NSTR& cache, const NSTR& url, nmemfile& block, uint64_t& seed)
{
    FILE* f = fopen(cache, "rb");
    if (!f) return cachemissing;
    int got = cachemissing;
    long len = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
    unsigned char sum[4];
    if (len >= 4 && len - 4 <= 0x7FFFFFFFL && fseek(f, 0, SEEK_SET) == 0 && fread(sum, 1, 4, f) == 4) {
        nmemfile record(static_cast<unsigned long>(len - 4));
        layoutpackage check;
        if (fread(record.getbuf(), 1, len - 4, f) == static_cast<size_t>(len - 4) &&
            layoutreader(record.getbuf(), static_cast<uint32_t>(len - 4)).onepackage(check)) {
            got = localchanged(url, check.archivesize) ? cachestale : cacheused;
        }
        if (got == cacheused) {
            record.setsize(len - 4);
            printf("%s read..\n", static_cast<const char*>(cache));
            seed ^= static_cast<uint64_t>(getle32(sum)) << 32;
            block.write(record.getbuf(), record.getsize());
        }
    }
    fclose(f);
    return got;
}

void writecache(const NSTR& cache, uint32_t checksum, nmemfile& record)
{
    unsigned char sum[4];
    putle32(sum, checksum);
    if (!writeatomic(cache, sum, 4, record.getbuf(), record.getsize()))
        printf("Warning: Could not write %s\n", static_cast<const char*>(cache));
}

// Reads the downloaded archive into a package record; prints why it failed.
bool indexpackage(const NSTR& url, const NSTR& archive, int prio, nmemfile& record, uint32_t& checksum)
{
    zipper z(archive, prio);
    z.url = url;
    printf("Scanning %s...\n", static_cast<const char*>(archive));
    if (!z.readqsblock()) {
        puts("Error: Problems reading the Quill-Sync block");
        return false;
    }
    if (!z.blockfound) puts("Warning: No Quill-Sync block found, using simple installation method");
    printf("Package name: %s\nInfo URL    : %s\n", static_cast<const char*>(z.name),
           static_cast<const char*>(z.infourl));
    if (!z.buildentrytree()) {
        puts(z.crcerror ? "Error: CRC32 error verifying archive" : "Error: Problems reading the archive");
        return false;
    }
    if (buildbin(record, z) == 0) {
        puts("Error: No required files in package (no install/installpath command detected)");
        return false;
    }
    checksum = z.crcxor;
    return true;
}

bool fetchpackage(const NSTR& url, int prio, const NSTR& archive, const NSTR& cache, nmemfile& block,
                  uint64_t& seed)
{
    nmemfile record(4096);
    if (!download(url, archive)) return false;
    uint32_t checksum = 0;
    if (!indexpackage(url, archive, prio, record, checksum)) return false;
    seed ^= static_cast<uint64_t>(checksum) << 32;
    writecache(cache, checksum, record);
    block.write(record.getbuf(), record.getsize());
    // A package given as a local path that already is its own archive file
    // stays where the operator put it.
    if (!samefile(url, archive)) {
        printf("Deleting local copy of %s\n", static_cast<const char*>(archive));
        remove(archive);
    }
    return true;
}

// Compressed block: u32 length of the block, then the zlib stream.
bool compressandstore(nmemfile& block, uint64_t& seed, chunklist& chunks, uint64_t& id)
{
    uLong len = block.getsize();
    uLongf clen = len + len / 10 + 12;   // enough for compress at the default level
    if (clen < compressBound(len)) clen = compressBound(len);
    narray<unsigned char> buf;
    buf.count(static_cast<int>(clen + 4));
    putle32(buf.data, static_cast<uint32_t>(len));
    int rc = compress(buf.data + 4, &clen, block.getbuf(), len);
    if (rc != Z_OK) {
        puts("Error: ZLIB reported error when compressing the addon info block");
        return false;
    }
    printf("Addon info chunk created and compressed from %d to %d bytes\n", static_cast<int>(len),
           static_cast<int>(clen));
    return storeblock(buf.data, static_cast<uint32_t>(clen + 4), seed, chunks, id);
}

// False, after the message, when two packages share an archive name: the
// second would overwrite the first's local copy and cache file.
bool archivesapart(const narray<NSTR>& urls)
{
    for (int i = 0; i < urls.count(); i++) {
        if (sharesarchive(urls, i) < 0) continue;
        NSTR name = filenamefromurl(urls.data[i]);
        printf("Error: Two packages share the archive name %s\n", static_cast<const char*>(name));
        return false;
    }
    return true;
}

}

int sharesarchive(const narray<NSTR>& urls, int i)
{
    // Compared byte for byte, as the file system compares the file names.
    NSTR name = filenamefromurl(urls.data[i]);
    for (int j = 0; j < i; j++) {
        NSTR other = filenamefromurl(urls.data[j]);
        if (other.length() == name.length() && memcmp(other, name, name.length()) == 0) return j;
    }
    return -1;
}

bool buildchunk(const char* const texts[headertexts], const narray<NSTR>& urls, const narray<int>& prios,
                uint64_t& seed, chunklist& chunks, uint64_t& id, int answers)
{
    if (!archivesapart(urls)) return false;
    nmemfile block(4096);
    writeheader(block, texts, urls.count());
    narray<bool> fresh;
    asker q(answers);
    for (int i = 0; i < urls.count(); i++) fresh[i] = q.ask(filenamefromurl(urls.data[i]));
    for (int i = 0; i < urls.count(); i++) {
        NSTR archive = filenamefromurl(urls.data[i]);
        NSTR cache = archive + cachesuffix;
        if (!fresh[i]) {
            int c = readcache(cache, urls.data[i], block, seed);
            if (c == cacheused) continue;
            if (c == cachestale)
                printf("Package %s changed on disk; indexing it again\n", static_cast<const char*>(archive));
            else
                printf("No information block for %s found, forced to download\n", static_cast<const char*>(archive));
        }
        if (!fetchpackage(urls.data[i], prios.data[i], archive, cache, block, seed)) return false;
    }
    return compressandstore(block, seed, chunks, id);
}
