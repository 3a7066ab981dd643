/*
 * Keeps a token bucket for each address and refills it from elapsed time when it is looked at, so
 * no timer runs.
 */
#include "application/AddressRateLimit.h"

#include <algorithm>

namespace TVL {

double AddressRateLimit::tokensAt(const Bucket &bucket, qint64 nowMs)
{
    return std::min(
        double(Burst), bucket.tokens + double(nowMs - bucket.updated) * PerSecond / 1000);
}

bool AddressRateLimit::admit(quint32 address, qint64 nowMs)
{
    // Many addresses each seen once must not grow the table for good.
    if (buckets.size() >= sweepAt) {
        std::erase_if(
            buckets, [nowMs](const auto &entry) { return tokensAt(entry.second, nowMs) >= Burst; });
        // With 3000 buckets left, the next sweep waits until there are 6000, so frequent
        // admissions do not each pay for one.
        sweepAt = std::max<size_t>(1024, 2 * buckets.size());
    }
    auto [found, added] = buckets.try_emplace(address, Bucket { double(Burst), nowMs });
    Bucket &bucket = found->second;
    bucket.tokens = tokensAt(bucket, nowMs);
    bucket.updated = nowMs;
    if (bucket.tokens < 1)
        return false;
    bucket.tokens -= 1;
    return true;
}

} // namespace TVL
