// Text form: one "label : value" line per field, the file tree indented two
// spaces a level with size and CRC-32 (hex) per file. JSON form: the same
// fields; block ids and CRC-32s as hex strings, sizes as numbers.
#include "tools/blockprint.h"
#include <cinttypes>
#include <cstring>

// Each byte below 32, and byte 127, becomes a four-character escape such as "\x09" for a tab.
// Bytes from 128 up are written unchanged.
void puttext(FILE* out, const char* s)
{
    // The cast to unsigned char makes bytes above 127 compare as 128 to 255. As signed values they
    // would be negative, fall under 32 and be escaped.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; p++) {
        if (*p < 32 || *p == 127) fprintf(out, "\\x%02x", *p);
        else fputc(*p, out);
    }
}

void putjson(FILE* out, const char* s)
{
    fputc('"', out);
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; p++) {
        // A quote or a backslash is written with a backslash in front, so a"b comes out as "a\"b".
        if (*p == '"' || *p == '\\') fprintf(out, "\\%c", *p);
        else if (*p < 32 || *p >= 127) fprintf(out, "\\u%04x", *p);
        else fputc(*p, out);
    }
    fputc('"', out);
}

static void field(FILE* out, int indent, const char* label, const char* value)
{
    // The label is padded to 14 columns after the indent, so the colons line up. With indent 2,
    // "url" gives "  url" followed by spaces up to the colon.
    fprintf(out, "%*s%-14s: ", indent, "", label);
    puttext(out, value);
    fputc('\n', out);
}

// Both tables are indexed like layoutblock::texts. The text form shows the reserved labels only
// for non-empty texts, while the JSON form writes every key.
static const char* headerlabels[layoutblock::textcount] = {
    "server name", "server info", "server admin", "voice server", "deactivate",
    "reserved 6", "reserved 7", "reserved 8", "reserved 9", "reserved 10"};
static const char* headerkeys[layoutblock::textcount] = {
    "servername", "serverinfo", "serveradmin", "voiceserver", "deactivate",
    "reserved6", "reserved7", "reserved8", "reserved9", "reserved10"};

namespace {

// The fields of a package record in text form, then its file tree indented
// two spaces a level below them. Numbered: each record under a "package N"
// line, as in a block; else one record alone, as in a cache file.
class textprinter : public layoutvisitor {
public:
    textprinter(FILE* out, int indent, bool numbered) : out(out), indent(indent), numbered(numbered) {}

    void package(const layoutpackage& p) override
    {
        // The number starts at 0 and is raised before it is printed, so the first record is headed
        // "package 1".
        if (numbered) fprintf(out, "\npackage %d\n", ++number);
        char num[32];
        field(out, indent, "url", p.url);
        snprintf(num, sizeof num, "%u bytes", p.archivesize);
        field(out, indent, "archive size", num);
        field(out, indent, "name", p.name);
        field(out, indent, "info url", p.infourl);
        // The reserved texts get a line only when they are non-empty.
        if (*p.reserved1) field(out, indent, "reserved 1", p.reserved1);
        if (*p.reserved2) field(out, indent, "reserved 2", p.reserved2);
        // Priorities 3 and 10 get a word after the number; any other value is printed as the bare
        // number.
        snprintf(num, sizeof num, "%d%s", p.prio, p.prio == 3 ? " (optional)" : p.prio == 10 ? " (required)" : "");
        field(out, indent, "priority", num);
        snprintf(num, sizeof num, "%d", p.filecount);
        field(out, indent, "files", num);
    }
    void folder(const char* name, int depth) override
    {
        fprintf(out, "%*s", at(depth), "");
        puttext(out, name);
        fputc('\n', out);
    }
    void file(const char* name, uint32_t size, uint32_t crc, int depth) override
    {
        fprintf(out, "%*s", at(depth), "");
        puttext(out, name);
        // The size column starts at column 44 when the name leaves room, otherwise after one
        // space. With indent 2 at depth 0, at() is 4, so "a.pbo" makes used 9 and the padding 35.
        int used = at(depth) + static_cast<int>(strlen(name));
        fprintf(out, "%*s%10u  %08x\n", used < 44 ? 44 - used : 1, "", size, crc);
    }
    // Text output needs no closing mark for a folder; the indentation alone shows where it ends.
    void folderend(int) override {}
    void packageend() override {}

private:
    FILE* out;
    int indent;   // of the record's fields
    bool numbered;
    int number = 0;

    // The file tree sits two spaces below the record's fields plus two per depth. With indent 2 at
    // depth 1 this gives 6.
    int at(int depth) const { return indent + 2 + 2 * depth; }
};

// Package records as JSON objects, separated by commas; a file list is an
// array of file objects and folder objects with their own "files" array.
class jsonprinter : public layoutvisitor {
public:
    explicit jsonprinter(FILE* out) : out(out) {}

