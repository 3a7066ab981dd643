// The schedules: their orders (deadlines, ties broken by ESN) and the one timer a schedule
// keeps armed for its first record.

#include "HexRecords.h"
#include "registry/Schedule.h"
#include "registry/Schedules.h"

#include <QTest>

#include <limits>

using namespace TVL;

class tst_Schedules : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void schedulesBreakEqualTimesByEsn()
    {
        RadioPointer high = radio("8000000000000000"), low = radio("7F00000000000000");
        for (const RadioPointer &r : { high, low }) {
            r->availability = Unconfirmed;
            r->lastDiscoveryAttempt = 5000;
            r->heartbeatExpiry = 9000;
        }
        DiscoverySchedule discovery { high.get(), low.get() };
        QCOMPARE(discovery.size(), size_t(2));
        QCOMPARE(*discovery.begin(), low.get());
        HeartbeatSchedule heartbeat { high.get(), low.get() };
        QCOMPARE(*heartbeat.begin(), low.get());

        // Lost waits 1800 s from its last probe, Unconfirmed 300 s.
        QCOMPARE(nextDiscoveryTime(*low), 5000 + 300000);
        low->availability = Lost;
        QCOMPARE(nextDiscoveryTime(*low), 5000 + 1800000);
        QCOMPARE(nextDiscoveryTime(RadioEntry()), 1800000); // never probed: due long ago
    }

    void timerFollowsTheFirstRecord()
    {
        qint64 now = 0;
        Schedule<HeartbeatOrder> schedule(
            [&now](const RadioEntry &first) { return first.heartbeatExpiry - now; });
        QCOMPARE(schedule.interval(), -1);
        RadioPointer late = radio("0200000000000000"), early = radio("0100000000000000");
        late->heartbeatExpiry = 5000;
        early->heartbeatExpiry = 2000;

        schedule.add(late);
        QCOMPARE(schedule.interval(), 5000);
        schedule.add(early);
        QCOMPARE(schedule.first(), early.get());
        QCOMPARE(schedule.interval(), 2000);
        now = 1500;
        schedule.remove(early);
        QCOMPARE(schedule.interval(), 3500);
        now = 9000;
        schedule.rearm();
        QCOMPARE(schedule.interval(), 0); // overdue: at once

        // Waits longer than a QTimer takes are held at the longest it takes.
        schedule.remove(late);
        late->heartbeatExpiry = qint64(1) << 40;
        schedule.add(late);
        QCOMPARE(schedule.interval(), std::numeric_limits<int>::max());

        schedule.clear();
        QVERIFY(schedule.empty());
        QCOMPARE(schedule.interval(), -1);
    }

    void expiryRunsTheOwnersSlot()
    {
        Schedule<HeartbeatOrder> schedule([](const RadioEntry &) { return 0; });
        QObject owner;
        int fired = 0;
        schedule.onExpiry(&owner, [&fired] { ++fired; });
        schedule.add(radio("0100000000000000"));
        QTRY_COMPARE(fired, 1);
        // Single shot: the owner re-arms for what is left.
        QCOMPARE(schedule.interval(), -1);
    }
};

QTEST_GUILESS_MAIN(tst_Schedules)
#include "tst_schedules.moc"
