/*
 * Answers registration datagrams on a loopback UDP socket from a single thread. The constructor
 * binds the socket and starts serve(), which then reads and writes it until the destructor raises
 * the stop flag and joins. Each round receives a batch, builds an acknowledgement for each
 * datagram that RadioWire accepts and sends those back together. The flag and the CPU time are
 * atomics because other threads touch them while serve() runs.
 */
#include "EchoResponder.h"

#include "BenchClock.h"
#include "RadioWire.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace Bench {

namespace {

constexpr int Batch = 64;
constexpr int BufferBytes = 32 << 20;
constexpr size_t MaxDatagram = 280;

} // namespace

EchoResponder::EchoResponder()
{
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &BufferBytes, sizeof BufferBytes);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &BufferBytes, sizeof BufferBytes);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address still has port 0, so the kernel picks a free one and getsockname() reads it
    // back.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(fd);
        fd = -1;
        return;
    }
    boundPort = ntohs(address.sin_port);
    thread = std::thread(&EchoResponder::serve, this);
}

EchoResponder::~EchoResponder()
{
    // Flag, join, close, in this order: closing first would leave serve() working on a closed or
    // reused descriptor.
    stopping = true;
    if (thread.joinable())
        thread.join();
    if (fd >= 0)
        ::close(fd);
}

void EchoResponder::serve()
{
    std::array<std::array<uint8_t, MaxDatagram>, Batch> in;
    std::array<std::array<uint8_t, RadioWire::AckSize>, Batch> out;
    std::array<sockaddr_in, Batch> senders;
    std::array<iovec, Batch> inVectors, outVectors;
    std::array<mmsghdr, Batch> inHeaders, outHeaders;
    for (int i = 0; i < Batch; ++i) {
        inVectors[i] = { in[i].data(), in[i].size() };
        outVectors[i] = { out[i].data(), out[i].size() };
    }
    while (!stopping) {
        for (int i = 0; i < Batch; ++i) {
            // The kernel writes name length, flags and byte count into the headers, so they are
            // rebuilt each round; the iovecs stay as set above.
            inHeaders[i] = {};
            inHeaders[i].msg_hdr.msg_name = &senders[i];
            inHeaders[i].msg_hdr.msg_namelen = sizeof senders[i];
            inHeaders[i].msg_hdr.msg_iov = &inVectors[i];
            inHeaders[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = ::recvmmsg(fd, inHeaders.data(), Batch, MSG_DONTWAIT, nullptr);
        threadCpu = threadCpuSeconds();
        // Nothing waiting or an error: the 100 ms limit on the poll lets the loop see the stop
        // flag even without traffic.
        if (got <= 0) {
            pollfd ready { fd, POLLIN, 0 };
            ::poll(&ready, 1, 100);
            continue;
        }
        int answers = 0;
        for (int i = 0; i < got; ++i) {
            // Answers are packed without gaps: if the second of three datagrams is refused,
            // answers 0 and 1 go to senders 0 and 2.
            if (!RadioWire::writeAck(out[answers].data(), in[i].data(), inHeaders[i].msg_len))
                continue;
            outHeaders[answers] = {};
            outHeaders[answers].msg_hdr.msg_name = &senders[i];
            outHeaders[answers].msg_hdr.msg_namelen = sizeof senders[i];
            outHeaders[answers].msg_hdr.msg_iov = &outVectors[answers];
            outHeaders[answers].msg_hdr.msg_iovlen = 1;
            ++answers;
        }
        // sendmmsg() may stop early. With 10 answers and 4 sent, the next call starts at 4; if
        // that one fails, done becomes 5 and the rest still go out.
        for (int done = 0; done < answers;) {
            const int sent = ::sendmmsg(fd, outHeaders.data() + done, unsigned(answers - done), 0);
            // A datagram the kernel refuses is lost, as it would be on the wire.
            done += sent > 0 ? sent : 1;
        }
    }
}

} // namespace Bench