    void package(const layoutpackage& p) override
    {
        // The counter puts a comma before every record except the first, whether the records sit
        // in the block's array or the cache file's single record.
        fputs(packages++ ? ",{\"url\":" : "{\"url\":", out);
        putjson(out, p.url);
        fprintf(out, ",\"archivesize\":%u", p.archivesize);
        keyjson(out, "name", p.name);
        keyjson(out, "infourl", p.infourl);
        keyjson(out, "reserved1", p.reserved1);
        keyjson(out, "reserved2", p.reserved2);
        // This opens the record's "files" array. Setting opened keeps the first entry from getting
        // a leading comma.
        fprintf(out, ",\"priority\":%d,\"filecount\":%d,\"files\":[", p.prio, p.filecount);
        opened = true;
    }
    void folder(const char* name, int) override
    {
        entry(name);
        fputs(",\"files\":[", out);
        opened = true;
    }
    // This closes the folder's "files" array and then its object. Clearing opened makes the next
    // sibling entry start with a comma.
    void folderend(int) override
    {
        fputs("]}", out);
        opened = false;
    }
    void file(const char* name, uint32_t size, uint32_t crc, int) override
    {
        entry(name);
        fprintf(out, ",\"size\":%u,\"crc\":\"%08x\"}", size, crc);
    }
    // This closes the record's "files" array and the record object that package opened.
    void packageend() override { fputs("]}", out); }

private:
    FILE* out;
    int packages = 0;
    bool opened = false;   // the last thing written opened a list

    static void keyjson(FILE* out, const char* key, const char* value)
    {
        fprintf(out, ",\"%s\":", key);
        putjson(out, value);
    }
    // An entry's start; every entry but a list's first follows a comma.
    void entry(const char* name)
    {
        fputs(opened ? "{\"name\":" : ",{\"name\":", out);
        opened = false;
        putjson(out, name);
    }
};

}

// Texts before reserved6 always get a line; the later ones only when non-empty. The declared
// package count follows, then each record is numbered with its fields indented two spaces.
static void blocktext(FILE* out, const blockfile& f)
{
    const layoutblock& b = f.blk;
    for (int i = 0; i < layoutblock::textcount; i++)
        if (i < layoutblock::reserved6 || *b.texts[i]) field(out, 0, headerlabels[i], b.texts[i]);
    char num[16];
    snprintf(num, sizeof num, "%d", b.declared);
    field(out, 0, "packages", num);
    textprinter packages(out, 2, true);
    f.walk(packages);
}

void printtext(FILE* out, const blockfile& f, const char* source)
{
    char num[64];
    puttext(out, source);
    fprintf(out, ": %s\n", kindname(f.kind));
    // In text form only a store file shows its block id and chunk count.
    if (f.kind == blockfile::store) {
        snprintf(num, sizeof num, "%" PRIx64, f.blockid);
        field(out, 0, "block id", num);
        snprintf(num, sizeof num, "%d (%u bytes compressed)", f.chunks, f.compressed);
        field(out, 0, "chunks", num);
    }
    // A cache file holds one record, printed unnumbered at indent 0. The return skips the block
    // size and header texts, which a cache file lacks.
    if (f.kind == blockfile::cache) {
        snprintf(num, sizeof num, "%08x", f.checksum);
        field(out, 0, "checksum", num);
        textprinter record(out, 0, false);
        f.walk(record);
        return;
    }
    snprintf(num, sizeof num, "%u bytes", f.blocksize);
    field(out, 0, "block size", num);
    blocktext(out, f);
}

void printjson(FILE* out, const blockfile& f, const char* source)
{
    // The table is indexed by f.kind, in the enum's order: none, store, block, cache.
    static const char* kinds[] = {"none", "store", "block", "cache"};
    fputs("{\"file\":", out);
    putjson(out, source);
    fprintf(out, ",\"kind\":\"%s\"", kinds[f.kind]);
    // A fetched block carries the id, chunk count and compressed size from the transfer, so these
    // fields appear for it as well as for a store file.
    if (f.kind == blockfile::store || f.fetched)
        fprintf(out, ",\"blockid\":\"%" PRIx64 "\",\"chunks\":%d,\"compressedsize\":%u", f.blockid, f.chunks,
                f.compressed);
    jsonprinter packages(out);
    if (f.kind == blockfile::cache) {
        // For a cache file, the walk writes its single record as the value of "package". The
        // printer's counter is still 0, so no comma comes before it.
        fprintf(out, ",\"checksum\":\"%08x\",\"package\":", f.checksum);
        f.walk(packages);
        fputs("}\n", out);
        return;
    }
    // Unlike the text form, JSON writes all header texts, including empty reserved ones.
    fprintf(out, ",\"blocksize\":%u,\"block\":{\"version\":%d", f.blocksize, f.blk.version);
    for (int i = 0; i < layoutblock::textcount; i++) {
        fprintf(out, ",\"%s\":", headerkeys[i]);
        putjson(out, f.blk.texts[i]);
    }
    fputs(",\"packages\":[", out);
    f.walk(packages);
    // This closes the packages array, the block object and the outer object.
    fputs("]}}\n", out);
}
