#pragma once

// One UDP socket that speaks for a whole fleet of radios on loopback. Each datagram leaves from
// the 127.x.y.z address the caller names (IP_PKTINFO), and whatever the service sends back to
// any of those addresses arrives here, since the socket is bound to the wildcard address. A
// test thus registers thousands of radios from distinct addresses without a socket for each.
//
// Free of QtTest, so the soak sender can use it too. The datagrams are built by the caller.

#include <QByteArray>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

class FleetSocket
{
public:
    FleetSocket()
    {
        descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (descriptor < 0)
            return;
        // Room for the acknowledgements of a whole flood, should the reader fall behind.
        const int bytes = 8 * 1024 * 1024;
        if (::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
            ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        sockaddr_in any {};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(descriptor, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
            ::close(descriptor);
            descriptor = -1;
        }
    }
    ~FleetSocket()
    {
        if (descriptor >= 0)
            ::close(descriptor);
    }
    FleetSocket(const FleetSocket &) = delete;
    FleetSocket &operator=(const FleetSocket &) = delete;

    bool isOpen() const { return descriptor >= 0; }

    // The address of radio number index (from 0): 127.0.1.1, 127.0.1.2, ... 127.0.1.254,
    // 127.0.2.1, ..., 64516 in all, none in 127.0.0.x where single test radios live.
    static quint32 address(int index)
    {
        return 0x7F000000u | quint32(1 + index / 254) << 8 | quint32(1 + index % 254);
    }
    static constexpr int AddressCount = 254 * 254;

    // Sends the datagram from the loopback address source to 127.0.0.1:port; true when the
    // whole datagram left.
    bool send(quint32 source, quint16 port, const QByteArray &datagram) const
    {
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        iovec vector { const_cast<char *>(datagram.constData()), size_t(datagram.size()) };
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr message {};
        message.msg_name = &to;
        message.msg_namelen = sizeof to;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info {};
        info.ipi_spec_dst.s_addr = htonl(source);
        std::memcpy(CMSG_DATA(header), &info, sizeof info);
        ssize_t sent;
        do
            sent = ::sendmsg(descriptor, &message, 0);
        while (sent < 0 && errno == EINTR);
        return sent == datagram.size();
    }

    // Waits up to timeout ms for a datagram, then takes every datagram waiting, appending them
    // to received; returns how many were taken.
    int receive(std::vector<QByteArray> &received, int timeout) const
    {
        pollfd readable { descriptor, POLLIN, 0 };
        if (::poll(&readable, 1, timeout) <= 0)
            return 0;
        int taken = 0;
        char buffer[2048];
        for (;;) {
            const ssize_t size = ::recv(descriptor, buffer, sizeof buffer, MSG_DONTWAIT);
            if (size < 0 && errno == EINTR)
                continue;
            if (size < 0)
                return taken;
            received.emplace_back(buffer, qsizetype(size));
            ++taken;
        }
    }

    // The ESN of a 17-byte RegistrationAck ("TVLS", version, ESN, opcode 2, length 1, 0), or an
    // empty array for anything else.
    static QByteArray acknowledgedEsn(const QByteArray &datagram)
    {
        if (datagram.size() != 17 || !datagram.startsWith("TVLS") || datagram[13] != 2
            || datagram[14] != 1 || datagram[15] != 0 || datagram[16] != 0)
            return QByteArray();
        return datagram.mid(5, 8);
    }

private:
    int descriptor = -1;
};
