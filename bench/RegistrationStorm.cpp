/*
 * Plays a crowd of radios from one thread and times how the service answers them. Each pass of
 * run() resends what is overdue, fills the window with first sends, flushes the batch and reads
 * the acknowledgements waiting; the latencies gathered on the way become percentiles at the end.
 * RadioSocket owns the buffers of the batched system calls, while run() keeps its state in vectors
 * indexed by the radio number that an acknowledgement carries. firstAnswer() uses the same socket
 * for a single radio.
 */
#include "RegistrationStorm.h"

#include "BenchClock.h"
#include "RadioWire.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>

namespace Bench {

namespace {

constexpr int SendBatch = 64;
constexpr int ReceiveBatch = 256;
constexpr int BufferBytes = 64 << 20;
constexpr int64_t ResendAfterNs = 2 * NsPerSecond;
// The drain after a capped storm ends after half a second of silence, or after DrainMostNs even if
// datagrams keep coming.
constexpr int64_t DrainIdleNs = 500 * NsPerMs;
constexpr int64_t DrainMostNs = 5 * NsPerSecond;
// CMSG_SPACE counts the control header and its padding as well as the in_pktinfo itself.
constexpr size_t ControlBytes = CMSG_SPACE(sizeof(in_pktinfo));

// One UDP socket on the wildcard address that speaks for every radio: registrations leave with
// the radio's address as their source, and the address each acknowledgement was sent to is
// read back from its IP_PKTINFO.
class RadioSocket
{
public:
    struct Received
    {
        const uint8_t *data;
        size_t size;
        uint32_t destination; // host byte order
    };

    // Leaves fd at -1 when the socket cannot be made or bound, so isOpen() must be asked before
    // anything is queued. The iovecs are set once here and point into this object's own arrays; a
    // copy's would still point into the first object.
    explicit RadioSocket(uint16_t serverPort)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        // The FORCE option may exceed the system's buffer limit but needs a privilege; without it
        // the plain option is tried, which the kernel caps at that limit.
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &BufferBytes, sizeof BufferBytes) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &BufferBytes, sizeof BufferBytes);
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &BufferBytes, sizeof BufferBytes) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &BufferBytes, sizeof BufferBytes);
        // The port stays 0, so the kernel picks a free one. The wildcard address lets one socket
        // receive what is sent to any radio's loopback address.
        sockaddr_in any {};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(serverPort);
        for (int i = 0; i < SendBatch; ++i)
            sendVectors[i] = { sendData[i].data(), RadioWire::RegistrationSize };
        for (int i = 0; i < ReceiveBatch; ++i)
            receiveVectors[i] = { receiveData[i].data(), receiveData[i].size() };
    }
    ~RadioSocket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    RadioSocket(const RadioSocket &) = delete;
    RadioSocket &operator=(const RadioSocket &) = delete;

    bool isOpen() const { return fd >= 0; }

    // Queues radio i's registration; the queue goes out when full or at flush().
    void queue(uint32_t radio)
    {
        RadioWire::writeRegistration(sendData[queued].data(), radio);
        mmsghdr &header = sendHeaders[queued];
        header = {};
        header.msg_hdr.msg_name = &server;
        header.msg_hdr.msg_namelen = sizeof server;
        header.msg_hdr.msg_iov = &sendVectors[queued];
        header.msg_hdr.msg_iovlen = 1;
        header.msg_hdr.msg_control = sendControl[queued].data();
        header.msg_hdr.msg_controllen = ControlBytes;
        cmsghdr *control = CMSG_FIRSTHDR(&header.msg_hdr);
        control->cmsg_level = IPPROTO_IP;
        control->cmsg_type = IP_PKTINFO;
        control->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info {};
        // On sending, Linux takes ipi_spec_dst as the source address: radio 5 leaves from
        // 127.1.0.5.
        info.ipi_spec_dst.s_addr = htonl(RadioWire::radioAddress(radio));
        std::memcpy(CMSG_DATA(control), &info, sizeof info);
        if (++queued == SendBatch)
            flush();
    }
    void flush()
    {
        for (int done = 0; done < queued;) {
            // sendmmsg may take only part of the batch: with 64 queued and 10 sent, the next call
            // starts at the eleventh.
            const int sent = ::sendmmsg(fd, sendHeaders.data() + done, unsigned(queued - done), 0);
            // A refused datagram counts as lost; its radio is sent again after the wait.
            done += sent > 0 ? sent : 1;
        }
        queued = 0;
    }

    // Takes the datagrams waiting, without waiting; each stays valid until the next call.
    int receive()
    {
        for (int i = 0; i < ReceiveBatch; ++i) {
            mmsghdr &header = receiveHeaders[i];
            // The kernel overwrites the header's lengths and flags on each receive, so they are
            // set anew; a control length left over from an earlier call could be too short for the
            // next address.
            header = {};
            header.msg_hdr.msg_iov = &receiveVectors[i];
            header.msg_hdr.msg_iovlen = 1;
            header.msg_hdr.msg_control = receiveControl[i].data();
            header.msg_hdr.msg_controllen = ControlBytes;
        }
        const int got = ::recvmmsg(fd, receiveHeaders.data(), ReceiveBatch, MSG_DONTWAIT, nullptr);
        // With nothing waiting recvmmsg returns -1, which callers see as 0 datagrams.
        return std::max(got, 0);
    }
    Received received(int i) const
    {
        // Stays 0 when no IP_PKTINFO came along; that equals no radio's address, so run() counts
        // the datagram as misaddressed.
        uint32_t destination = 0;
        const msghdr &header = receiveHeaders[i].msg_hdr;
        for (const cmsghdr *control = CMSG_FIRSTHDR(&header); control;
             control = CMSG_NXTHDR(const_cast<msghdr *>(&header), const_cast<cmsghdr *>(control)))
            if (control->cmsg_level == IPPROTO_IP && control->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(control), sizeof info);
                destination = ntohl(info.ipi_addr.s_addr);
            }
        return { receiveData[i].data(), receiveHeaders[i].msg_len, destination };
    }

    // Waits up to timeoutMs for a datagram.
    void wait(int timeoutMs)
    {
        pollfd ready { fd, POLLIN, 0 };
        ::poll(&ready, 1, timeoutMs);
    }

