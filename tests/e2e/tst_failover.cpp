// Two instances of the real binary on one PostgreSQL store of the test's own, sharing one
// loopback radio port that only the active one binds, under a registration storm: the active
// killed, cut off from its store, or stopped, and the standby taking over with nothing that was
// acknowledged lost. The figures of each takeover are printed.

#include "FleetSocket.h"
#include "PatroniCluster.h"
#include "PostgresqlServer.h"
#include "ServiceProcess.h"
#include "TcpRelay.h"
#include "TestRadio.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTest>

#include <csignal>
#include <deque>
#include <functional>

namespace {

// The radios of one storm, numbered from 0, their ESNs beginning with a byte of the storm's own.
class Storm
{
public:
    // At most this many registrations unanswered at once, as a fleet's radios would be.
    static constexpr int Window = 4096;
    // A registration unanswered for this long is sent again, as a radio does.
    static constexpr qint64 RetryMs = 1000;

    // The radios' addresses are the ones numbered from addressOffset on.
    Storm(quint16 port, quint8 first, int count, int addressOffset = 0)
        : port(port),
          first(first),
          addressOffset(addressOffset),
          sentAt(size_t(count), -1),
          ackedAt(size_t(count), -1)
    {
        clock.start();
    }

    // Runs until every radio is acknowledged or nothing is acknowledged for silenceMs; tick runs
    // between rounds, with the count acknowledged so far. True when every radio is.
    bool run(const std::function<void(int)> &tick, qint64 silenceMs = 30000)
    {
        qint64 lastAck = clock.elapsed();
        while (acked < int(ackedAt.size())) {
            while (int(waiting.size()) < Window && next < int(ackedAt.size()))
                send(next++);
            // Unanswered for too long: sent again, and back in line.
            while (!waiting.empty()) {
                const int index = waiting.front();
                if (ackedAt[size_t(index)] >= 0) {
                    waiting.pop_front();
                    continue;
                }
                if (clock.elapsed() - sentAt[size_t(index)] < RetryMs)
                    break;
                waiting.pop_front();
                send(index);
            }
            std::vector<QByteArray> received;
            socket.receive(received, 5);
            for (const QByteArray &datagram : received) {
                const QByteArray esn = FleetSocket::acknowledgedEsn(datagram);
                if (esn.size() != 8 || quint8(esn[0]) != first)
                    continue;
                const quint32 index = quint32(quint8(esn[4])) << 24 | quint32(quint8(esn[5])) << 16
                    | quint32(quint8(esn[6])) << 8 | quint32(quint8(esn[7]));
                if (index >= ackedAt.size())
                    continue;
                const qint64 now = clock.elapsed();
                acks.push_back(now);
                lastAck = now;
                if (ackedAt[index] < 0) {
                    ackedAt[index] = now;
                    ++acked;
                }
            }
            tick(acked);
            QCoreApplication::processEvents();
            if (clock.elapsed() - lastAck > silenceMs)
                return false;
        }
        return true;
    }

    QByteArray esn(int index) const { return TestRadio::numberedEsn(first, quint32(index)); }
    // Milliseconds since the storm began.
    qint64 now() const { return clock.elapsed(); }
    // Every acknowledgement received, the ones of retries too, by its time of arrival.
    const std::vector<qint64> &acknowledgements() const { return acks; }
    // The first acknowledgement at or after time, -1 for none.
    qint64 firstAcknowledgementAfter(qint64 time) const
    {
        for (const qint64 at : acks)
            if (at >= time)
                return at;
        return -1;
    }
    // The longest time without an acknowledgement from time on: when it began and ended. The
    // acknowledgements the old active had sent still arrive just after its end; the first of
    // the new one ends the silence.
    std::pair<qint64, qint64> longestSilenceAfter(qint64 time) const
    {
        std::pair<qint64, qint64> longest { time, time };
        qint64 previous = time;
        for (const qint64 at : acks) {
            if (at < time)
                continue;
            if (at - previous > longest.second - longest.first)
                longest = { previous, at };
            previous = at;
        }
        return longest;
    }
    int acknowledged() const { return acked; }
    int count() const { return int(ackedAt.size()); }
    quint8 prefix() const { return first; }

private:
    // An address of its own for each radio, as a fleet's radios have (one that registers from a
    // radio's address takes it over): 127.1.1.1, 127.1.1.2, ... 127.1.254.254, 127.2.1.1, ...
    static quint32 address(int index)
    {
        constexpr int Block = 254 * 254;
        return 0x7F000000u | quint32(1 + index / Block) << 16
            | quint32(1 + index % Block / 254) << 8 | quint32(1 + index % 254);
    }

