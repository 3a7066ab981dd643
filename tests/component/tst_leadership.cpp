// The lead among instances sharing one PostgreSQL store, on a real server: one holder at a time,
// the lock going with its holder's session (released, ended by the server, or its process
// killed), and a holder behind a silent network giving up within its bound, before another can
// take the lock.

#include "PostgresqlServer.h"
#include "TcpRelay.h"
#include "storage/LeadershipThread.h"
#include "storage/postgresql/PostgresqlLeadership.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using TVL::LeadershipThread;
using TVL::PostgresqlLeadership;
using namespace std::chrono_literals;

namespace {

const std::chrono::milliseconds Bound = 3000ms;

} // namespace

class tst_Leadership : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void onlyOneHolds();
    void lockGoesWithTheSession_data();
    void lockGoesWithTheSession();
    void steppingDownLeavesTheLockToAStandby();
    void silentNetworkEndsTheLeadWithinTheBound();

private:
    PostgresqlServer server;
};

void tst_Leadership::initTestCase()
{
    QVERIFY2(server.start(), qPrintable(server.error()));
}

void tst_Leadership::onlyOneHolds()
{
    QVERIFY(server.createDatabase(QStringLiteral("one_holder")));
    const QString connection = server.connection(QStringLiteral("one_holder"));
    PostgresqlLeadership a(connection, QStringLiteral("a"), Bound);
    PostgresqlLeadership b(connection, QStringLiteral("b"), Bound);

    QVERIFY2(a.tryTake(), qPrintable(a.reason()));
    QVERIFY(!a.predecessor());
    QVERIFY2(a.beat(), qPrintable(a.reason()));
    QVERIFY(!b.tryTake());
    QVERIFY2(b.reason().contains(QStringLiteral("another instance holds")), qPrintable(b.reason()));
    QVERIFY(!b.holds());
    // Both compute the one key of this store, and the server shows it held by one session.
    QVERIFY(a.key() != 0);
    QCOMPARE(b.key(), a.key());
    QCOMPARE(server.rows(QStringLiteral("SELECT count(*) FROM pg_locks WHERE locktype = "
                                        "'advisory' AND granted"),
                 QStringLiteral("one_holder")),
        QStringList { QStringLiteral("1") });
    // A failed try is no lead to prove.
    QVERIFY(!b.beat());

    // Another store in the same cluster is led on its own.
    QVERIFY(server.createDatabase(QStringLiteral("other_store")));
    PostgresqlLeadership other(
        server.connection(QStringLiteral("other_store")), QStringLiteral("c"), Bound);
    QVERIFY2(other.tryTake(), qPrintable(other.reason()));
    QVERIFY(other.key() != a.key());
}

void tst_Leadership::lockGoesWithTheSession_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("released") << QStringLiteral("release");
    QTest::newRow("session ended by the server") << QStringLiteral("terminate");
    QTest::newRow("holding process killed") << QStringLiteral("kill");
}

void tst_Leadership::lockGoesWithTheSession()
{
    QFETCH(QString, end);
    const QString database = QStringLiteral("session_") + end;
    QVERIFY(server.createDatabase(database));
    const QString connection = server.connection(database);
    PostgresqlLeadership a(connection, QStringLiteral("a"), Bound);
    PostgresqlLeadership b(connection, QStringLiteral("b"), Bound);
    QVERIFY2(a.tryTake(), qPrintable(a.reason()));
    QVERIFY2(a.beat(), qPrintable(a.reason()));

    QProcess holder;
    if (end == QStringLiteral("release")) {
        a.release();
    } else if (end == QStringLiteral("terminate")) {
        QVERIFY(
            server.execute(QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                          "WHERE application_name = 'tavelle leadership'"),
                database));
        QVERIFY(!a.beat());
        QVERIFY(!a.holds());
    } else {
        // Another process takes the lock in a's place and idles on its session, as a holder
        // does between heartbeats, then dies without a word.
        a.release();
        holder.start(QStringLiteral(TAVELLE_POSTGRESQL_BIN "/psql"),
            { QStringLiteral("-X"), QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
                QStringLiteral("-p"), QString::number(server.port()), QStringLiteral("-U"),
                PostgresqlServer::role(), QStringLiteral("-d"), database });
        holder.write(QStringLiteral("SELECT pg_advisory_lock(%1);\n").arg(a.key()).toUtf8());
        QVERIFY(holder.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(
            server.rows(QStringLiteral("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' "
                                       "AND granted"),
                database),
            QStringList { QStringLiteral("1") }, 10000);
        QVERIFY(!b.tryTake());
        ::kill(pid_t(holder.processId()), SIGKILL);
        QVERIFY(holder.waitForFinished());
    }

    QTRY_VERIFY_WITH_TIMEOUT(b.tryTake(), 10000);
    QVERIFY2(b.beat(), qPrintable(b.reason()));
    // b reads a's last heartbeat as its predecessor's, by the server's clock.
    QVERIFY(b.predecessor());
    QCOMPARE(b.predecessor()->instance, QStringLiteral("a"));
    QVERIFY2(b.predecessor()->ageMilliseconds >= 0 && b.predecessor()->ageMilliseconds < 10000,
        qPrintable(QString::number(b.predecessor()->ageMilliseconds)));
    // The lead is b's now: a cannot take it back.
    QVERIFY(!a.tryTake());
}

