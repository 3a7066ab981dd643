#pragma once

#include "registry/Clock.h"

#include <QDateTime>

// A clock the test moves by hand. Starts at a fixed, recent time.
class ManualClock : public TVL::Clock
{
public:
    qint64 nowMsecs() const override { return now; }
    void advance(qint64 msecs) { now += msecs; }
    void advanceSeconds(qint64 seconds) { now += seconds * 1000; }
    void set(qint64 msecs) { now = msecs; }

    qint64 now = QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch();
};