    void send(int index)
    {
        sentAt[size_t(index)] = clock.elapsed();
        waiting.push_back(index);
        socket.send(
            address(index + addressOffset), port, TestRadio::registration(esn(index), { 1, 3 }));
    }

    FleetSocket socket;
    quint16 port;
    quint8 first;
    int addressOffset;
    QElapsedTimer clock;
    std::vector<qint64> sentAt;
    std::vector<qint64> ackedAt;
    std::deque<int> waiting;
    std::vector<qint64> acks;
    int next = 0;
    int acked = 0;
};

const QString Active = QStringLiteral("Service started with the following configuration");
const QString Standby = QStringLiteral("Standing by for the lead of the store");
const QString TookOver = QStringLiteral("Took the lead of the store over from instance");

} // namespace

class tst_Failover : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void activeEnds_data();
    void activeEnds();
    void partitionedActiveStopsAcknowledging();
    void postgresqlFailsOver();

private:
    // Two instances on the database, named A and B, sharing one radio and application port.
    void configure(ServiceProcess &a, ServiceProcess &b, const QString &database,
        const QString &connectionOfA = QString());
    // Starts the instance and waits for the record of its role.
    static bool launch(ServiceProcess &instance, const QString &role);
    // The ESNs (hex) of the storm's radios in the store.
    QSet<QString> stored(const Storm &storm, const QString &database);
    // The storm's radios that were acknowledged and are not among the ESNs (hex) stored.
    static int missing(const Storm &storm, const QSet<QString> &stored);
    // Every radio the storm had acknowledged is in the store, and the store's radios are the
    // active instance's registry.
    void verifyNothingLost(const Storm &storm, const QString &database, ServiceProcess &active);

    PostgresqlServer server;
};

void tst_Failover::initTestCase()
{
    QVERIFY2(server.start(), qPrintable(server.error()));
}

void tst_Failover::configure(
    ServiceProcess &a, ServiceProcess &b, const QString &database, const QString &connectionOfA)
{
    const QString connection = server.connection(database);
    const auto lines = [](const QString &name, const QString &connection) {
        return QStringLiteral("database=%1\ninstanceName=%2\nlogRegistrations=none\n")
            .arg(connection, name)
            .toUtf8();
    };
    a.configure(lines(QStringLiteral("A"), connectionOfA.isEmpty() ? connection : connectionOfA),
        a.port, a.port);
    b.configure(lines(QStringLiteral("B"), connection), a.port, a.port);
}

bool tst_Failover::launch(ServiceProcess &instance, const QString &role)
{
    instance.records.clear();
    instance.process.start(QStringLiteral(TAVELLE_BINARY), { QStringLiteral("-e") });
    return instance.process.waitForStarted(10000) && instance.waitForLog(role, 60000);
}

QSet<QString> tst_Failover::stored(const Storm &storm, const QString &database)
{
    const QStringList rows = server.rows(
        QStringLiteral("SELECT upper(encode(esn, 'hex')) FROM subscribers WHERE get_byte(esn, 0) "
                       "= %1")
            .arg(storm.prefix()),
        database);
    return QSet<QString>(rows.begin(), rows.end());
}

int tst_Failover::missing(const Storm &storm, const QSet<QString> &stored)
{
    int count = 0;
    for (int index = 0; index < storm.count(); ++index)
        count += stored.contains(QString::fromLatin1(storm.esn(index).toHex().toUpper())) ? 0 : 1;
    return count;
}

void tst_Failover::verifyNothingLost(
    const Storm &storm, const QString &database, ServiceProcess &active)
{
    const QSet<QString> inStore = stored(storm, database);
    QVERIFY(!inStore.contains(QStringLiteral("<failed>")));
    int missing = 0;
    for (int index = 0; index < storm.count(); ++index)
        missing
            += inStore.contains(QString::fromLatin1(storm.esn(index).toHex().toUpper())) ? 0 : 1;
    QCOMPARE(missing, 0);

    // The active instance's registry holds every row of the store.
    const QStringList total
        = server.rows(QStringLiteral("SELECT count(*) FROM subscribers"), database);
    QProcess status;
    QProcessEnvironment environment = active.process.processEnvironment();
    status.setProcessEnvironment(environment);
    status.start(
        QStringLiteral(TAVELLE_BINARY), { QStringLiteral("--status"), QStringLiteral("--json") });
    QVERIFY(status.waitForFinished(30000));
    QCOMPARE(status.exitCode(), 0);
    const QJsonObject report = QJsonDocument::fromJson(status.readAllStandardOutput()).object();
    QCOMPARE(report.value(QStringLiteral("role")).toString(), QStringLiteral("active"));
    QCOMPARE(QString::number(report.value(QStringLiteral("radios"))
                                 .toObject()
                                 .value(QStringLiteral("total"))
                                 .toInteger()),
        total.value(0));
}

