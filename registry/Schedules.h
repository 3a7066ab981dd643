#pragma once

#include "base/RadioEntry.h"

#include <set>

namespace TVL {

constexpr qint64 UnconfirmedProbeInterval = 300 * 1000;
constexpr qint64 LostProbeInterval = 1800 * 1000;

// When the radio is due for its next probe: 300 s after the last one while Unconfirmed, 1800 s
// otherwise.
constexpr qint64 nextDiscoveryTime(const RadioEntry &radio)
{
    return radio.lastDiscoveryAttempt
        + (radio.availability == Unconfirmed ? UnconfirmedProbeInterval : LostProbeInterval);
}

// Both schedules order by a deadline, ties broken by ascending ESN, so equal times fall in a
// fixed order and each record is held at most once. The fields a schedule orders by must not
// change while the record is in it.
struct DiscoveryOrder
{
    bool operator()(const RadioEntry *a, const RadioEntry *b) const
    {
        const qint64 ta = nextDiscoveryTime(*a), tb = nextDiscoveryTime(*b);
        return ta != tb ? ta < tb : esnKey(a->esn) < esnKey(b->esn);
    }
};

struct HeartbeatOrder
{
    bool operator()(const RadioEntry *a, const RadioEntry *b) const
    {
        return a->heartbeatExpiry != b->heartbeatExpiry ? a->heartbeatExpiry < b->heartbeatExpiry
                                                        : esnKey(a->esn) < esnKey(b->esn);
    }
};

// The records themselves are owned by the registry's index, which every record leaves only after
// leaving both schedules: a schedule holds plain pointers, 16 bytes less per radio in doubt
// than shared ones (nearly every radio after a restart).
using DiscoverySchedule = std::set<RadioEntry *, DiscoveryOrder>;
using HeartbeatSchedule = std::set<RadioEntry *, HeartbeatOrder>;

} // namespace TVL
