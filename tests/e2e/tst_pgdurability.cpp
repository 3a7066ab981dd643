// Registrations kept in a PostgreSQL server while things fail under them: the service killed
// outright mid-stream again and again, and the server itself stopped as a crash would and started
// again. An acknowledgement is the promise that the row is committed: whatever the test saw
// acknowledged must be in the server afterwards, exactly so, as the server answers a query of
// its own. While the server is gone nothing is acknowledged; the registrations that came in
// meanwhile wait in the service, unsaved, and are written and answered once it is back.

#include "PostgresqlServer.h"
#include "RegistrationStream.h"
#include "ServiceProcess.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>

namespace {

constexpr int Kills = 5;

// Long enough for the service to find the server gone and try it again at least once.
constexpr int OutageMs = 3000;
// Acknowledgements of groups that committed just before the server stopped may still be on
// their way when the service logs the loss; after this long, any would be a broken promise.
constexpr int InFlightMs = 500;
// Past the lead's check of its lock (once a second) and its bound (3 s).
constexpr int LeadCheckMs = 4500;

const QString LostRecord = QStringLiteral("Error: The store lost its server");
const QString BackRecord = QStringLiteral("The store takes writes again after");
const QString CaughtUpRecord = QStringLiteral("Database caught up: the rows of ");
// A server that goes away takes the leadership lock's session with it, and the active may see
// that first: it stands down, starts over as a standby, and takes the lead again once the server
// is back, loading what the server holds. Nothing it had not committed was acknowledged, so the
// radios that waited register again with the new start; there are no unsaved rows to catch up.
const QString SteppedDownRecord = QStringLiteral("Error: Stepped down to standby");
const QString RetookRecord = QStringLiteral("Took the lead of the store");

// Every stored radio as "ESN/address/SUID/services", by ESN in hex, services sorted by code: the
// server keeps no order among a radio's rows of services, and a rewrite whose rows land partly in
// space freed earlier in the table reads them back in another.
QHash<QString, QString> storedRadios(PostgresqlServer &server, const QString &database)
{
    QHash<QString, QString> rows;
    const QStringList lines = server.rows(
        "SELECT upper(encode(esn, 'hex')) || '/' || ip_address || '/' || upper(encode(suid, "
        "'hex')) || '/' || coalesce((SELECT string_agg(service::text, '' ORDER BY service) FROM "
        "supported_services WHERE subscriber_id = subscribers.id), '') FROM subscribers",
        database);
    for (const QString &line : lines)
        rows.insert(line.section('/', 0, 0), line);
    return rows;
}

int acknowledgedRadios(const Fleet &fleet)
{
    return int(std::count_if(
        fleet.radios.begin(), fleet.radios.end(), [](const Radio &r) { return r.acknowledged; }));
}

} // namespace

