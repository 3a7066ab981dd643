// Probing and restarts through the real binary, on a database seeded with times relative to now.
//
// A probe goes to the radio's address at the service's own port. On one host that is the
// service's own wildcard socket, which refuses the 16-byte Discovery as an unknown opcode: each
// probe thus shows as one "TVLS Protocol error: invalid message (2)" in the log.

#include "DatabaseFile.h"
#include "ServiceProcess.h"
#include "TestApplication.h"
#include "TestRadio.h"

#include <QDateTime>

namespace {

const QString probeRefusal = "Warning: TVLS Protocol error: invalid message (2)";

// One stored radio at 127.0.0.<host>, with times relative to now.
bool seed(DatabaseFile &db, const char *esnHex, int host, int availability, qint64 contactAgo,
    int attempts, qint64 probeAgo)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    return db.exec(QString("INSERT INTO subscribers (esn, suid, ip_address, availability, "
                           "last_contact_time, num_discovery_attempts, last_discovery_attempt, "
                           "protocol_version) VALUES (x'%1', x'00000000000000', %2, %3, %4, %5, "
                           "%6, 2)")
                       .arg(esnHex)
                       .arg(0x7F000000 + host)
                       .arg(availability)
                       .arg(now - contactAgo)
                       .arg(attempts)
                       .arg(probeAgo < 0 ? 0 : now - probeAgo));
}

// Starts once so the database exists with its schema, then stops.
bool prepare(ServiceProcess &service, const QByteArray &config)
{
    service.configure(config);
    if (!service.start() || service.terminate() != 0)
        return false;
    service.records.clear();
    return true;
}

} // namespace

class tst_Discovery : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void overdueRadiosAreProbedRightAfterStart()
    {
        ServiceProcess service;
        QVERIFY(prepare(service, "minimumDiscoveryPeriod=0\n"));
        {
            DatabaseFile db(service.databasePath(), DatabaseFile::ReadWrite);
            // Registered an hour ago: Unconfirmed at start, never probed, so due at once.
            QVERIFY(seed(db, "0000000000000001", 2, 3, 3600, 0, -1));
            // Lost, probed two hours ago: due at once too.
            QVERIFY(seed(db, "0000000000000002", 3, 1, 7200, 1, 7200));
            // Unconfirmed, probed a minute ago: due in four minutes.
            QVERIFY(seed(db, "0000000000000003", 4, 2, 600, 1, 60));
            // Stored as deregistered: dropped at start.
            QVERIFY(seed(db, "0000000000000004", 5, 0, 60, 0, -1));
        }
        QVERIFY(service.start());
        QTRY_COMPARE_WITH_TIMEOUT(service.countLogged(probeRefusal), 2, 10000);
        QTest::qWait(500);
        QCOMPARE(service.countLogged(probeRefusal), 2);

        DatabaseFile db(service.databasePath());
        QCOMPARE(db.scalar("SELECT availability FROM subscribers WHERE esn = x'0000000000000001'")
                     .toInt(),
            2);
        QCOMPARE(
            db.scalar(
                  "SELECT num_discovery_attempts FROM subscribers WHERE esn = x'0000000000000001'")
                .toInt(),
            1);
        QCOMPARE(
            db.scalar(
                  "SELECT num_discovery_attempts FROM subscribers WHERE esn = x'0000000000000002'")
                .toInt(),
            2);
        QCOMPARE(
            db.scalar(
                  "SELECT num_discovery_attempts FROM subscribers WHERE esn = x'0000000000000003'")
                .toInt(),
            1);
        QVERIFY(
            db.scalar(
                  "SELECT last_discovery_attempt FROM subscribers WHERE esn = x'0000000000000001'")
                .toLongLong()
            >= QDateTime::currentSecsSinceEpoch() - 30);
        QCOMPARE(
            db.scalar("SELECT COUNT(*) FROM subscribers WHERE esn = x'0000000000000004'").toInt(),
            0);
    }

    void radioPastItsLastChanceIsGivenUp()
    {
        ServiceProcess service;
        QVERIFY(prepare(service, "minimumDiscoveryPeriod=0\n"));
        {
            DatabaseFile db(service.databasePath(), DatabaseFile::ReadWrite);
            // Lost with three probes out, its contact 5 s short of stale and its next probe due
            // 8 s from now: by then the contact is stale, so it is deregistered, not probed.
            QVERIFY(seed(db, "00000000000000AA", 6, 1, 43195, 3, 1800 - 8));
        }
        QVERIFY(service.start());
        TestApplication app(service.port);
        QVERIFY(app.waitFor(1));
        QCOMPARE(app.messages[0].availability, 1);
        QVERIFY(service.waitForLog("Radio 00000000000000AA with SUID {WACN: 0x0, System: 0x0, "
                                   "Unit: 0x0} deregistered from address 127.0.0.6",
            30000));
        QVERIFY(app.waitFor(2));
        QCOMPARE(app.messages[1].availability, 0);
        QCOMPARE(service.countLogged(probeRefusal), 0);
        DatabaseFile db(service.databasePath());
        QCOMPARE(db.scalar("SELECT COUNT(*) FROM subscribers").toInt(), 0);
    }

    void restartRestoresTheRegistry()
    {
        ServiceProcess service;
        service.configure(); // the default period: no probe during the test
        QVERIFY(service.start());
        TestRadio a("127.0.0.2", service.port), b("127.0.0.3", service.port);
        a.send(TestRadio::registration(QByteArray::fromHex("0000000000000002"), { 1, 2 }));
        b.send(TestRadio::extended(3, QByteArray::fromHex("0000000000000001"),
            QByteArray::fromHex("BEE00123000456"), false, { 3 }));
        QVERIFY(!a.receive().data().isEmpty());
        QVERIFY(!b.receive().data().isEmpty());
        QCOMPARE(service.terminate(), 0);

        QVERIFY(service.start());
        TestApplication app(service.port);
        QVERIFY(app.waitFor(2));
        QCOMPARE(app.messages[0].esn, QByteArray::fromHex("0000000000000001"));
        QCOMPARE(app.messages[0].suid, QByteArray::fromHex("BEE00123000456"));
        QCOMPARE(app.messages[0].services, QByteArray(1, 3));
        QCOMPARE(app.messages[1].address, 0x7F000002u);
        QCOMPARE(app.messages[1].services, QByteArray::fromHex("0102"));
        // Registered before the restart: in doubt now, until they register again.
        QCOMPARE(app.messages[0].availability, 2);
        QCOMPARE(app.messages[1].availability, 2);
        a.send(TestRadio::registration(QByteArray::fromHex("0000000000000002"), { 1, 2 }));
        QVERIFY(app.waitFor(3));
        QCOMPARE(app.messages[2].availability, 3);
    }
};

QTEST_GUILESS_MAIN(tst_Discovery)
#include "tst_discovery.moc"