private:
    int fd = -1;
    sockaddr_in server {};
    int queued = 0;
    std::array<std::array<uint8_t, RadioWire::RegistrationSize>, SendBatch> sendData;
    std::array<std::array<uint8_t, ControlBytes>, SendBatch> sendControl;
    std::array<iovec, SendBatch> sendVectors;
    std::array<mmsghdr, SendBatch> sendHeaders;
    // 64 bytes leave room beyond the 17 of an acknowledgement, so a longer datagram keeps a larger
    // length and fails the size test instead of being cut to fit.
    std::array<std::array<uint8_t, 64>, ReceiveBatch> receiveData;
    std::array<std::array<uint8_t, ControlBytes>, ReceiveBatch> receiveControl;
    std::array<iovec, ReceiveBatch> receiveVectors;
    std::array<mmsghdr, ReceiveBatch> receiveHeaders;
};

// Sorts the latencies; see StormResult::latencyQuantilesMs.
std::vector<double> quantilesMs(std::vector<uint32_t> &latenciesUs)
{
    std::vector<double> quantiles;
    if (latenciesUs.empty())
        return quantiles;
    std::sort(latenciesUs.begin(), latenciesUs.end());
    for (int i = 0; i <= StormResult::LatencyQuantiles; ++i) {
        // The index is the fraction of the count, held to the last element: with 4 latencies i =
        // 500 takes index 2, and i = 1000 would give 4 and takes 3.
        const size_t at = std::min(latenciesUs.size() - 1,
            size_t(double(i) / StormResult::LatencyQuantiles * double(latenciesUs.size())));
        quantiles.push_back(latenciesUs[at] / 1000.0);
    }
    return quantiles;
}

