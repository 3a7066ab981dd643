#pragma once

#include "StatusCounter.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace Bench {

// Applications connected to the service's TCP port that read and discard everything, counting
// the RadioStatus messages, all on one thread of their own (epoll).
class ApplicationClients
{
public:
    // What one connection received.
    struct Count
    {
        uint64_t bytes = 0;
        uint64_t statuses = 0;
        uint64_t others = 0;
    };

    // Connects count applications to 127.0.0.1:port and starts reading.
    ApplicationClients(uint16_t port, int count);
    // Stops reading and closes the connections.
    ~ApplicationClients();
    ApplicationClients(const ApplicationClients &) = delete;
    ApplicationClients &operator=(const ApplicationClients &) = delete;

    // Waits until every connection has taken `statuses` messages, or until no byte arrived on
    // any for idleSeconds; true in the first case when every connection was made.
    bool waitFor(uint64_t statuses, double idleSeconds);
    std::vector<Count> counts() const;
    // CPU time of the reading thread so far.
    double cpuSeconds() const { return readerCpu.load(); }

    // What a new connection took to receive its first `statuses` messages (the dump of the
    // registry), from the call to connect().
    struct Dump
    {
        bool complete = false;
        double seconds = 0;
        Count count;
    };
    static Dump receiveDump(uint16_t port, uint64_t statuses, double idleSeconds);

private:
    struct Connection
    {
        int fd = -1;
        StatusCounter counter;
        std::atomic<uint64_t> bytes { 0 };
        std::atomic<uint64_t> statuses { 0 };
        std::atomic<uint64_t> others { 0 };
    };

    void read();

    std::vector<std::unique_ptr<Connection>> connections;
    bool allConnected = true;
    int epollFd = -1;
    std::atomic<bool> stopping { false };
    std::atomic<int64_t> lastByteAt { 0 };
    std::atomic<double> readerCpu { 0 };
    std::thread reader;
};

} // namespace Bench
