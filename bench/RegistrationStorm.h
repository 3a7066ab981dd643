#pragma once

#include "ArrivalOrder.h"

#include <cstdint>
#include <vector>

namespace Bench {

// What one storm measured.
struct StormResult
{
    uint32_t radios = 0;
    uint32_t window = 0;
    // Radios whose registration was acknowledged.
    uint32_t acked = 0;
    // Registrations sent again after 2 s without an acknowledgement.
    uint64_t resends = 0;
    // Acknowledgements of a radio already acknowledged (answers to a resend).
    uint64_t duplicates = 0;
    // Acknowledgements not sent to the radio's own address, and datagrams that were none of
    // our acknowledgements.
    uint64_t misaddressed = 0;
    uint64_t foreign = 0;
    // From the first send to the last new acknowledgement (to the cap when capped).
    double seconds = 0;
    bool capped = false;
    // Acknowledgements that came after the cap, of the registrations then under way.
    uint64_t late = 0;
    // Send to acknowledgement of each radio, from its first send, in milliseconds.
    double p50Ms = 0;
    double p99Ms = 0;
    // CPU time of the client thread.
    double clientCpuSeconds = 0;
    // New acknowledgements in each TimelineBucketMs from the first send, for the figure of the
    // rate over the storm's time.
    static constexpr int TimelineBucketMs = 10;
    std::vector<uint32_t> ackTimeline;
    // The latency distribution: LatencyQuantiles + 1 values, the i-th the latency in
    // milliseconds that the fraction i / LatencyQuantiles of the acknowledged radios met.
    static constexpr int LatencyQuantiles = 1000;
    std::vector<double> latencyQuantilesMs;

    double rate() const { return seconds > 0 ? acked / seconds : 0; }
    // Every acknowledgement received: each stands for one registration the server accepted.
    uint64_t acknowledgements() const { return acked + duplicates + late; }
};

// N radios, each registering once from its own loopback address (127.1.0.0 + i) through one
// socket, with at most `window` registrations unanswered at any time. One socket bound to the
// wildcard address sends every registration (the source address set per datagram with
// IP_PKTINFO) and receives every acknowledgement, many per system call. The radios first send
// in the arrival order given (a resend goes when its radio's time is up, whatever the order).
class RegistrationStorm
{
public:
    RegistrationStorm(uint16_t serverPort, uint32_t radios, uint32_t window, double capSeconds,
        ArrivalOrder order = ArrivalOrder::Esn, uint32_t seed = NewRadiosSeed);

    // Runs the storm on the calling thread until every radio is acknowledged or the cap.
    StormResult run();

    // Sends radio's registration every 5 ms from its address until the first acknowledgement
    // and returns when it came, in seconds after originNs; negative after timeoutSeconds.
    static double firstAnswer(
        uint16_t serverPort, uint32_t radio, int64_t originNs, double timeoutSeconds);

private:
    uint16_t serverPort;
    uint32_t radios;
    uint32_t window;
    double capSeconds;
    ArrivalOrder order;
    uint32_t seed;
};

} // namespace Bench
