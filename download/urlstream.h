// A source read like a file: a local path, or a URL fetched through
// libcurl's multi interface into a bounded memory buffer. The transfer runs
// only while the caller opens or reads; one multi handle serves all streams.
// Every failure leaves a one-line reason for the operator (urlreason).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <curl/curl.h>

// One open stream, made by url_fopen (malloc, zero-filled) and freed by
// url_fclose.
// Invariant: 0 <= start <= fill <= capacity <= max(urlbuffermax, largest
// single delivery); the bytes not yet handed out are buffer[start, fill).
struct fcurl_data {
    int32_t kind;          // 0 none, 1 local file, 2 URL transfer
    union {
        FILE* file;        // kind 1
        void* easy;        // kind 2: the libcurl easy handle
    } handle;
    char* buffer;          // malloc family; null until the first delivery
    int32_t capacity;
    int32_t fill;          // end of the buffered bytes
    int32_t running;       // 1 until this stream's transfer has ended
    int32_t start;         // first buffered byte not yet handed out
    int32_t failed;        // the transfer ended with an error after body bytes
    int32_t paused;        // the transfer waits for room in the buffer
    char* source;          // malloc'ed copy of what was opened, for the reasons
    char phrase[64];       // kind 2: reason phrase of the last HTTP status line, if any
    char curlerror[CURL_ERROR_SIZE];   // kind 2: libcurl's own words on a failure
};

extern CURLM* multi_handle;   // null until the first URL open; never cleaned up

// A transfer whose reader waits this long without receiving a byte is given
// up as failed (also before the first byte): 60 s, in ms, is far beyond a
// slow but living server and short enough that a start-up does not hang.
const int stalllimitms = 60000;
// The limit in force; it starts at stalllimitms, and tests lower it.
extern int urlstallms;
// The buffer grows to this many bytes at most; beyond it the transfer is
// paused until the reader has taken the data out.
extern int urlbuffermax;

// Opens a local file, or starts a transfer and runs it until the first body
// byte has arrived. Gives null when the transfer ends before any body byte:
// name not resolved, connection refused, TLS failure, an HTTP status of 400
// or above, too many redirects or one to a protocol other than http, https,
// ftp and ftps, or an empty body.
fcurl_data* url_fopen(const char* url, const char* mode);
// Starts a transfer of url from byte `from` on (a range request when from
// is above 0; a server may ignore it and send everything), never a local
// file. Gives null as url_fopen does; status gets the protocol's answer
// code either way (an HTTP status: 206 for a range, 200 for all), 0 when
// no answer came.
fcurl_data* url_fopenat(const char* url, uint64_t from, long& status);
// Reads up to size * count bytes and gives the number of whole items; a
// partial last item is consumed too. 0: nothing more will come; url_ferror
// then tells an end of data from a failure.
size_t url_fread(void* ptr, size_t size, size_t count, fcurl_data* stream);
// Nonzero when the source failed after data had arrived (connection cut,
// transport error, stall); the bytes read so far are then incomplete.
int url_ferror(fcurl_data* stream);
// Why the last url_fopen gave null or the last stream failed, as one line
// for the operator: "HTTP 404 Not Found", "connection refused", "host not
// found", "no data for 60 s", libcurl's TLS or transfer error, or "cannot
// read PATH (system reason)" for a local path. Empty until something fails;
// the layer is single-threaded, so the latest failure wins.
const char* urlreason();
// Closes and frees the stream: fclose's result for a file, 0 for a URL, -1
// (errno EBADF) for an unknown kind.
int url_fclose(fcurl_data* stream);

// Runs the transfer until at least `want` bytes are buffered, the buffer is
// full (transfer paused) or the transfer has ended. Gives 0 when there was
// nothing to do, else 1. A wait with no delivery for urlstallms ends the
// transfer as failed.
int curl_fill_buffer(fcurl_data* stream, int want);
// Drops the first n buffered bytes. Gives 0.
int curl_use_buffer(fcurl_data* stream, int n);
// libcurl's write callback: appends a delivery to the stream's buffer, or
// pauses the transfer when the buffer is at its bound and still holds data.
size_t write_callback(char* data, size_t size, size_t count, void* stream);
