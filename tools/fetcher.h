// The client's side of the UDP protocol: a query with the password, and the
// fetch of all chunks with requests again for missing or damaged ones. One
// socket, connected to the server, so only its datagrams are read.
#pragma once
#include <cstdint>
#include <netinet/in.h>
#include "base/nstr.h"

#include "base/narray.h"

class nmemfile;
class chunkcollect;
class progress;

class fetcher {
public:
    enum { accepted = 1, wrongpassword = 0, noanswer = -1 };

    int fd = -1;
    sockaddr_in server = {};
    NSTR where;                // HOST:PORT as given, for messages
    int version = 1040;        // client version sent in the query
    NSTR password;
    int timeout = 2000;        // ms to wait for an answer, and the quiet interval
    int tries = 5;             // queries sent, and fruitless rounds of asking again
    bool tty = false;          // progress as a bar
    bool refused = false;      // the host said nobody listens at that port; ends the wait
    bool unresolved = false;   // open failed because the host name did not resolve
    bool wrong = false;        // the server refused the password

    // The last accepted query answer.
    int chunkcount = 0;
    uint64_t blockid = 0;
    bool hasstate = false;     // version 1040 and above
    uint32_t stateage = 0;     // ms since the game state last changed
    uint16_t gamestate = 0;    // 0xFFFF: no current report

    NSTR error;                // why the last operation failed

    fetcher() {}
    ~fetcher();
    fetcher(const fetcher&) = delete;
    fetcher& operator=(const fetcher&) = delete;

    bool open(const char* host, int port);
    int query();
    // Gives the compressed block: every chunk's payload in index order.
    bool fetch(nmemfile& compressed);

private:
    bool send(const unsigned char* d, int n);
    // One datagram into buf within ms; gives its length, -1 when none came
    // in time, -2 when the socket failed, -3 when the port is unreachable.
    int receive(unsigned char* buf, int size, uint32_t ms);
    bool unreachable();
    bool sendquery();
    bool answer(const unsigned char* d, int n, bool& bad);
    bool fail(const char* text);
    bool askagain(chunkcollect& got, const narray<int>& missing, progress& bar);
    bool gaveup(const chunkcollect& got);
};
