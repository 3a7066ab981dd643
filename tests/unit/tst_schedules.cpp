// The two schedules' orders: deadlines, and ties broken by ESN.

#include "HexRecords.h"
#include "registry/Schedules.h"

#include <QTest>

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
        DiscoverySchedule discovery { high, low };
        QCOMPARE(discovery.size(), size_t(2));
        QCOMPARE(*discovery.begin(), low);
        HeartbeatSchedule heartbeat { high, low };
        QCOMPARE(*heartbeat.begin(), low);

        // Lost waits 1800 s from its last probe, Unconfirmed 300 s.
        QCOMPARE(nextDiscoveryTime(*low), 5000 + 300000);
        low->availability = Lost;
        QCOMPARE(nextDiscoveryTime(*low), 5000 + 1800000);
        QCOMPARE(nextDiscoveryTime(RadioEntry()), 1800000); // never probed: due long ago
    }
};

QTEST_GUILESS_MAIN(tst_Schedules)
#include "tst_schedules.moc"
