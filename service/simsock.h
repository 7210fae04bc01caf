// The service's IPv4 datagram socket. Addresses travel in network byte
// order unchanged; ports in host byte order.
#pragma once

class simsock {
public:
    int fd = -1;

    simsock() {}
    ~simsock();
    simsock(const simsock&) = delete;
    simsock& operator=(const simsock&) = delete;

    // Blocking receive of one datagram; gives its length or -1.
    int recvfrom(unsigned char* buf, int len, unsigned long* ip, int* port);
    int sendto(const unsigned char* buf, int len, unsigned long ip, int port);
};
