/*
 * Sends and receives IPv4 datagrams in batches over one non-blocking socket. The notifier emits
 * readyRead; the owner then calls receive(), which fills the buffers and returns a count, and
 * reads size, sender and destination by index below that count. The results stay valid until the
 * next receive(), which overwrites them. The destination of a datagram can be given as the source
 * of the reply, so that a host with several addresses answers from the one that was addressed.
 */
#include "radio/DatagramSocket.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace TVL {

namespace {

// HostAddress and port are in host byte order and the socket structures in network order; the
// conversion is made here and undone in the accessors.
sockaddr_in socketAddress(HostAddress address, quint16 port)
{
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address.toIPv4Address());
    return to;
}

} // namespace

// Room for one IP_PKTINFO control message.
union PacketInfoControl {
    // This member gives the bytes the alignment of a cmsghdr, which the CMSG macros rely on when
    // they treat the space as one.
    cmsghdr header;
    char space[CMSG_SPACE(sizeof(in_pktinfo))];
};

// Parallel arrays: index i of each, and of buffers, belongs to the same datagram. The headers
// point into the other arrays, so the block must stay in place during a read.
struct DatagramSocket::Received
{
    std::array<mmsghdr, Batch> headers;
    std::array<iovec, Batch> vectors;
    std::array<sockaddr_in, Batch> senders;
    std::array<PacketInfoControl, Batch> controls;
};

DatagramSocket::DatagramSocket() : received(new Received)
{
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // Kept for bind(), which reports it later, when errno may long hold something else.
        // Without a descriptor there is no notifier, and the other methods check for that.
        socketErrno = errno;
        return;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &DatagramSocket::readyRead);
}

DatagramSocket::~DatagramSocket()
{
    // The notifier goes first, so that it does not watch a closed descriptor.
    delete notifier;
    if (fd >= 0)
        ::close(fd);
    delete received;
}

void DatagramSocket::setReading(bool reading)
{
    // While reading is off, datagrams wait in the system's receive buffer, and once that is full
    // new ones are dropped.
    if (notifier && notifier->isEnabled() != reading)
        notifier->setEnabled(reading);
}

int DatagramSocket::setReceiveBuffer(int bytes)
{
    if (fd < 0)
        return -1;
    // Beyond the unprivileged limit where the service may (it runs as root under some
    // managers); otherwise as much as the system allows.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    // Stays 0 if the size cannot be read. A request for 4194304 bytes granted in full is reported
    // as 8388608, and the caller gets 4194304; without a socket the result is -1.
    int granted = 0;
    socklen_t length = sizeof granted;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length);
    // The system doubles what it is asked for, for its own bookkeeping, and reports the double.
    return granted / 2;
}

bool DatagramSocket::bind(const QHostAddress &address, quint16 port)
{
    bool ipv4 = false;
    const quint32 value = address.toIPv4Address(&ipv4);
    if (fd < 0 || !ipv4) {
        bindError = fd < 0 ? QString::fromLocal8Bit(std::strerror(socketErrno))
                           : QStringLiteral("the address is not an IPv4 address");
        return false;
    }
    const sockaddr_in local = socketAddress(HostAddress(value), port);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        bindError = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}

