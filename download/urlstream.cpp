// The URL stream: a local file, or a libcurl transfer buffered in memory.
// The buffer is read from an offset and compacted only when a delivery needs
// the room, and it never grows past urlbuffermax: a full buffer pauses the
// transfer, so memory stays flat however large the source is. Each failure
// is put in words where it is seen, for the caller to print.
#include "download/urlstream.h"
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include "base/shims.h"

CURLM* multi_handle = nullptr;
int urlstallms = stalllimitms;
int urlbuffermax = 1 << 20;

// One line of text; longer reasons are cut.
static char reason[256];

const char* urlreason() { return reason; }

static void setreason(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void setreason(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
}

// The longest single wait on libcurl's descriptors; libcurl shortens it
// when its own timers (name resolution, redirects) are due sooner.
static const int pollms = 1000;

static int buffered(const fcurl_data* s) { return s->fill - s->start; }

static CURL* easyof(const fcurl_data* s) { return static_cast<CURL*>(s->handle.easy); }

static const char* sourceof(const fcurl_data* s) { return s->source ? s->source : "?"; }

// The standard phrases of the failure statuses, for an answer that carries
// none (HTTP/2 has no phrase at all); "" for a status not listed.
static const char* standardphrase(long status)
{
    static const struct {
        long status;
        const char* phrase;
    } phrases[] = {
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Content Too Large"},
        {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"}, {421, "Misdirected Request"}, {422, "Unprocessable Content"},
        {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {511, "Network Authentication Required"},
    };
    for (const auto& p : phrases)
        if (p.status == status) return p.phrase;
    return "";
}

// Puts a transfer's failure in words: the HTTP status with the server's own
// phrase or else the standard one, the two failures an operator meets most
// in short words, and libcurl's own text for the rest (TLS among them).
static void failreason(fcurl_data* s, CURLcode result)
{
    long value = 0;
    if (result == CURLE_HTTP_RETURNED_ERROR) {
        curl_easy_getinfo(easyof(s), CURLINFO_RESPONSE_CODE, &value);
        const char* phrase = s->phrase[0] ? s->phrase : standardphrase(value);
        setreason(*phrase ? "HTTP %ld %s" : "HTTP %ld", value, phrase);
        return;
    }
    if (result == CURLE_COULDNT_RESOLVE_HOST) return setreason("host not found");
    if (result == CURLE_COULDNT_CONNECT && curl_easy_getinfo(easyof(s), CURLINFO_OS_ERRNO, &value) == CURLE_OK &&
        value == ECONNREFUSED)
        return setreason("connection refused");
    setreason("%s", s->curlerror[0] ? s->curlerror : curl_easy_strerror(result));
}

// Marks the streams whose transfers libcurl reports as ended.
static void collectdone()
{
    CURLMsg* m;
    int left;
    while ((m = curl_multi_info_read(multi_handle, &left))) {
        if (m->msg != CURLMSG_DONE) continue;
        char* owner = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &owner);
        fcurl_data* s = reinterpret_cast<fcurl_data*>(owner);
        if (!s) continue;
        s->running = 0;
        if (m->data.result == CURLE_OK) continue;
        s->failed = 1;
        failreason(s, m->data.result);
    }
}

static void perform()
{
    int active;
    while (curl_multi_perform(multi_handle, &active) == CURLM_CALL_MULTI_PERFORM) {}
    collectdone();
}

// Ends a transfer that has stalled; libcurl forgets it at once.
static void giveup(fcurl_data* s)
{
    curl_multi_remove_handle(multi_handle, easyof(s));
    s->running = 0;
    s->failed = 1;
    s->paused = 0;
    if (urlstallms % 1000 == 0) setreason("no data for %d s", urlstallms / 1000);
    else setreason("no data for %.1f s", urlstallms / 1000.0);
}

size_t write_callback(char* data, size_t size, size_t count, void* stream)
{
    fcurl_data* s = static_cast<fcurl_data*>(stream);
    size_t n = size * count;
    if (n > static_cast<size_t>(s->capacity - s->fill) && s->start > 0) {
        memmove(s->buffer, s->buffer + s->start, buffered(s));
        s->fill -= s->start;
        s->start = 0;
    }
    size_t room = static_cast<size_t>(s->capacity - s->fill);
    if (n > room) {
        size_t need = static_cast<size_t>(s->fill) + n;
        // While the reader still has data, wait for it rather than grow; an
        // empty buffer takes any delivery, or the transfer could not go on.
        if (need > static_cast<size_t>(urlbuffermax) && s->fill > 0) {
            s->paused = 1;
            return CURL_WRITEFUNC_PAUSE;
        }
        size_t cap = s->capacity ? 2 * static_cast<size_t>(s->capacity) : 65536;
        if (cap > static_cast<size_t>(urlbuffermax)) cap = urlbuffermax;
        if (cap < need) cap = need;
        char* grown = cap <= INT_MAX ? static_cast<char*>(realloc(s->buffer, cap)) : nullptr;
        if (grown) {
            s->buffer = grown;
            s->capacity = static_cast<int32_t>(cap);
        } else {
            fputs("callback buffer grow failed\n", stderr);
            n = room;
        }
    }
    if (n) memcpy(s->buffer + s->fill, data, n);
    s->fill += static_cast<int32_t>(n);
    return n;
}

// Keeps the phrase of each status line ("HTTP/1.1 404 Not Found"); after
// redirects the last one is the answer's own. The phrase comes from the
// server, so control bytes become '?' before it reaches a console.
static size_t header_callback(char* data, size_t size, size_t count, void* stream)
{
    fcurl_data* s = static_cast<fcurl_data*>(stream);
    size_t n = size * count;
    if (n < 5 || memcmp(data, "HTTP/", 5) != 0) return n;
    const char* end = data + n;
    while (end > data && (end[-1] == '\n' || end[-1] == '\r')) end--;
    const char* p = static_cast<const char*>(memchr(data, ' ', end - data));
    p = p ? static_cast<const char*>(memchr(p + 1, ' ', end - p - 1)) : nullptr;
    size_t k = 0;
    for (p = p ? p + 1 : end; p < end && k + 1 < sizeof s->phrase; p++, k++)
        s->phrase[k] = static_cast<unsigned char>(*p) < 32 || *p == 127 ? '?' : *p;
    s->phrase[k] = 0;
    return n;
}

// range: "N-" asks for the bytes from N on; null asks for all.
static bool startcurl(fcurl_data* s, const char* url, const char* range = nullptr)
{
    CURL* e = curl_easy_init();
    if (!e) return false;
    s->kind = 2;
    s->handle.easy = e;
    curl_easy_setopt(e, CURLOPT_URL, url);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, s);
    curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(e, CURLOPT_PRIVATE, s);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_callback);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, s);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->curlerror);
    // An error page is not the package: a status of 400 or above fails the
    // transfer before any body byte is delivered.
    curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https,ftp,ftps");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Fewer, larger socket reads; deliveries stay at most 16 KiB each.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    if (range) curl_easy_setopt(e, CURLOPT_RANGE, range);
    if (!multi_handle) multi_handle = curl_multi_init();
    if (!multi_handle || curl_multi_add_handle(multi_handle, e) != CURLM_OK) {
        curl_easy_cleanup(e);
        s->kind = 0;
        s->handle.easy = nullptr;
        return false;
    }
    s->running = 1;
    return true;
}

