// The service's IPv4 datagram socket. Addresses travel in network byte
// order unchanged; ports in host byte order. Besides single sends and
// receives it gathers datagrams into batches, so that a sending step or a
// wake with many datagrams waiting costs one system call per batch.
#pragma once
#include <netinet/in.h>
#include <cstdint>
#include <sys/socket.h>

class simsock {
public:
    // Datagrams one batch call sends or receives at most. 64 brings the
    // cost of the call itself well below that of the datagrams, while a
    // gathered batch stays small (6 KiB of headers and addresses).
    static constexpr int batchmax = 64;

    int fd = -1;

    simsock() {}
    ~simsock();
    simsock(const simsock&) = delete;
    simsock& operator=(const simsock&) = delete;

    // Blocking receive of one datagram; gives its length or -1.
    int recvfrom(unsigned char* buf, int len, unsigned long* ip, int* port);
    int sendto(const unsigned char* buf, int len, unsigned long ip, int port);

    // Waits for one datagram, then takes what else is waiting, in arrival
    // order, up to max (at most batchmax) datagrams in all. Datagram i goes
    // to buf + i * len, at most len bytes of it; its length to lens[i], its
    // sender to ips[i] and ports[i]. Gives how many came, or -1 when the
    // first receive failed.
    int recvbatch(unsigned char* buf, int len, int max, int* lens, unsigned long* ips, int* ports);
    // Adds one datagram to the gathered batch, which is sent first when it
    // is full. The bytes are not copied: they must stay as they are until
    // the batch is sent.
    void gather(const unsigned char* buf, int len, unsigned long ip, int port);
    // Sends the gathered datagrams in the order they were gathered. One
    // that fails is left out and the rest go on, just as with one send
    // each; gives how many went out.
    int sendgathered();

    // Datagrams and their bytes that the batch sends have handed to the
    // system since the socket was made; a full batch may go out inside
    // gather, so a caller counts by the difference.
    uint64_t handed = 0, handedbytes = 0;

private:
    // The batch being gathered: its first `gathered` entries are in use.
    mmsghdr outmsg[batchmax];
    iovec outdata[batchmax];
    sockaddr_in outto[batchmax];
    int gathered = 0;
};
