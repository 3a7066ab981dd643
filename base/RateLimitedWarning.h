#pragma once

#include <QElapsedTimer>
#include <QtGlobal>

namespace TVL {

// Counts occurrences of something a peer can cause at will, so that the Warning about them
// cannot flood the log: the first is reported at once, later ones at most once an interval,
// each report with how many occurred since the one before.
class RateLimitedWarning
{
public:
    explicit RateLimitedWarning(qint64 intervalMs = 60000) : interval(intervalMs) { }

    // Counts one occurrence; returns how many the Warning due now covers, or 0 when none is due.
    qint64 occurred();
    // The occurrences no Warning has covered yet, for a last report when the source goes.
    qint64 pending() const { return unreported; }

private:
    const qint64 interval;
    QElapsedTimer lastReport;
    qint64 unreported = 0;
};

} // namespace TVL