void tst_Failover::activeEnds_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("rounds");
    QTest::addColumn<int>("radios");
    // Killed, the active leaves the lock with its session; the rounds alternate which dies.
    QTest::newRow("SIGKILL") << int(SIGKILL) << 5 << 100000;
    // Stopped, it answers what it holds, hands the lead over and ends.
    QTest::newRow("SIGTERM") << int(SIGTERM) << 2 << 100000;
}

void tst_Failover::activeEnds()
{
    QFETCH(int, signal);
    QFETCH(int, rounds);
    QFETCH(int, radios);
    const QString database = QStringLiteral("failover_%1").arg(signal);
    QVERIFY(server.createDatabase(database));
    ServiceProcess a;
    ServiceProcess b;
    configure(a, b, database);
    QVERIFY(launch(a, Active));
    // The storm's rate with the active alone, then with a standby beside it.
    // New radios each time, on addresses nobody holds, as the rounds' storms are.
    const auto rate = [&a](quint8 prefix, int addressOffset) {
        Storm storm(a.port, prefix, 50000, addressOffset);
        return storm.run([](int) {}) ? 1000.0 * storm.count() / double(storm.now()) : 0.0;
    };
    const double alone = rate(0x90, 200000);
    QVERIFY(launch(b, Standby));
    const double beside = rate(0x91, 250000);
    qInfo("Storm of 50000 radios: %.0f registrations a second with the active alone, %.0f with a "
          "standby beside it.",
        alone, beside);
    QVERIFY(alone > 0 && beside > 0);
    ServiceProcess *active = &a;
    ServiceProcess *standby = &b;

    for (int round = 0; round < rounds; ++round) {
        Storm storm(a.port, quint8(0xA0 + round), radios);
        qint64 endedAt = -1;
        QVERIFY(storm.run([&](int acknowledged) {
            if (endedAt < 0 && acknowledged >= storm.count() / 2) {
                endedAt = storm.now();
                ::kill(pid_t(active->process.processId()), signal);
            }
        }));
        QVERIFY(endedAt >= 0);
        QVERIFY(standby->waitForLog(TookOver, 30000));
        // An end the storm's event loop saw leaves nothing to wait for.
        QVERIFY(active->process.state() == QProcess::NotRunning
            || active->process.waitForFinished(30000));
        const auto [silentFrom, answered] = storm.longestSilenceAfter(endedAt);
        const qint64 stored
            = server.rows(QStringLiteral("SELECT count(*) FROM subscribers"), database)
                  .value(0)
                  .toLongLong();
        qInfo("Round %d (%s): %d radios acknowledged before the end of the active, its last "
              "acknowledgement %lld ms after it, the first from the new active %lld ms after it, "
              "%lld radios in the store.",
            round + 1, signal == SIGKILL ? "killed" : "stopped", storm.count() / 2,
            silentFrom - endedAt, answered - endedAt, stored);
        QVERIFY2(
            standby->hasLogged(QStringLiteral("over from instance %1,")
                                   .arg(active == &a ? QStringLiteral("A") : QStringLiteral("B"))),
            qPrintable(standby->texts().join(u'\n')));
        if (signal == SIGTERM) {
            QCOMPARE(active->process.exitCode(), 0);
            const QStringList last = active->texts().mid(active->texts().size() - 3);
            QVERIFY2(last.join(u'\n').contains(QStringLiteral("Handed over the lead")),
                qPrintable(last.join(u'\n')));
        }
        // Within the takeover bound every stored state was kept.
        QVERIFY(standby->hasLogged(QStringLiteral("every stored state is kept")));
        verifyNothingLost(storm, database, *standby);
        if (QTest::currentTestFailed())
            return;

        std::swap(active, standby);
        QVERIFY(launch(*standby, Standby));
    }
}

