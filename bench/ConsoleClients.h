#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace Bench {

// Console users during a storm, each with the radios page and the overview open, doing what
// those pages do, on one thread of their own with a Qt event loop. Each logs in with the
// token, and opens two live WebSockets: the radios page's watches the first page of the table
// in ESN order ({"watch":[...50 ESNs...]}, radios 0 to 49 of the storm) and asks for that page
// again when the counts move, at most once a second; the overview's reads the overview of each
// update and asks for the charts' history every 5 s. A resync is answered as the pages do, by
// loading again.
class ConsoleClients
{
public:
    static constexpr int WatchedRadios = 50;

    struct Totals
    {
        int connected = 0;
        uint64_t updates = 0;
        uint64_t resyncs = 0;
        uint64_t rows = 0;
        uint64_t queries = 0;
        uint64_t failedQueries = 0;
    };

    // Starts the thread; the clients log in and connect there.
    ConsoleClients(uint16_t port, std::string token, int clients);
    // Closes the sockets and joins the thread.
    ~ConsoleClients();
    ConsoleClients(const ConsoleClients &) = delete;
    ConsoleClients &operator=(const ConsoleClients &) = delete;

    // Waits until every WebSocket is open and has had its first update; false on time-out.
    bool waitReady(double timeoutSeconds) const;
    Totals totals() const;
    // CPU time of the clients' thread so far.
    double cpuSeconds() const { return threadCpu.load(); }

private:
    void serve();

    uint16_t port;
    std::string token;
    int clients;
    std::atomic<bool> stopping { false };
    std::atomic<int> ready { 0 };
    std::atomic<int> connected { 0 };
    std::atomic<uint64_t> updates { 0 };
    std::atomic<uint64_t> resyncs { 0 };
    std::atomic<uint64_t> rows { 0 };
    std::atomic<uint64_t> queries { 0 };
    std::atomic<uint64_t> failedQueries { 0 };
    std::atomic<double> threadCpu { 0 };
    std::thread thread;
};

} // namespace Bench
