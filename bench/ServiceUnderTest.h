#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace Bench {

// The real service binary run in the foreground (-e) on a data root of its own. Its standard
// error, where it logs every event, is read through a pipe into "<root>/stderr.log" by a thread
// that also watches for the start message and counts the Error lines.
class ServiceUnderTest
{
public:
    // Writes "<root>/Kestrane/Tavelle/tvl.cfg" with both ports set to port; the root is
    // created when missing and kept (a stored registry is reused by the next start). The
    // service runs on Qt's GLib event dispatcher, or on Qt's own with glibDispatcher false. It
    // keeps its radios in tvl.db, or in the PostgreSQL database a connection text names.
    ServiceUnderTest(std::string binary, std::string root, uint16_t port, bool glibDispatcher,
        const std::string &database = {});
    // Kills a service still running.
    ~ServiceUnderTest();
    ServiceUnderTest(const ServiceUnderTest &) = delete;
    ServiceUnderTest &operator=(const ServiceUnderTest &) = delete;

    // Adds lines to its tvl.cfg, before spawn().
    void configure(const std::string &lines);
    // The data directory, where the service keeps its files (the console's token among them).
    std::string dataDirectory() const { return dataRoot + "/Kestrane/Tavelle"; }

    // Starts the process and returns at once; the time of the call is the start-up's origin.
    bool spawn();
    // Waits until the start message is logged; false on time-out or when the process ended.
    bool waitStarted(double timeoutSeconds);
    // Start-up time: from spawn() to the start message, in seconds (negative before it).
    double startSeconds() const;
    int64_t spawnedAtNs() const { return spawnedAt; }
    bool running();

    // Resident memory (VmRSS) and CPU time (user and system) of the process so far.
    long rssKiB() const;
    double cpuSeconds() const;
    // The CPU time of each of its threads so far, summed by thread name; the main thread,
    // which runs the event loop, as "event-loop".
    std::map<std::string, double> cpuSecondsByThread() const;
    // Datagrams the system dropped so far at the service's UDP port, its receive buffer full
    // (the "drops" of /proc/net/udp).
    uint64_t receiveDrops() const;

    // Ends the process with SIGTERM, then SIGKILL after timeoutSeconds; true when it ended by
    // itself.
    bool stop(double timeoutSeconds);

    // CPU time of the thread that reads the log, over every run of this object.
    double logReaderCpuSeconds() const { return readerCpu.load(); }

    // Error lines the service logged, and the first of them.
    uint64_t errorLines() const { return errors.load(); }
    std::string firstError() const;

    uint16_t port() const { return servicePort; }

private:
    void readLog(int fd);
    bool reap(bool wait);

    std::string binary;
    std::string dataRoot;
    uint16_t servicePort;
    bool glibDispatcher;
    pid_t pid = -1;
    int64_t spawnedAt = 0;
    std::atomic<int64_t> startedAt { 0 };
    std::atomic<uint64_t> errors { 0 };
    std::atomic<double> readerCpu { 0 };
    mutable std::mutex errorMutex;
    std::string firstErrorLine;
    std::thread logReader;
};

// The service now running, for the signal handler that ends it with the benchmark.
extern std::atomic<pid_t> currentServicePid;

} // namespace Bench
