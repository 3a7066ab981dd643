#pragma once

#include <QtGlobal>

#include <unordered_map>

namespace TVL {

// How often one address may connect: Burst connections at once, then PerSecond a second. An
// application that reconnects now and then, or a host that starts a few dozen at once, never
// meets it; a client that connects and goes over and over gets a bounded share of the event
// loop, however fast it tries.
class AddressRateLimit
{
public:
    static constexpr int Burst = 64;
    static constexpr int PerSecond = 8;

    // Whether a connection from the IPv4 address may be taken at nowMs (a steady clock); one
    // that may is counted.
    bool admit(quint32 address, qint64 nowMs);

private:
    struct Bucket
    {
        double tokens = Burst;
        qint64 updated = 0;
    };
    // The connections the bucket allows at nowMs.
    static double tokensAt(const Bucket &bucket, qint64 nowMs);

    // Only addresses that connected lately: a full bucket is the same as none.
    std::unordered_map<quint32, Bucket> buckets;
    size_t sweepAt = 1024;
};

} // namespace TVL
