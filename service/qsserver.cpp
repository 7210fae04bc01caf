// Service state. (Request handling and the timed duties come next.)
#include "service/qsserver.h"
#include <cstdlib>

struct qsserver::clientjob {
};

qsserver::qsserver() : buffer(new unsigned char[65536])
{
    const char* host = getenv("QUILLSYNC_BROWSERHOST");
    browserhost = host && *host ? host : "localhost";
}

qsserver::~qsserver()
{
    delete[] buffer;
}

void qsserver::onwait(bool readable)
{
    if (readable) fd_read();
    else poll();
}

void qsserver::fd_read()
{
    unsigned char* b = buffer;
    recvfrom(b, 65536, nullptr, nullptr);
}

void qsserver::poll() {}
void qsserver::slowstream() {}
