#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace Bench {

// The least a registration server can do: one thread that answers every registration with its
// 17-byte acknowledgement to the sender, reading and writing up to 64 datagrams per system call
// as the service does. A storm against it measures what one thread and the loopback device
// allow, with the same client as against the service.
class EchoResponder
{
public:
    // Binds a free port on 127.0.0.1 and starts answering.
    EchoResponder();
    // Stops the thread and closes the socket.
    ~EchoResponder();
    EchoResponder(const EchoResponder &) = delete;
    EchoResponder &operator=(const EchoResponder &) = delete;

    // 0 when no socket could be bound.
    uint16_t port() const { return boundPort; }
    // CPU time of the answering thread so far.
    double cpuSeconds() const { return threadCpu.load(); }

private:
    void serve();

    int fd = -1;
    uint16_t boundPort = 0;
    std::atomic<bool> stopping { false };
    std::atomic<double> threadCpu { 0 };
    std::thread thread;
};

} // namespace Bench
