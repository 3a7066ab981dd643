// The console's overview, application list and change ring fed by a running service object:
// the figures come from the registry, the application manager and the commit pipeline as they
// are, and a change reaches the ring through the registry's signal once its group commits.

#include "ServiceFixture.h"
#include "application/ApplicationManager.h"
#include "console/ConsoleOverview.h"
#include "console/RadioHistory.h"
#include "registry/Registry.h"

#include <QJsonArray>
#include <QTcpSocket>
#include <QTest>

using namespace TVL;
using namespace Qt::StringLiterals;

class tst_ConsoleOverview : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void showsTheRunningServiceAndItsApplications()
    {
        ServiceFixture fixture;
        fixture.service->start();
        ApplicationManager *applications = fixture.service->applicationManager();
        QVERIFY(applications);
        Registry &registry = fixture.registry();
        RadioHistory history(registry.pipeline().outbox(), fixture.clock);
        connect(&registry, &Registry::radioChanged, this,
            [&history](const RadioEntry &radio) { history.radioChanged(radio); });

        const qint64 connectedAt = fixture.clock.now;
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, applications->port());
        QVERIFY(client.waitForConnected(5000));
        QTRY_COMPARE(applications->connectionCount(), size_t(1));
        fixture.clock.advanceSeconds(30);

        const Esn esn { 0xBE, 0x4E, 0xC4, 0, 0, 0, 0, 1 };
        registry.registerRadio({ esn, 2, Suid { 0xBE, 0xE0, 0x01, 0x23, 0, 0x04, 0x56 },
            HostAddress(0x7F000002), 4000, RegistrationRequest::Primary, { 1 }, {} });
        QVERIFY2(history.of(esn).empty(), "in the ring before its group committed");
        fixture.settle();

        // The connection was sent the radio's RadioStatus, and has read it.
        QTRY_COMPARE(applications->applications().at(0).messagesSent, quint64(1));
        QTRY_VERIFY(client.bytesAvailable() > 0 || client.waitForReadyRead(10));
        QTRY_COMPARE(applications->applications().at(0).bytesQueued, qint64(0));
        const QJsonArray list
            = ConsoleOverview::applicationList(*applications).value(u"applications"_s).toArray();
        QCOMPARE(list.size(), 1);
        const QJsonObject application = list.first().toObject();
        QCOMPARE(
            application.value(u"address"_s).toString(), u"127.0.0.1:%1"_s.arg(client.localPort()));
        QCOMPARE(application.value(u"connectedSince"_s).toInteger(), connectedAt);
        QCOMPARE(application.value(u"messagesSent"_s).toInteger(), 1);

        const ConsoleOverview::Facts facts { u"1.38.3 Build 27"_s, connectedAt - 90'000,
            fixture.directory(), u"SQLite"_s, fixture.directory() + u"/tvl.db"_s };
        registry.setProbingPaused(true);
        const QJsonObject overview
            = ConsoleOverview::build(registry, *applications, facts, fixture.clock.now);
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

        const std::vector<RadioHistory::Event> events = history.of(esn);
        QCOMPARE(events.size(), size_t(1));
        QCOMPARE(events.front().kind, RadioHistory::Kind::Registered);
        QCOMPARE(events.front().time, fixture.clock.now);
    }
};

QTEST_GUILESS_MAIN(tst_ConsoleOverview)
#include "tst_consoleoverview.moc"