// A source without a scheme is meant as a local path, though libcurl is
// still given it when no such file opens; its failure is then the file's.
static fcurl_data* failopen(fcurl_data* s, const char* url, int openerror)
{
    if (!strstr(url, "://")) setreason("cannot read %s (%s)", url, strerror(openerror));
    else if (s->kind != 2) setreason("cannot start a transfer");
    else if (!s->failed) setreason("the server sent no data");
    url_fclose(s);
    return nullptr;
}

fcurl_data* url_fopen(const char* url, const char* mode)
{
    fcurl_data* s = static_cast<fcurl_data*>(calloc(1, sizeof(fcurl_data)));
    if (!s) {
        setreason("out of memory");
        return nullptr;
    }
    s->source = strdup(url);
    FILE* f = fopen(url, mode);
    if (f) {
        s->kind = 1;
        s->handle.file = f;
        return s;
    }
    int openerror = errno;
    if (!startcurl(s, url)) return failopen(s, url, openerror);
    perform();
    curl_fill_buffer(s, 1);
    if (buffered(s) == 0) return failopen(s, url, openerror);
    return s;
}

int curl_fill_buffer(fcurl_data* s, int want)
{
    if (!s->running || buffered(s) >= want) return 0;
    if (s->paused) {
        s->paused = 0;
        curl_easy_pause(easyof(s), CURLPAUSE_CONT);   // may deliver at once
    }
    uint32_t mark = GetTickCount();
    int seen = buffered(s);
    while (s->running && !s->paused && buffered(s) < want) {
        uint32_t waited = GetTickCount() - mark;
        if (waited >= static_cast<uint32_t>(urlstallms)) {
            giveup(s);
            break;
        }
        int wait = urlstallms - static_cast<int>(waited);
        int numfds;
        curl_multi_poll(multi_handle, nullptr, 0, wait < pollms ? wait : pollms, &numfds);
        perform();
        if (buffered(s) != seen) {
            seen = buffered(s);
            mark = GetTickCount();
        }
    }
    return 1;
}

