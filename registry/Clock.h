#pragma once

#include <QtGlobal>

namespace TVL {

// The one source of "now" for the registry and its timers, in milliseconds since the epoch.
// Tests replace it with a clock they move by hand.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual qint64 nowMsecs() const;
};

} // namespace TVL
