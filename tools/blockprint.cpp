// Text form: one "label : value" line per field, the file tree indented two
// spaces a level with size and CRC-32 (hex) per file. JSON form: the same
// fields; block ids and CRC-32s as hex strings, sizes as numbers.
#include "tools/blockprint.h"
#include <cinttypes>
#include <cstring>

void puttext(FILE* out, const char* s)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; p++) {
        if (*p < 32 || *p == 127) fprintf(out, "\\x%02x", *p);
        else fputc(*p, out);
    }
}

void putjson(FILE* out, const char* s)
{
    fputc('"', out);
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; p++) {
        if (*p == '"' || *p == '\\') fprintf(out, "\\%c", *p);
        else if (*p < 32 || *p >= 127) fprintf(out, "\\u%04x", *p);
        else fputc(*p, out);
    }
    fputc('"', out);
}

static void field(FILE* out, int indent, const char* label, const char* value)
{
    fprintf(out, "%*s%-14s: ", indent, "", label);
    puttext(out, value);
    fputc('\n', out);
}

static const char* headerlabels[layoutblock::textcount] = {
    "server name", "server info", "server admin", "voice server", "deactivate",
    "reserved 6", "reserved 7", "reserved 8", "reserved 9", "reserved 10"};
static const char* headerkeys[layoutblock::textcount] = {
    "servername", "serverinfo", "serveradmin", "voiceserver", "deactivate",
    "reserved6", "reserved7", "reserved8", "reserved9", "reserved10"};

static void treetext(FILE* out, const narray<autoptr<layoutentry> >& list, int indent)
{
    for (int i = 0; i < list.cnt; i++) {
        const layoutentry& e = *list.data[i];
        fprintf(out, "%*s", indent, "");
        puttext(out, e.name);
        if (e.isdir()) {
            fputc('\n', out);
            treetext(out, e.sub, indent + 2);
            continue;
        }
        int used = indent + static_cast<int>(strlen(e.name));
        fprintf(out, "%*s%10u  %08x\n", used < 44 ? 44 - used : 1, "", e.size, e.crc);
    }
}

static void packagetext(FILE* out, const layoutpackage& p, int indent)
{
    char num[32];
    field(out, indent, "url", p.url);
    snprintf(num, sizeof num, "%u bytes", p.archivesize);
    field(out, indent, "archive size", num);
    field(out, indent, "name", p.name);
    field(out, indent, "info url", p.infourl);
    if (p.reserved1.length() > 0) field(out, indent, "reserved 1", p.reserved1);
    if (p.reserved2.length() > 0) field(out, indent, "reserved 2", p.reserved2);
    snprintf(num, sizeof num, "%d%s", p.prio, p.prio == 3 ? " (optional)" : p.prio == 10 ? " (required)" : "");
    field(out, indent, "priority", num);
    snprintf(num, sizeof num, "%d", p.filecount);
    field(out, indent, "files", num);
    treetext(out, p.files, indent + 2);
}

static void blocktext(FILE* out, const layoutblock& b)
{
    for (int i = 0; i < layoutblock::textcount; i++)
        if (i < layoutblock::reserved6 || b.texts[i].length() > 0) field(out, 0, headerlabels[i], b.texts[i]);
    char num[16];
    snprintf(num, sizeof num, "%d", b.packages.cnt);
    field(out, 0, "packages", num);
    for (int i = 0; i < b.packages.cnt; i++) {
        fprintf(out, "\npackage %d\n", i + 1);
        packagetext(out, *b.packages.data[i], 2);
    }
}

void printtext(FILE* out, const blockfile& f, const char* source)
{
    char num[64];
    puttext(out, source);
    fprintf(out, ": %s\n", kindname(f.kind));
    if (f.kind == blockfile::store) {
        snprintf(num, sizeof num, "%" PRIx64, f.blockid);
        field(out, 0, "block id", num);
        snprintf(num, sizeof num, "%d (%u bytes compressed)", f.chunks, f.compressed);
        field(out, 0, "chunks", num);
    }
    if (f.kind == blockfile::cache) {
        snprintf(num, sizeof num, "%08x", f.checksum);
        field(out, 0, "checksum", num);
        packagetext(out, f.pkg, 0);
        return;
    }
    snprintf(num, sizeof num, "%u bytes", f.blocksize);
    field(out, 0, "block size", num);
    blocktext(out, f.blk);
}

static void treejson(FILE* out, const narray<autoptr<layoutentry> >& list)
{
    fputc('[', out);
    for (int i = 0; i < list.cnt; i++) {
        const layoutentry& e = *list.data[i];
        fputs(i ? ",{\"name\":" : "{\"name\":", out);
        putjson(out, e.name);
        if (e.isdir()) {
            fputs(",\"files\":", out);
            treejson(out, e.sub);
        } else {
            fprintf(out, ",\"size\":%u,\"crc\":\"%08x\"", e.size, e.crc);
        }
        fputc('}', out);
    }
    fputc(']', out);
}

static void keyjson(FILE* out, const char* key, const char* value)
{
    fprintf(out, ",\"%s\":", key);
    putjson(out, value);
}

static void packagejson(FILE* out, const layoutpackage& p)
{
    fputs("{\"url\":", out);
    putjson(out, p.url);
    fprintf(out, ",\"archivesize\":%u", p.archivesize);
    keyjson(out, "name", p.name);
    keyjson(out, "infourl", p.infourl);
    keyjson(out, "reserved1", p.reserved1);
    keyjson(out, "reserved2", p.reserved2);
    fprintf(out, ",\"priority\":%d,\"filecount\":%d,\"files\":", p.prio, p.filecount);
    treejson(out, p.files);
    fputc('}', out);
}

void printjson(FILE* out, const blockfile& f, const char* source)
{
    static const char* kinds[] = {"none", "store", "block", "cache"};
    fputs("{\"file\":", out);
    putjson(out, source);
    fprintf(out, ",\"kind\":\"%s\"", kinds[f.kind]);
    if (f.kind == blockfile::store)
        fprintf(out, ",\"blockid\":\"%" PRIx64 "\",\"chunks\":%d,\"compressedsize\":%u", f.blockid, f.chunks,
                f.compressed);
    if (f.kind == blockfile::cache) {
        fprintf(out, ",\"checksum\":\"%08x\",\"package\":", f.checksum);
        packagejson(out, f.pkg);
        fputs("}\n", out);
        return;
    }
    fprintf(out, ",\"blocksize\":%u,\"block\":{\"version\":%d", f.blocksize, f.blk.version);
    for (int i = 0; i < layoutblock::textcount; i++) keyjson(out, headerkeys[i], f.blk.texts[i]);
    fputs(",\"packages\":[", out);
    for (int i = 0; i < f.blk.packages.cnt; i++) {
        if (i) fputc(',', out);
        packagejson(out, *f.blk.packages.data[i]);
    }
    fputs("]}}\n", out);
}
