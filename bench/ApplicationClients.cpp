/*
 * Opens loopback connections to a TCP port and drains them on one epoll thread, feeding what
 * arrives to a counter for each connection. That thread alone touches the counters; it copies
 * their totals into atomics, which waitFor() and counts() read from other threads. receiveDump()
 * stands apart: it times one connection of its own on the calling thread.
 */
#include "ApplicationClients.h"

#include "BenchClock.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace Bench {

namespace {

constexpr size_t ReadBytes = 256 << 10;

// The service takes only so many connections at once from one address: 32 come from each of
// 127.4.0.1 on.
int connectTo(uint16_t port, int index)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in source {};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7F040001 + uint32_t(index / 32));
    if (::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

ApplicationClients::ApplicationClients(uint16_t port, int count)
{
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < count; ++i) {
        // Allocated singly because epoll keeps the raw pointer, which must stay valid while the
        // vector grows.
        auto connection = std::make_unique<Connection>();
        connection->fd = connectTo(port, i);
        if (connection->fd < 0) {
            allConnected = false;
            continue;
        }
        ::fcntl(connection->fd, F_SETFL, ::fcntl(connection->fd, F_GETFL) | O_NONBLOCK);
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.ptr = connection.get();
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, connection->fd, &event);
        connections.push_back(std::move(connection));
    }
    // Set before the thread starts, so that waitFor() measures idleness from here and not from
    // zero.
    lastByteAt = nowNs();
    reader = std::thread(&ApplicationClients::read, this);
}

ApplicationClients::~ApplicationClients()
{
    // The reader must have ended before the descriptors and connections it uses go away.
    stopping = true;
    if (reader.joinable())
        reader.join();
    for (const auto &connection : connections)
        ::close(connection->fd);
    if (epollFd >= 0)
        ::close(epollFd);
}

void ApplicationClients::read()
{
    std::vector<uint8_t> buffer(ReadBytes);
    // One spare element, since epoll_wait refuses a maximum of 0 events when there are no
    // connections.
    std::vector<epoll_event> events(connections.size() + 1);
    while (!stopping) {
        // The 50 ms timeout lets the loop notice stopping even when no data arrives.
        const int ready = ::epoll_wait(epollFd, events.data(), int(events.size()), 50);
        for (int i = 0; i < ready; ++i) {
            Connection &connection = *static_cast<Connection *>(events[i].data.ptr);
            for (;;) {
                const ssize_t n = ::recv(connection.fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) {
                    // The service closed it (or failed it): nothing more will come.
                    if (n == 0 || (errno != EAGAIN && errno != EINTR))
                        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, connection.fd, nullptr);
                    // After EAGAIN or EINTR the descriptor stays registered; being
                    // level-triggered, epoll reports it again while data is waiting.
                    break;
                }
                connection.counter.feed(buffer.data(), size_t(n));
                lastByteAt = nowNs();
            }
            connection.bytes = connection.counter.bytes();
            connection.statuses = connection.counter.statuses();
            connection.others = connection.counter.others();
        }
        readerCpu = threadCpuSeconds();
    }
}

// Polls the published totals every 5 ms. A byte on any connection restarts the idle time for all
// of them, and messages of other kinds count towards the target too.
bool ApplicationClients::waitFor(uint64_t statuses, double idleSeconds)
{
    for (;;) {
        bool all = true;
        for (const auto &connection : connections)
            all = all && connection->statuses.load() + connection->others.load() >= statuses;
        if (all)
            return allConnected;
        if (nowNs() - lastByteAt.load() > int64_t(idleSeconds * NsPerSecond))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<ApplicationClients::Count> ApplicationClients::counts() const
{
    std::vector<Count> result;
    for (const auto &connection : connections)
        result.push_back(
            { connection->bytes.load(), connection->statuses.load(), connection->others.load() });
    return result;
}

ApplicationClients::Dump ApplicationClients::receiveDump(
    uint16_t port, uint64_t statuses, double idleSeconds)
{
    Dump dump;
    // Taken before connecting, so the connection setup is part of the measured time.
    const int64_t start = nowNs();
    const int fd = connectTo(port, 0);
    if (fd < 0)
        return dump;
    std::vector<uint8_t> buffer(ReadBytes);
    StatusCounter counter;
    while (counter.statuses() + counter.others() < statuses) {
        pollfd ready { fd, POLLIN, 0 };
        // The timeout applies to each wait for data, not to the whole transfer.
        if (::poll(&ready, 1, int(idleSeconds * 1000)) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        counter.feed(buffer.data(), size_t(n));
    }
    dump.seconds = seconds(nowNs() - start);
    // One read may carry the count past the target, so completeness asks for exactly that many
    // statuses and nothing else.
    dump.complete = counter.statuses() == statuses && counter.others() == 0;
    dump.count = { counter.bytes(), counter.statuses(), counter.others() };
    ::close(fd);
    return dump;
}

} // namespace Bench
