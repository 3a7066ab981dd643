#pragma once

#include "base/RadioEntry.h"

#include <QJsonObject>

#include <array>
#include <vector>

namespace TVL {

// The last hour of the service's pace for the console's chart, in 1-second buckets kept in
// memory: the acknowledgements sent in each second and the radios in each state at its end.
// Fed about once a second from the counters the metrics already keep; it holds at most Buckets
// seconds, whatever the rate of samples or the gaps between them.
class RateHistory
{
public:
    static constexpr qsizetype Buckets = 3600;
    static constexpr qint64 BucketMs = 1000;

    // The radios in each state, indexed by Availability.
    using StateCounts = std::array<qint64, 4>;

    // A sample at now (ms since the epoch): acknowledgements is the running count of every
    // acknowledgement sent so far, states the radios in each state now. What was sent since the
    // last sample goes to the bucket of now's second; the seconds a gap skipped get no
    // acknowledgements and the state counts of the sample before it. A clock that stepped back
    // adds to the newest bucket.
    void sample(qint64 now, quint64 acknowledgements, const StateCounts &states);

    // The seconds held, oldest first, and the end of the newest (ms); none before a sample.
    qsizetype size() const { return qsizetype(held); }
    qint64 end() const { return held ? (newestSecond + 1) * BucketMs : 0; }
    // Bucket i of the seconds held, 0 the oldest.
    quint64 acknowledgementsAt(qsizetype i) const { return buckets[slot(i)].acknowledgements; }
    const StateCounts &statesAt(qsizetype i) const { return buckets[slot(i)].states; }

    // {"bucketSeconds":1, "end":ms, "acks":[...], "states":{"Registered":[...],...}}, oldest
    // first.
    QJsonObject toJson() const;

private:
    struct Bucket
    {
        quint64 acknowledgements = 0;
        StateCounts states {};
    };
    size_t slot(qsizetype i) const { return size_t((first + i) % Buckets); }
    // Starts a new newest bucket, dropping the oldest when all are held.
    void push(const StateCounts &states);

    std::vector<Bucket> buckets = std::vector<Bucket>(size_t(Buckets));
    qsizetype first = 0;
    qsizetype held = 0;
    qint64 newestSecond = 0;
    quint64 lastAcknowledgements = 0;
};

} // namespace TVL