class tst_PgDurability : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY2(server.start(), qPrintable(server.error())); }

    void init()
    {
        // Each case on an empty database of its own, the service's tables made by the service.
        database = QStringLiteral("durability_%1").arg(++cases);
        QVERIFY2(server.createDatabase(database), qPrintable(server.lastError()));
    }

    void acknowledgedRegistrationsSurviveSigkill()
    {
        ServiceProcess service;
        service.configure("database=" + server.connection(database).toUtf8() + "\n");
        Fleet fleet(service.port);
        fleet.randomOrder = true;
        QVERIFY(fleet.socket.isOpen());
        QStringList delays;

        for (int run = 0; run <= Kills; ++run) {
            QVERIFY2(service.start(), qPrintable(service.records.join('\n')));
            const QStringList missing
                = missingRegistrations(fleet, storedRadios(server, database), ServiceOrder::Any);
            QVERIFY2(missing.isEmpty(),
                qPrintable(QString("%1 acknowledged registrations lost after %2 kills, first: %3")
                               .arg(missing.size())
                               .arg(run)
                               .arg(missing.mid(0, 5).join(", "))));
            if (run == Kills)
                break;
            const int delay = QRandomGenerator::global()->bounded(100, 701);
            delays.append(QString::number(delay));
            QVERIFY2(streamThenKill(fleet, service.process, delay),
                qPrintable(QString("run %1 acknowledged nothing in %2 ms, or did not die of the "
                                   "kill")
                               .arg(run)
                               .arg(delay)));
        }

        // Serving after the last kill: one more radio registers and is answered.
        TestRadio radio("127.0.0.2", service.port);
        radio.send(TestRadio::registration(QByteArray::fromHex("C600000000000001"), { 1 }));
        QCOMPARE(radio.receive().data().size(), 17);
        QVERIFY2(!service.hasLogged("Error: "), qPrintable(service.records.join('\n')));
        QCOMPARE(service.terminate(), 0);

        qInfo("%d kills after %s ms; %d radios with an acknowledged registration (%d "
              "acknowledgements), all %d in PostgreSQL",
            Kills, qPrintable(delays.join('/')), acknowledgedRadios(fleet), fleet.acknowledgements,
            acknowledgedRadios(fleet));
    }

    void serverStoppedMidStreamLosesNothing()
    {
        ServiceProcess service;
        service.configure("database=" + server.connection(database).toUtf8() + "\n");
        QVERIFY2(service.start(), qPrintable(service.records.join('\n')));
        Fleet fleet(service.port);
        QVERIFY(fleet.socket.isOpen());
        // The registrations of the outage wait for the server's return, which the service's
        // back-off may put well past the usual patience.
        fleet.ackTimeout = 120000;
        fleet.window = 256;

        streamFor(fleet, 1000);
        const int beforeOutage = fleet.acknowledgements;
        QVERIFY2(beforeOutage > 0, qPrintable(service.records.join('\n')));

        server.stop(PostgresqlServer::Mode::Immediate);
        QVERIFY2(!server.isRunning(), "the server did not stop");
        // Registrations keep coming; the window fills and stays full, unanswered.
        QElapsedTimer outage;
        outage.start();
        qint64 lossSeenAt = -1;
        int afterLoss = 0;
        while (outage.elapsed() < OutageMs || lossSeenAt < 0) {
            QVERIFY2(outage.elapsed() < 30000,
                qPrintable(
                    "the loss of the server was never logged:\n" + service.records.join('\n')));
            fleet.fill(fleet.since.elapsed());
            const int taken = fleet.collect(fleet.since.elapsed(), 2);
            QCoreApplication::processEvents();
            if (lossSeenAt < 0
                && (service.hasLogged(LostRecord) || service.hasLogged(SteppedDownRecord)))
                lossSeenAt = outage.elapsed();
            if (lossSeenAt >= 0 && outage.elapsed() > lossSeenAt + InFlightMs)
                afterLoss += taken;
        }
        const int duringOutage = fleet.acknowledgements - beforeOutage;
        const int waiting = fleet.outstanding;
        QCOMPARE(afterLoss, 0);
        QVERIFY(waiting > 0);

        QVERIFY2(server.start(), qPrintable(server.error()));
        // The back-off is at most 30 s: the service finds the server again by then. Or the lead's
        // check, once a second, found its session gone too: the service stood down and takes the
        // lead again within the tries of a standby, and is serving once it has started again. The
        // check may come after the writes' retry saw the server back, so the test waits past it.
        const auto started = [&service] {
            return service.countLogged(
                QStringLiteral("Service started with the following configuration"));
        };
        const auto serving = [&] {
            return started() >= 2
                || (!service.hasLogged(SteppedDownRecord) && service.hasLogged(BackRecord)
                    && service.hasLogged(CaughtUpRecord));
        };
        QTRY_VERIFY2_WITH_TIMEOUT(serving(), qPrintable(service.records.join('\n')), 60000);
        QTest::qWait(LeadCheckMs);
        QTRY_VERIFY2_WITH_TIMEOUT(serving(), qPrintable(service.records.join('\n')), 60000);
        const bool steppedDown = service.hasLogged(SteppedDownRecord);
        if (steppedDown) {
            // What waited went with the program that started over, never acknowledged: those
            // radios register again later, as after any restart.
            fleet.forgetInFlight();
        } else {
            // Every registration that waited is answered now, its row written first.
            drain(fleet);
            QVERIFY(std::none_of(fleet.radios.begin(), fleet.radios.end(),
                [](const Radio &r) { return r.uncertain || !r.acknowledged; }));
        }
        // And the service takes new ones as before.
        const int afterReturn = fleet.acknowledgements;
        streamFor(fleet, 500);
        drain(fleet);
        QVERIFY(fleet.acknowledgements > afterReturn);
        QCOMPARE(service.terminate(), 0);

        const QStringList missing
            = missingRegistrations(fleet, storedRadios(server, database), ServiceOrder::Any);
        QVERIFY2(missing.isEmpty(),
            qPrintable(QString("%1 acknowledged registrations not in PostgreSQL, first: %2")
                           .arg(missing.size())
                           .arg(missing.mid(0, 5).join(", "))));
        // One Error for the whole loss, however many tries it took, and nothing else wrong: the
        // store's account of the loss, or the lead's, or both, once each.
        const QStringList errors = service.texts().filter(QRegularExpression("^Error: "));
        QVERIFY2(std::all_of(errors.begin(), errors.end(),
                     [](const QString &error) {
                         return error.startsWith(LostRecord) || error.startsWith(SteppedDownRecord);
                     }),
            qPrintable(errors.join('\n')));
        QVERIFY(service.countLogged(LostRecord) <= 1);
        QVERIFY(service.countLogged(SteppedDownRecord) <= 1);
        if (!steppedDown) {
            QCOMPARE(service.countLogged(BackRecord), 1);
            // It says what became of the server, not only that a write failed.
            QVERIFY2(errors.size() == 1 && errors.front().startsWith(LostRecord)
                    && errors.front().contains("PostgreSQL server"),
                qPrintable(errors.join('\n')));
        }
        qInfo("%d acknowledged before the outage, %d while the loss was being found (%lld ms), "
              "0 after; %d waiting registrations %s; %d radios, every acknowledged one in "
              "PostgreSQL",
            beforeOutage, duringOutage, lossSeenAt, waiting,
            steppedDown ? "dropped with the program that stood down and started over"
                        : "answered after the return",
            int(fleet.radios.size()));
    }

private:
    PostgresqlServer server;
    QString database;
    int cases = 0;
};

QTEST_GUILESS_MAIN(tst_PgDurability)
#include "tst_pgdurability.moc"