quint16 DatagramSocket::localPort() const
{
    // After a bind to port 0 this gives the port the system chose; 0 means there is no socket or
    // no port yet.
    sockaddr_in local {};
    socklen_t length = sizeof local;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

int DatagramSocket::receive()
{
    if (fd < 0)
        return 0;
    // The headers are set up anew for each read, because the system overwrites the name and
    // control lengths with what it actually used; left alone, they could be too small for the next
    // datagram.
    for (int i = 0; i < Batch; ++i) {
        received->vectors[i] = { buffers[i].data.data(), buffers[i].data.size() };
        msghdr &header = received->headers[i].msg_hdr;
        header = {};
        header.msg_name = &received->senders[i];
        header.msg_namelen = sizeof(sockaddr_in);
        header.msg_iov = &received->vectors[i];
        header.msg_iovlen = 1;
        header.msg_control = received->controls[i].space;
        header.msg_controllen = sizeof received->controls[i].space;
    }
    int n;
    do
        n = ::recvmmsg(fd, received->headers.data(), Batch, MSG_DONTWAIT, nullptr);
    while (n < 0 && errno == EINTR);
    // An empty queue is reported as an error and becomes 0, as does any other failure. With three
    // datagrams waiting the result is 3 and indexes 0 to 2 are valid; what exceeds Batch stays
    // queued for the next call.
    return std::max(n, 0);
}

qsizetype DatagramSocket::size(int i) const
{
    // A longer datagram is cut to the buffer: what lies beyond is lost in the read.
    return qsizetype(received->headers[i].msg_len);
}

HostAddress DatagramSocket::sender(int i) const
{
    return HostAddress(ntohl(received->senders[i].sin_addr.s_addr));
}

quint16 DatagramSocket::senderPort(int i) const
{
    return ntohs(received->senders[i].sin_port);
}

HostAddress DatagramSocket::destination(int i) const
{
    msghdr &header = received->headers[i].msg_hdr;
    for (cmsghdr *control = CMSG_FIRSTHDR(&header); control;
         control = CMSG_NXTHDR(&header, control)) {
        if (control->cmsg_level != IPPROTO_IP || control->cmsg_type != IP_PKTINFO)
            continue;
        in_pktinfo info;
        // Copied out, since the control data need not be aligned for an in_pktinfo.
        std::memcpy(&info, CMSG_DATA(control), sizeof info);
        // The local address of the interface for a broadcast; the datagram's own otherwise.
        return HostAddress(ntohl(info.ipi_spec_dst.s_addr));
    }
    // Without packet information the address is null, which send() takes as leaving the source to
    // the system.
    return HostAddress();
}

qint64 DatagramSocket::send(
    const quint8 *data, qsizetype size, HostAddress address, quint16 port, HostAddress source)
{
    const Outgoing one { data, size, address, port, source };
    return send(&one, 1) == 0 ? size : -1;
}

int DatagramSocket::send(const Outgoing *datagrams, int count)
{
    // Without a socket every datagram counts as failed. The result is a number of failures, so 0
    // means that all were sent.
    if (fd < 0)
        return count;
    constexpr int Chunk = 256;
    std::array<mmsghdr, Chunk> headers;
    std::array<iovec, Chunk> vectors;
    std::array<sockaddr_in, Chunk> targets;
    std::array<PacketInfoControl, Chunk> controls;
    int failed = 0;
    // The arrays are reused for each chunk: 600 datagrams go out as 256, 256 and 88.
    for (int start = 0; start < count; start += Chunk) {
        const int n = std::min(Chunk, count - start);
        for (int i = 0; i < n; ++i) {
            const Outgoing &d = datagrams[start + i];
            targets[i] = socketAddress(d.address, d.port);
            // The iovec type has no const form; sending only reads the data.
            vectors[i] = { const_cast<quint8 *>(d.data), size_t(d.size) };
            msghdr &header = headers[i].msg_hdr;
            header = {};
            header.msg_name = &targets[i];
            header.msg_namelen = sizeof(sockaddr_in);
            header.msg_iov = &vectors[i];
            header.msg_iovlen = 1;
            if (!d.source.isNull()) {
                // Cleared first, so neither padding nor an earlier chunk's data goes to the
                // system. The interface index in info stays 0, so only the source address is set
                // and routing still picks the interface.
                controls[i] = {};
                header.msg_control = controls[i].space;
                header.msg_controllen = sizeof controls[i].space;
                cmsghdr *control = CMSG_FIRSTHDR(&header);
                control->cmsg_level = IPPROTO_IP;
                control->cmsg_type = IP_PKTINFO;
                control->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
                in_pktinfo info {};
                info.ipi_spec_dst.s_addr = htonl(d.source.toIPv4Address());
                std::memcpy(CMSG_DATA(control), &info, sizeof info);
            }
        }
        // sendmmsg stops at the first datagram that fails: count it and go on after it.
        for (int done = 0; done < n;) {
            // Of ten datagrams with the fifth failing, the first call returns 4, the second fails
            // at once and adds one failure, and the third goes on from the sixth. The socket does
            // not block, so a full send buffer counts as a failure too and is not waited for.
            const int sent = ::sendmmsg(fd, headers.data() + done, unsigned(n - done), 0);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0) {
                ++failed;
                ++done;
                continue;
            }
            // The system writes the bytes sent into msg_len; a datagram that went out with a
            // different size is a failure as well.
            for (int i = done; i < done + sent; ++i)
                if (qsizetype(headers[i].msg_len) != datagrams[start + i].size)
                    ++failed;
            done += sent;
        }
    }
    return failed;
}

} // namespace TVL
