// The console's data side fed by a running service object: the overview, the application list,
// a radio's row and history, the log and the rates come from the registry, the application
// manager, the commit pipeline, the log and the metrics' counters as they are, and a change
// reaches the history once its group commits.

#include "ServiceFixture.h"
#include "application/ApplicationManager.h"
#include "console/ConsoleData.h"
#include "console/RadioRow.h"
#include "registry/Registry.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QUrlQuery>

using namespace TVL;
using namespace Qt::StringLiterals;

// Runs one scenario in which each check builds on the state left by the steps before it. A service
// is started with a client connected to its application port, then the fixture's clock is moved on
// and one radio is registered through the registry. After the group commit, the same ConsoleData
// object is asked for its JSON answers, which are compared with the values fed in. The expected
// times and counts all follow from the clock value taken before the client connects, so the steps
// cannot be reordered freely.
class tst_ConsoleOverview : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void showsTheRunningService()
    {
        ServiceFixture fixture;
        fixture.service->start();
        ApplicationManager *applications = fixture.service->applicationManager();
        QVERIFY(applications);
        Registry &registry = fixture.registry();
        const qint64 connectedAt = fixture.clock.now;
        // The start time lies 90 s before the connection. With the 30 s the clock advances below,
        // the overview must report an uptime of 90 + 30 = 120 s.
        const ConsoleOverview::Facts facts { u"1.38.3 Build 27"_s, connectedAt - 90'000,
            fixture.directory(), u"SQLite"_s, fixture.directory() + u"/tvl.db"_s };
        // Built before the clock advances, so that its rate samples start 30 s before the
        // registration.
        ConsoleData data(registry, *applications, facts);
        QSignalSpy committed(&data, &ConsoleData::radioCommitted);

        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, applications->port());
        QVERIFY(client.waitForConnected(5000));
        // waitForConnected() covers only the client's end; the service accepts on the event loop,
        // which this wait runs. It must finish before the clock advances, or connectedSince would
        // no longer equal connectedAt.
        QTRY_COMPARE(applications->connectionCount(), size_t(1));
        fixture.clock.advanceSeconds(30);

        const Esn esn { 0xBE, 0x4E, 0xC4, 0, 0, 0, 0, 1 };
        const QString esnText = u"be4ec40000000001"_s;
        registry.registerRadio({ esn, 2, Suid { 0xBE, 0xE0, 0x01, 0x23, 0, 0x04, 0x56 },
            HostAddress(0x7F000002), 4000, RegistrationRequest::Primary, { 1 }, {} });
        // Nothing may run the event loop between the registration and this check, since a commit
        // in between would make it fail.
        QVERIFY2(committed.isEmpty(), "a change in the history before its group committed");
        fixture.settle();
        QCOMPARE(committed.size(), 1);
        QCOMPARE(committed.first().first().value<Esn>(), esn);

        const std::optional<QJsonObject> radio = data.radio(esnText);
        QVERIFY(radio);
        QCOMPARE(
            radio->value(u"radio"_s).toObject().value(u"address"_s).toString(), u"127.0.0.2"_s);
        const QJsonArray history = radio->value(u"history"_s).toArray();
        QCOMPARE(history.size(), 1);
        QCOMPARE(history.first().toObject().value(u"kind"_s).toString(), u"registered"_s);
        QCOMPARE(history.first().toObject().value(u"time"_s).toInteger(), fixture.clock.now);
        // A well-formed ESN that was never registered, then one a digit short at 15: both give no
        // radio.
        QVERIFY(!data.radio(u"be4ec40000000002"_s));
        QVERIFY(!data.radio(u"be4ec4000000000"_s));

        QString error;
        const std::optional<QJsonObject> radios = data.radios(QUrlQuery(u"esn=be4e"_s), error);
        QVERIFY2(radios, qPrintable(error));
        QCOMPARE(radios->value(u"total"_s).toInteger(), 1);
        // An unknown state is refused with an empty result, rather than answered with an empty
        // list.
        QVERIFY(!data.radios(QUrlQuery(u"state=gone"_s), error));

        // The registration's record reached the log ring through the log.
        const std::optional<QJsonObject> log
            = data.log(QUrlQuery(u"text=BE4EC40000000001"_s), error);
        QVERIFY2(log, qPrintable(error));
        QCOMPARE(log->value(u"records"_s).toArray().size(), 1);

        // The connection was sent the radio's RadioStatus, and has read it.
        QTRY_COMPARE(applications->applications().at(0).messagesSent, quint64(1));
        // The wait for data is tried only when nothing has arrived yet, and its 10 ms limit lets
        // the event loop run between tries so that the service can send.
        QTRY_VERIFY(client.bytesAvailable() > 0 || client.waitForReadyRead(10));
        QTRY_COMPARE(applications->applications().at(0).bytesQueued, qint64(0));
        const QJsonArray list = data.applicationList().value(u"applications"_s).toArray();
        QCOMPARE(list.size(), 1);
        const QJsonObject application = list.first().toObject();
        QCOMPARE(
            application.value(u"address"_s).toString(), u"127.0.0.1:%1"_s.arg(client.localPort()));
        QCOMPARE(application.value(u"connectedSince"_s).toInteger(), connectedAt);
        QCOMPARE(application.value(u"messagesSent"_s).toInteger(), 1);

        registry.setProbingPaused(true);
        const QJsonObject overview = data.overview();
        const QJsonObject counts = overview.value(u"counts"_s).toObject();
        QCOMPARE(counts.value(u"Registered"_s).toInteger(), 1);
        QCOMPARE(counts.value(u"Unconfirmed"_s).toInteger(), 0);
        QCOMPARE(counts.value(u"Deregistered"_s).toInteger(), 0);
        QCOMPARE(overview.value(u"radios"_s).toInteger(), 1);
        QCOMPARE(overview.value(u"applications"_s).toInteger(), 1);
        QCOMPARE(overview.value(u"paused"_s).toBool(), true);
        QCOMPARE(overview.value(u"uptimeSeconds"_s).toInteger(), 120);
        QCOMPARE(overview.value(u"dataDirectory"_s).toString(), fixture.directory());
        QCOMPARE(overview.value(u"version"_s).toString(), u"1.38.3 Build 27"_s);
        const QJsonObject store = overview.value(u"store"_s).toObject();
        QCOMPARE(store.value(u"state"_s).toString(), u"ok"_s);
        QCOMPARE(store.value(u"engine"_s).toString(), u"SQLite"_s);
        QVERIFY2(store.value(u"lastCommitMs"_s).toDouble() > 0, "no commit's duration");
        registry.setProbingPaused(false);

        // The next sample puts the acknowledgement in the second of now, 30 s after the first.
        QTRY_COMPARE_WITH_TIMEOUT(
            data.rates().value(u"acks"_s).toArray().size(), 31, 3 * ConsoleData::SampleInterval);
        const QJsonObject rates = data.rates();
        QCOMPARE(rates.value(u"acks"_s).toArray().last().toInteger(), 1);
        QCOMPARE(
            rates.value(u"states"_s).toObject().value(u"Registered"_s).toArray().last().toInteger(),
            1);
        // The end is the start of the next whole second: a clock at 30250 ms gives (30 + 1) * 1000
        // = 31000. The 31 samples are the seconds from 0 to 30 after the first, both included.
        QCOMPARE(rates.value(u"end"_s).toInteger(), (fixture.clock.now / 1000 + 1) * 1000);
    }
};

// Sockets, timers and the QTRY waits need an event loop, which the core application made here
// provides without a display.
QTEST_GUILESS_MAIN(tst_ConsoleOverview)
#include "tst_consoleoverview.moc"