int curl_use_buffer(fcurl_data* s, int n)
{
    s->start += n;
    if (s->start >= s->fill) s->start = s->fill = 0;   // the storage is kept for the next delivery
    return 0;
}

size_t url_fread(void* ptr, size_t size, size_t count, fcurl_data* s)
{
    if (s->kind == 1) {
        size_t n = fread(ptr, size, count, s->handle.file);
        if (n < count && ferror(s->handle.file)) setreason("cannot read %s (%s)", sourceof(s), strerror(errno));
        return n;
    }
    if (s->kind != 2) {
        errno = EBADF;
        return 0;
    }
    size_t want = size * count;
    if (want == 0) return 0;
    int w = want > INT_MAX ? INT_MAX : static_cast<int>(want);
    curl_fill_buffer(s, w);
    int k = buffered(s) < w ? buffered(s) : w;
    if (k == 0) return 0;
    memcpy(ptr, s->buffer + s->start, k);
    curl_use_buffer(s, k);
    return k / size;
}

int url_ferror(fcurl_data* s)
{
    if (s->kind == 1) return ferror(s->handle.file);
    return s->kind == 2 ? s->failed : 0;
}

int url_fclose(fcurl_data* s)
{
    int result = 0;
    if (s->kind == 1) {
        result = fclose(s->handle.file);
    } else if (s->kind == 2) {
        curl_multi_remove_handle(multi_handle, easyof(s));
        curl_easy_cleanup(easyof(s));
    } else {
        errno = EBADF;
        result = -1;
    }
    free(s->source);
    free(s->buffer);
    free(s);
    return result;
}

fcurl_data* url_fopenat(const char* url, uint64_t from, long& status)
{
    status = 0;
    reason[0] = 0;   // what this transfer gives, not an earlier one's
    fcurl_data* s = static_cast<fcurl_data*>(calloc(1, sizeof(fcurl_data)));
    if (!s) {
        setreason("out of memory");
        return nullptr;
    }
    char range[32];
    snprintf(range, sizeof range, "%llu-", static_cast<unsigned long long>(from));
    if (!startcurl(s, url, from ? range : nullptr)) {
        free(s);
        return nullptr;
    }
    perform();
    curl_fill_buffer(s, 1);
    curl_easy_getinfo(easyof(s), CURLINFO_RESPONSE_CODE, &status);
    if (buffered(s) == 0) {
        if (!reason[0]) setreason("the server sent no data");
        url_fclose(s);
        return nullptr;
    }
    return s;
}
