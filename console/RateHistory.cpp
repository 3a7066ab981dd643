#include "console/RateHistory.h"

#include <QJsonArray>

using namespace Qt::StringLiterals;

namespace TVL {

void RateHistory::push(const StateCounts &states)
{
    if (held == Buckets)
        first = (first + 1) % Buckets;
    else
        ++held;
    buckets[slot(held - 1)] = Bucket { 0, states };
}

void RateHistory::sample(qint64 now, quint64 acknowledgements, const StateCounts &states)
{
    const qint64 second = now / BucketMs;
    // A counter that went back (it was reset) starts over from its new value.
    const quint64 sent
        = acknowledgements >= lastAcknowledgements ? acknowledgements - lastAcknowledgements : 0;
    const bool firstSample = held == 0;
    lastAcknowledgements = acknowledgements;
    if (firstSample) {
        // The count before the first sample is not of the last hour.
        push(states);
        newestSecond = second;
        return;
    }
    if (second > newestSecond) {
        // A gap of an hour or more leaves nothing of what was held.
        const qint64 skipped = std::min<qint64>(second - newestSecond - 1, Buckets);
        const StateCounts before = statesAt(held - 1);
        for (qint64 i = 0; i < skipped; ++i)
            push(before);
        push(states);
        newestSecond = second;
    }
    Bucket &newest = buckets[slot(held - 1)];
    newest.acknowledgements += sent;
    newest.states = states;
}

QJsonObject RateHistory::toJson() const
{
    QJsonArray acks;
    std::array<QJsonArray, 4> states;
    for (qsizetype i = 0; i < held; ++i) {
        acks.append(qint64(acknowledgementsAt(i)));
        for (size_t s = 0; s < states.size(); ++s)
            states[s].append(statesAt(i)[s]);
    }
    return QJsonObject { { u"bucketSeconds"_s, int(BucketMs / 1000) }, { u"end"_s, end() },
        { u"acks"_s, acks },
        { u"states"_s,
            QJsonObject { { u"Registered"_s, states[Registered] },
                { u"Unconfirmed"_s, states[Unconfirmed] }, { u"Lost"_s, states[Lost] },
                { u"Deregistered"_s, states[Deregistered] } } } };
}

} // namespace TVL
