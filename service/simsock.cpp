// The datagram socket wrapper.
#include "service/simsock.h"
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

simsock::~simsock()
{
    if (fd != -1) close(fd);
}

int simsock::recvfrom(unsigned char* buf, int len, unsigned long* ip, int* port)
{
    sockaddr_in from;
    socklen_t fl = sizeof from;
    memset(&from, 0, sizeof from);
    int n = static_cast<int>(::recvfrom(fd, buf, len, 0, reinterpret_cast<sockaddr*>(&from), &fl));
    if (ip) *ip = from.sin_addr.s_addr;
    if (port) *port = ntohs(from.sin_port);
    return n;
}

int simsock::sendto(const unsigned char* buf, int len, unsigned long ip, int port)
{
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = static_cast<in_addr_t>(ip);
    to.sin_port = htons(static_cast<uint16_t>(port));
    return static_cast<int>(::sendto(fd, buf, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
}