void tst_Failover::partitionedActiveStopsAcknowledging()
{
    const QString database = QStringLiteral("partition");
    QVERIFY(server.createDatabase(database));
    TcpRelay relay(server.port());
    QVERIFY(relay.isListening());
    QString throughRelay = server.connection(database);
    throughRelay.replace(
        QStringLiteral("port=%1").arg(server.port()), QStringLiteral("port=%1").arg(relay.port()));
    ServiceProcess a;
    ServiceProcess b;
    configure(a, b, database, throughRelay);
    QVERIFY(launch(a, Active));
    QVERIFY(launch(b, Standby));

    constexpr qint64 BoundMs = 3000;
    Storm storm(a.port, 0xB0, 100000);
    qint64 frozenAt = -1;
    QVERIFY(storm.run([&](int acknowledged) {
        if (frozenAt < 0 && acknowledged >= storm.count() / 2) {
            frozenAt = storm.now();
            relay.freeze();
        }
    }));
    QVERIFY(b.hasLogged(TookOver));
    QVERIFY(a.hasLogged(QStringLiteral("Stepped down to standby")));
    // Acknowledgements from B come only once it took the lead, which the server frees after
    // twice the bound; any between A's bound and then would be A's.
    const qint64 firstAfterBound = storm.firstAcknowledgementAfter(frozenAt + BoundMs + 500);
    const qint64 firstAfterFreeze = storm.firstAcknowledgementAfter(frozenAt);
    qint64 lastBeforeGap = -1;
    for (const qint64 at : storm.acknowledgements())
        if (at < firstAfterBound)
            lastBeforeGap = at;
    qInfo("Frozen at %lld ms: acknowledgements until %lld ms after, the next %lld ms after (the "
          "new active).",
        frozenAt, lastBeforeGap - frozenAt, firstAfterBound - frozenAt);
    QVERIFY2(lastBeforeGap - frozenAt <= BoundMs + 500,
        qPrintable(QString::number(lastBeforeGap - frozenAt)));
    QVERIFY(firstAfterFreeze >= 0);
    // The server frees A's lock after twice the bound of silence, counted from A's last
    // heartbeat, at most a period before the freeze: only then may B answer, and any answer
    // between A's bound and that moment would have been A's.
    QVERIFY2(firstAfterBound - frozenAt >= 2 * BoundMs - 1000,
        qPrintable(QString::number(firstAfterBound - frozenAt)));
    relay.thaw();
    verifyNothingLost(storm, database, b);
}

void tst_Failover::postgresqlFailsOver()
{
    PatroniCluster cluster;
    QVERIFY2(cluster.start(), qPrintable(cluster.error()));
    ServiceProcess a;
    a.configure(QStringLiteral("database=%1\ninstanceName=A\nlogRegistrations=none\n")
                    .arg(cluster.connection())
                    .toUtf8());
    QVERIFY(launch(a, Active));

    Storm storm(a.port, 0xC0, 100000);
    qint64 killedAt = -1;
    int primary = -1;
    const bool everyOne = storm.run([&](int acknowledged) {
        if (killedAt < 0 && acknowledged >= storm.count() / 2) {
            killedAt = storm.now();
            primary = cluster.killPrimaryPostmaster();
        }
    });
    QVERIFY2(everyOne,
        qPrintable(QStringLiteral("%1 acknowledged, the primary killed at %2 ms; the service's "
                                  "last records:\n%3")
                       .arg(storm.acknowledged())
                       .arg(killedAt)
                       .arg(a.texts().mid(std::max(0, int(a.texts().size()) - 6)).join(u'\n'))));
    QVERIFY(primary >= 0);
    const int promoted = 1 - primary;
    const auto [silentFrom, answered] = storm.longestSilenceAfter(killedAt);
    const qint64 longest = answered - silentFrom;
    QStringList rows = cluster.rows(
        QStringLiteral("SELECT upper(encode(esn, 'hex')) FROM subscribers WHERE get_byte(esn, 0) "
                       "= %1")
            .arg(storm.prefix()),
        promoted);
    QVERIFY(!rows.contains(QStringLiteral("<failed>")));
    const int lost = missing(storm, QSet<QString>(rows.begin(), rows.end()));
    qInfo("PostgreSQL primary killed at %lld ms: the longest time without an acknowledgement "
          "%lld ms; %d radios acknowledged, %d of them not on the promoted node.",
        killedAt, longest, storm.acknowledged(), lost);
    QCOMPARE(lost, 0);
    QVERIFY(a.process.state() == QProcess::Running);
}

QTEST_GUILESS_MAIN(tst_Failover)
#include "tst_failover.moc"
