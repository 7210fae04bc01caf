// The datagram socket wrapper: single sends and receives, and the batches
// of sendmmsg and recvmmsg.
#include "service/simsock.h"
#include <arpa/inet.h>
#include <cstring>
#include <unistd.h>

namespace {

// Takes ip as already in network byte order and stores it unchanged; only the port is converted.
sockaddr_in inaddr(unsigned long ip, int port)
{
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = static_cast<in_addr_t>(ip);
    to.sin_port = htons(static_cast<uint16_t>(port));
    return to;
}

}

simsock::~simsock()
{
    if (fd != -1) close(fd);
}

int simsock::recvfrom(unsigned char* buf, int len, unsigned long* ip, int* port)
{
    sockaddr_in from;
    socklen_t fl = sizeof from;
    // Zeroed first, so when the receive fails the reported ip and port are 0 rather than leftover
    // stack bytes.
    memset(&from, 0, sizeof from);
    int n = static_cast<int>(::recvfrom(fd, buf, len, 0, reinterpret_cast<sockaddr*>(&from), &fl));
    if (ip) *ip = from.sin_addr.s_addr;
    if (port) *port = ntohs(from.sin_port);
    return n;
}

int simsock::sendto(const unsigned char* buf, int len, unsigned long ip, int port)
{
    sockaddr_in to = inaddr(ip, port);
    return static_cast<int>(::sendto(fd, buf, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
}

int simsock::recvbatch(unsigned char* buf, int len, int max, int* lens, unsigned long* ips, int* ports)
{
    mmsghdr msg[batchmax];
    iovec data[batchmax];
    sockaddr_in from[batchmax];
    // The header arrays below live on the stack with batchmax entries, so a larger max is cut to
    // fit them.
    if (max > batchmax) max = batchmax;
    memset(msg, 0, sizeof msg[0] * static_cast<size_t>(max));
    memset(from, 0, sizeof from[0] * static_cast<size_t>(max));
    for (int i = 0; i < max; i++) {
        // Slot i starts i * len bytes into buf, so buf must hold max * len bytes.
        data[i].iov_base = buf + static_cast<size_t>(i) * static_cast<size_t>(len);
        data[i].iov_len = static_cast<size_t>(len);
        msg[i].msg_hdr.msg_iov = &data[i];
        msg[i].msg_hdr.msg_iovlen = 1;
        msg[i].msg_hdr.msg_name = &from[i];
        msg[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    // On failure n is -1 and the loop below copies nothing.
    int n = recvmmsg(fd, msg, static_cast<unsigned>(max), MSG_WAITFORONE, nullptr);
    for (int i = 0; i < n; i++) {
        lens[i] = static_cast<int>(msg[i].msg_len);
        ips[i] = from[i].sin_addr.s_addr;
        ports[i] = ntohs(from[i].sin_port);
    }
    return n;
}

void simsock::gather(const unsigned char* buf, int len, unsigned long ip, int port)
{
    // Sending a full batch first keeps i below batchmax.
    if (gathered == batchmax) sendgathered();
    int i = gathered++;
    outto[i] = inaddr(ip, port);
    outdata[i].iov_base = const_cast<unsigned char*>(buf);
    outdata[i].iov_len = static_cast<size_t>(len);
    // Clearing the whole header leaves no control data or flags from an earlier use of this entry.
    memset(&outmsg[i], 0, sizeof outmsg[i]);
    outmsg[i].msg_hdr.msg_iov = &outdata[i];
    outmsg[i].msg_hdr.msg_iovlen = 1;
    outmsg[i].msg_hdr.msg_name = &outto[i];
    outmsg[i].msg_hdr.msg_namelen = sizeof outto[i];
}

// sendmmsg stops at the first datagram that fails and gives how many went
// before it (-1 when it was the first), so the call starts again after it.
int simsock::sendgathered()
{
    int sent = 0;
    for (int at = 0; at < gathered;) {
        // Example: five gathered and the third fails: the first call gives 2, at becomes 3, and
        // the second call sends the last two; a -1 becomes 0, so at still steps past the failed
        // one.
        int n = sendmmsg(fd, outmsg + at, static_cast<unsigned>(gathered - at), 0);
        if (n < 0) n = 0;
        // sendmmsg sets msg_len of each sent entry to the bytes it took.
        for (int i = at; i < at + n; i++) handedbytes += outmsg[i].msg_len;
        handed += static_cast<uint64_t>(n);
        sent += n;
        at += n + 1;
    }
    gathered = 0;
    return sent;
}
