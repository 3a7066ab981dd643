/*
 * Tallies occurrences and hands the tally over, restarting the interval, when a report is due.
 */
#include "base/RateLimitedWarning.h"

namespace TVL {

qint64 RateLimitedWarning::occurred()
{
    ++unreported;
    if (lastReport.isValid() && !lastReport.hasExpired(interval))
        return 0;
    lastReport.start();
    const qint64 count = unreported;
    unreported = 0;
    return count;
}

} // namespace TVL