double percentileMs(std::vector<uint32_t> &latenciesUs, double fraction)
{
    if (latenciesUs.empty())
        return 0;
    const size_t at = std::min(latenciesUs.size() - 1, size_t(fraction * latenciesUs.size()));
    // nth_element puts only the wanted element in its sorted place, which is cheaper than a full
    // sort, and reorders the rest. With 5 latencies and fraction 0.5 the index is 2, the median.
    std::nth_element(latenciesUs.begin(), latenciesUs.begin() + at, latenciesUs.end());
    return latenciesUs[at] / 1000.0;
}

} // namespace

RegistrationStorm::RegistrationStorm(uint16_t serverPort, uint32_t radios, uint32_t window,
    double capSeconds, ArrivalOrder order, uint32_t seed)
    : serverPort(serverPort),
      radios(std::min(radios, RadioWire::MaxRadios)),
      window(std::max(window, 1u)),
      capSeconds(capSeconds),
      order(order),
      seed(seed)
{
}

StormResult RegistrationStorm::run()
{
    StormResult result;
    result.radios = radios;
    result.window = window;
    // Heap-allocated: the socket's batch buffers are large for a stack.
    auto socket = std::make_unique<RadioSocket>(serverPort);
    // Without a socket the result goes back with nothing acknowledged and zero seconds, for which
    // rate() gives 0.
    if (!socket->isOpen())
        return result;

    // Per radio: when it was first and last sent, and whether it is acknowledged.
    std::vector<int64_t> firstSent(radios), lastSent(radios);
    std::vector<uint8_t> acked(radios);
    std::vector<uint32_t> latenciesUs;
    latenciesUs.reserve(radios);
    // Sends in time order; an entry is stale once its radio is acknowledged or sent again.
    struct Sent
    {
        uint32_t radio;
        int64_t at;
    };
    std::deque<Sent> sent;
    // Drawn before the clock starts: the shuffle of millions is no part of the storm.
    const std::vector<uint32_t> sequence = arrivalSequence(radios, order, seed);

    const double cpuBefore = threadCpuSeconds();
    const int64_t start = nowNs();
    const int64_t deadline = start + int64_t(capSeconds * NsPerSecond);
    int64_t lastAck = start;
    uint32_t next = 0;
    uint32_t outstanding = 0;
    while (result.acked < radios) {
        const int64_t now = nowNs();
        // Tested once per pass, so a storm can overrun the cap by the length of a pass, its wait
        // included.
        if (now > deadline) {
            result.capped = true;
            break;
        }
        while (!sent.empty()) {
            const Sent oldest = sent.front();
            // An acknowledged radio's entry is not searched for when the answer comes; it is
            // dropped here once it reaches the front.
            if (acked[oldest.radio] || lastSent[oldest.radio] != oldest.at) {
                sent.pop_front();
                continue;
            }
            // Entries are appended with the time of their pass, so when the front is not yet due,
            // nothing behind it is.
            if (now - oldest.at < ResendAfterNs)
                break;
            sent.pop_front();
            // A resend changes neither firstSent nor outstanding: latency still runs from the
            // first send, and the radio keeps its place in the window.
            lastSent[oldest.radio] = now;
            sent.push_back({ oldest.radio, now });
            socket->queue(oldest.radio);
            ++result.resends;
        }
        // With a window of 1000 and 990 unanswered, ten new radios are sent in this pass.
        for (; outstanding < window && next < radios; ++next, ++outstanding) {
            const uint32_t radio = sequence[next];
            firstSent[radio] = lastSent[radio] = now;
            sent.push_back({ radio, now });
            socket->queue(radio);
        }
        // Sends the incomplete last batch too; left in the queue, it would have the loop wait for
        // answers to registrations that never went out.
        socket->flush();

        const int got = socket->receive();
        if (got == 0) {
            int64_t waitNs = 50 * NsPerMs;
            // Sleeps until the oldest send falls due, within 1 to 50 ms: a front sent 1.98 s ago
            // gives 20 ms. The lower bound keeps poll from getting a zero timeout and spinning.
            if (!sent.empty())
                waitNs = std::clamp(sent.front().at + ResendAfterNs - now, NsPerMs, waitNs);
            socket->wait(int(waitNs / NsPerMs));
            continue;
        }
        // One time serves the whole batch, so an acknowledgement's latency includes its wait in
        // the receive buffer.
        const int64_t arrived = nowNs();
        for (int i = 0; i < got; ++i) {
            const RadioSocket::Received datagram = socket->received(i);
            const std::optional<uint32_t> radio
                = RadioWire::ackedRadio(datagram.data, datagram.size);
            // An index beyond this storm's radios has a valid ESN but would reach past the end of
            // the vectors below.
            if (!radio || *radio >= radios) {
                ++result.foreign;
                continue;
            }
            if (datagram.destination != RadioWire::radioAddress(*radio))
                ++result.misaddressed;
            // A repeated answer must not lower outstanding again: its radio has already left the
            // window.
            if (acked[*radio]) {
                ++result.duplicates;
                continue;
            }
            acked[*radio] = 1;
            ++result.acked;
            --outstanding;
            lastAck = arrived;
            // Microseconds in 32 bits reach about 71 minutes.
            latenciesUs.push_back(uint32_t((arrived - firstSent[*radio]) / 1000));
            // An acknowledgement 37 ms after the start falls in bucket 3; the resize fills silent
            // buckets before it with zeros.
            const size_t bucket
                = size_t((arrived - start) / (StormResult::TimelineBucketMs * NsPerMs));
            if (result.ackTimeline.size() <= bucket)
                result.ackTimeline.resize(bucket + 1);
            ++result.ackTimeline[bucket];
        }
    }
    // An uncapped storm ends at its last new acknowledgement, and the client's CPU time is read
    // before the drain, so neither figure includes draining.
    result.seconds = seconds((result.capped ? nowNs() : lastAck) - start);
    result.clientCpuSeconds = threadCpuSeconds() - cpuBefore;
    // The registrations still on their way when the cap struck are answered all the same; they
    // are counted apart, so that what the applications received can still be checked.
    if (result.capped) {
        const int64_t drainEnd = nowNs() + DrainMostNs;
        for (int64_t idleSince = nowNs();
             nowNs() < drainEnd && nowNs() - idleSince < DrainIdleNs;) {
            const int got = socket->receive();
            if (got == 0) {
                socket->wait(10);
                continue;
            }
            // Any datagram restarts the idle time, but only acknowledgements count as late.
            idleSince = nowNs();
            for (int i = 0; i < got; ++i) {
                const RadioSocket::Received datagram = socket->received(i);
                if (RadioWire::ackedRadio(datagram.data, datagram.size))
                    ++result.late;
            }
        }
    }
    result.p50Ms = percentileMs(latenciesUs, 0.50);
    result.p99Ms = percentileMs(latenciesUs, 0.99);
    result.latencyQuantilesMs = quantilesMs(latenciesUs);
    return result;
}

// The timeout runs from this call, while the returned time runs from originNs, which may lie
// earlier.
double RegistrationStorm::firstAnswer(
    uint16_t serverPort, uint32_t radio, int64_t originNs, double timeoutSeconds)
{
    auto socket = std::make_unique<RadioSocket>(serverPort);
    if (!socket->isOpen())
        return -1;
    const int64_t deadline = nowNs() + int64_t(timeoutSeconds * NsPerSecond);
    // nextSend starts at 0 so that the first pass sends at once.
    for (int64_t nextSend = 0; nowNs() < deadline;) {
        if (nowNs() >= nextSend) {
            socket->queue(radio);
            socket->flush();
            nextSend = nowNs() + 5 * NsPerMs;
        }
        const int got = socket->receive();
        const int64_t arrived = nowNs();
        for (int i = 0; i < got; ++i) {
            const RadioSocket::Received datagram = socket->received(i);
            // An empty optional equals no radio number, so datagrams that are no acknowledgement
            // are passed over.
            if (RadioWire::ackedRadio(datagram.data, datagram.size) == radio)
                return seconds(arrived - originNs);
        }
        if (got == 0)
            socket->wait(1);
    }
    return -1;
}

} // namespace Bench
