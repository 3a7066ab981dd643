// The real binary over loopback: start and stop, radios registering from their own addresses,
// the acknowledgements byte for byte, the rows in tvl.db, refusals and a taken port.

#include "DatabaseFile.h"
#include "ServiceProcess.h"
#include "TestRadio.h"

#include <QRegularExpression>

namespace {

const QByteArray esnA = QByteArray::fromHex("F10123456789ABCD");
const QByteArray esnB = QByteArray::fromHex("000A000000000001");

QString registered(const QString &esn, const QString &suid, const QString &address)
{
    return QString("Radio %1 with SUID %2 registered with address %3").arg(esn, suid, address);
}

QString deregistered(const QString &esn, const QString &suid, const QString &address)
{
    return QString("Radio %1 with SUID %2 deregistered from address %3").arg(esn, suid, address);
}

const QString zeroSuid = "{WACN: 0x0, System: 0x0, Unit: 0x0}";

} // namespace

class tst_Service : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void startsLogsTheConfigurationAndStopsInOrder()
    {
        ServiceProcess service;
        QVERIFY(service.start());
        QVERIFY(QFile::exists(service.databasePath()));
        const QString expected
            = QString("Tavelle 1.38.3.27\n Service started with the following configuration:\n"
                      "Minimum Discovery Period: 30 (seconds)\n"
                      "Radio Registration Port: %1 (UDP)\nApplication Port: %1 (TCP)\n"
                      "Config Path: %2\n")
                  .arg(service.port)
                  .arg(service.directory());
        const QString record = service.records.filter("Service started").value(0);
        QVERIFY2(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} Success: )")
                     .match(record)
                     .hasMatch(),
            qPrintable(record));
        QCOMPARE(record.section(' ', 1), QString("Success: ") + expected);

        QCOMPARE(service.terminate(), 0);
        QVERIFY(service.hasLogged("Success: Service stopped"));
    }

    void registrationsAreAcknowledgedAndStored()
    {
        ServiceProcess service;
        QVERIFY(service.start());
        TestRadio a("127.0.0.2", service.port), b("127.0.0.3", service.port);

        // A version-1 registration sent with version 3 in its header is acknowledged as 1.
        a.send(TestRadio::registration(esnA, { 1, 9, 2 }, 3));
        QNetworkDatagram ack = a.receive();
        QCOMPARE(ack.data(), TestRadio::header(1, esnA, 2, 1) + QByteArray(1, '\0'));
        QCOMPARE(ack.senderPort(), int(service.port));

        b.send(TestRadio::extended(3, esnB, QByteArray::fromHex("BEE00123000456"), false, { 3 }));
        QCOMPARE(b.receive().data(), TestRadio::header(3, esnB, 2, 1) + QByteArray(1, '\0'));

        QVERIFY(service.waitForLog(registered(
            "000A000000000001", "{WACN: 0xBEE00, System: 0x123, Unit: 0x456}", "127.0.0.3")));
        QVERIFY(service.hasLogged(registered("F10123456789ABCD", zeroSuid, "127.0.0.2")));

        DatabaseFile db(service.databasePath());
        QCOMPARE(db.scalar("SELECT COUNT(*) FROM subscribers").toInt(), 2);
        QCOMPARE(db.scalar("SELECT ip_address FROM subscribers WHERE esn = x'F10123456789ABCD'")
                     .toLongLong(),
            0x7F000002);
        QCOMPARE(db.scalar("SELECT group_concat(service) FROM supported_services JOIN subscribers "
                           "ON id = subscriber_id WHERE esn = x'F10123456789ABCD'")
                     .toString(),
            QString("1,2"));
        QCOMPARE(
            db.scalar("SELECT protocol_version FROM subscribers WHERE esn = x'000A000000000001'")
                .toInt(),
            3);
    }

    void extendedRegistrationWithoutEsnUsesItsSuid()
    {
        ServiceProcess service;
        QVERIFY(service.start());
        TestRadio a("127.0.0.4", service.port);
        a.send(TestRadio::extended(
            2, QByteArray(8, '\0'), QByteArray::fromHex("0123456789ABCD"), true, {}));
        // Version 2 ignores the secondary byte: a primary registration under F1 + SUID.
        QCOMPARE(a.receive().data(),
            TestRadio::header(2, QByteArray::fromHex("F10123456789ABCD"), 2, 1)
                + QByteArray(1, '\0'));
        DatabaseFile db(service.databasePath());
        QCOMPARE(
            db.scalar("SELECT COUNT(*) FROM subscribers WHERE esn = x'F10123456789ABCD'").toInt(),
            1);
    }

    void refusedDatagramsGetNoAnswerAndOneWarning_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<QString>("text");
        QTest::newRow("15 bytes") << TestRadio::deregistration(esnA).left(15)
                                  << "TVLS Protocol error: invalid message received (1)";
        QTest::newRow("opcode 5 in version 1") << TestRadio::extended(1, esnA, QByteArray(7, 1),
            false, {}) << "TVLS Protocol error: invalid opcode for protocol version";
        QTest::newRow("bad length")
            << TestRadio::registration(esnA, { 1 }).append('x') << "Protocol error: invalid length";
        QTest::newRow("opcode 4") << TestRadio::header(1, esnA, 4, 0)
                                  << "TVLS Protocol error: invalid message (2)";
    }
    void refusedDatagramsGetNoAnswerAndOneWarning()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(QString, text);
        ServiceProcess service;
        QVERIFY(service.start());
        TestRadio radio("127.0.0.5", service.port);
        radio.send(datagram);
        QVERIFY(service.waitForLog("Warning: " + text));
        QVERIFY(radio.silent());
        QCOMPARE(service.countLogged(text), 1);
    }

    void aRadioLivesMovesIsDisplacedAndDeregisters()
    {
        ServiceProcess service;
        QVERIFY(service.start());
        TestRadio a("127.0.0.6", service.port), moved("127.0.0.7", service.port),
            b("127.0.0.7", service.port);
        const QByteArray suid = QByteArray::fromHex("BEE00123000456");
        const QString suidText = "{WACN: 0xBEE00, System: 0x123, Unit: 0x456}";

        a.send(TestRadio::extended(2, esnA, suid, false, { 1 }));
        QVERIFY(!a.receive().data().isEmpty());
        moved.send(TestRadio::extended(2, esnA, suid, false, { 1 }));
        QVERIFY(!moved.receive().data().isEmpty());
        // B registers at the address A moved to: A is deregistered from it first.
        b.send(TestRadio::extended(2, esnB, suid, false, {}));
        QVERIFY(!b.receive().data().isEmpty());
        b.send(TestRadio::deregistration(QByteArray(8, '\0')));
        QVERIFY(service.waitForLog(deregistered("000A000000000001", suidText, "127.0.0.7")));

        const QStringList expected {
            "Information: " + registered("F10123456789ABCD", suidText, "127.0.0.6"),
            "Information: " + registered("F10123456789ABCD", suidText, "127.0.0.7"),
            "Information: " + deregistered("F10123456789ABCD", suidText, "127.0.0.7"),
            "Information: " + registered("000A000000000001", suidText, "127.0.0.7"),
            "Information: " + deregistered("000A000000000001", suidText, "127.0.0.7"),
        };
        QStringList seen = service.texts();
        seen.removeIf([](const QString &t) { return !t.startsWith("Information: Radio "); });
        QCOMPARE(seen.join("\n"), expected.join("\n"));
        QVERIFY(b.silent()); // a deregistration is not acknowledged
        DatabaseFile db(service.databasePath());
        QCOMPARE(db.scalar("SELECT COUNT(*) FROM subscribers").toInt(), 0);
    }

    void takenRadioPortIsLoggedAndTheServiceStillStarts()
    {
        ServiceProcess service;
        QUdpSocket squatter;
        QVERIFY(squatter.bind(QHostAddress::AnyIPv4, service.port));
        QVERIFY(service.start());
        QVERIFY(service.hasLogged("Error: Unable to bind registration socket"));
        QCOMPARE(service.terminate(), 0);
    }

    void unopenableDatabaseLeavesTheServiceIdle()
    {
        ServiceProcess service;
        QVERIFY(QDir().mkpath(service.databasePath())); // a directory where the file should be
        service.process.start(TAVELLE_BINARY, { "-e" });
        QVERIFY(service.waitForLog("Failed to open database"));
        QVERIFY(service.hasLogged(
            QString("Error: Failed to open database ('%1\\tvl.db')").arg(service.directory())));
        QVERIFY(!service.hasLogged("Service started"));
        QCOMPARE(service.terminate(), 0);
        QVERIFY(service.hasLogged("Service stopped"));
    }
};

QTEST_GUILESS_MAIN(tst_Service)
#include "tst_service.moc"