void tst_Leadership::steppingDownLeavesTheLockToAStandby()
{
    QVERIFY(server.createDatabase(QStringLiteral("step_down")));
    const QString connection = server.connection(QStringLiteral("step_down"));
    LeadershipThread a(
        std::make_unique<PostgresqlLeadership>(connection, QStringLiteral("a"), Bound), 1000ms);
    QSignalSpy taken(&a, &LeadershipThread::taken);
    QSignalSpy refused(&a, &LeadershipThread::refused);
    a.start();
    QTRY_COMPARE_WITH_TIMEOUT(taken.count(), 1, 10000);
    PostgresqlLeadership b(connection, QStringLiteral("b"), Bound);
    QVERIFY(!b.tryTake());

    // The event loop steps down on its own account: the lock goes at once, and a standby
    // trying meanwhile gets it before a tries again.
    a.stepDown();
    QTRY_VERIFY_WITH_TIMEOUT(b.tryTake(), 900);
    QTRY_VERIFY_WITH_TIMEOUT(!refused.isEmpty(), 5000);
    QCOMPARE(taken.count(), 1);
    QCOMPARE(b.predecessor()->instance, QStringLiteral("a"));
}

void tst_Leadership::silentNetworkEndsTheLeadWithinTheBound()
{
    QVERIFY(server.createDatabase(QStringLiteral("partition")));
    TcpRelay relay(server.port());
    QVERIFY(relay.isListening());
    QString throughRelay = server.connection(QStringLiteral("partition"));
    throughRelay.replace(
        QStringLiteral("port=%1").arg(server.port()), QStringLiteral("port=%1").arg(relay.port()));

    // a runs as the service runs it, on its own thread, so the relay keeps forwarding here.
    LeadershipThread a(
        std::make_unique<PostgresqlLeadership>(throughRelay, QStringLiteral("a"), Bound), 1000ms);
    QSignalSpy taken(&a, &LeadershipThread::taken);
    QSignalSpy proved(&a, &LeadershipThread::proved);
    QSignalSpy lost(&a, &LeadershipThread::lost);
    a.start();
    QTRY_COMPARE_WITH_TIMEOUT(proved.count(), 2, 10000);
    QCOMPARE(taken.count(), 1);

    PostgresqlLeadership b(
        server.connection(QStringLiteral("partition")), QStringLiteral("b"), Bound);
    QVERIFY(!b.tryTake());

    relay.freeze();
    QElapsedTimer sinceFreeze;
    sinceFreeze.start();
    const int provedBefore = int(proved.count());
    // The check in flight, or the next one a period later, finds no answer within the bound.
    QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 1, 10000);
    const qint64 lostAfter = sinceFreeze.elapsed();
    QVERIFY2(lostAfter <= 1000 + Bound.count() + 500, qPrintable(QString::number(lostAfter)));
    QVERIFY2(lost.first().first().toString().contains(QStringLiteral("no answer within 3000 ms")),
        qPrintable(lost.first().first().toString()));
    QVERIFY(proved.count() <= provedBefore + 1);

    // The server frees the lock once a's session has been silent for twice the bound; by then
    // a gave the lead up on its side, so never were both holders.
    QElapsedTimer tries;
    tries.start();
    while (!b.tryTake() && tries.elapsed() < 15000)
        QTest::qWait(100);
    QVERIFY2(b.holds(), qPrintable(b.reason()));
    const qint64 takenAfter = sinceFreeze.elapsed();
    // A margin of a second at least: the order must hold on a loaded machine too.
    QVERIFY2(takenAfter - lostAfter >= 1000,
        qPrintable(
            QStringLiteral("taken after %1 ms, lost after %2 ms").arg(takenAfter).arg(lostAfter)));
    qInfo("The lead was lost %lld ms and taken by the other instance %lld ms after the freeze.",
        lostAfter, takenAfter);
    QCOMPARE(b.predecessor()->instance, QStringLiteral("a"));

    // Thawed, a's old session is gone, and its tries find the lock held.
    QSignalSpy refused(&a, &LeadershipThread::refused);
    relay.thaw();
    QTRY_VERIFY_WITH_TIMEOUT(!refused.isEmpty()
            && refused.last().first().toString().contains(QStringLiteral("another instance holds")),
        20000);
    QCOMPARE(taken.count(), 1);
    a.stop();
}

QTEST_GUILESS_MAIN(tst_Leadership)
#include "tst_leadership.moc"
