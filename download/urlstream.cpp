// The URL stream: a local file, or a libcurl transfer buffered in memory.
// The buffer is read from an offset and compacted only when a delivery needs
// the room, and it never grows past urlbuffermax: a full buffer pauses the
// transfer, so memory stays flat however large the source is.
#include "download/urlstream.h"
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include "base/shims.h"

CURLM* multi_handle = nullptr;
int urlstallms = 60000;
int urlbuffermax = 1 << 20;

// The longest single wait on libcurl's descriptors; libcurl shortens it
// when its own timers (name resolution, redirects) are due sooner.
static const int pollms = 1000;

static int buffered(const fcurl_data* s) { return s->fill - s->start; }

static CURL* easyof(const fcurl_data* s) { return static_cast<CURL*>(s->handle.easy); }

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
        if (m->data.result != CURLE_OK) s->failed = 1;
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
        return false;
    }
    s->running = 1;
    return true;
}

fcurl_data* url_fopen(const char* url, const char* mode)
{
    fcurl_data* s = static_cast<fcurl_data*>(calloc(1, sizeof(fcurl_data)));
    if (!s) return nullptr;
    FILE* f = fopen(url, mode);
    if (f) {
        s->kind = 1;
        s->handle.file = f;
        return s;
    }
    if (!startcurl(s, url)) {
        free(s);
        return nullptr;
    }
    perform();
    curl_fill_buffer(s, 1);
    if (buffered(s) == 0) {
        url_fclose(s);
        return nullptr;
    }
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
    if (s->kind == 1) return fread(ptr, size, count, s->handle.file);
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
    free(s->buffer);
    free(s);
    return result;
}

fcurl_data* url_fopenat(const char* url, uint64_t from, long& status)
{
    status = 0;
    fcurl_data* s = static_cast<fcurl_data*>(calloc(1, sizeof(fcurl_data)));
    if (!s) return nullptr;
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
        url_fclose(s);
        return nullptr;
    }
    return s;
}
