// The lead through a failover of PostgreSQL itself, on a real Patroni cluster in synchronous
// mode: after the primary's postmaster is killed, the holder loses the lock with the session,
// and one of the instances takes it on the promoted node, where the last heartbeat before the
// crash is found, committed on both nodes as it was.

#include "PatroniCluster.h"
#include "storage/LeadershipThread.h"
#include "storage/postgresql/PostgresqlLeadership.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using TVL::LeadershipThread;
using TVL::PostgresqlLeadership;
using namespace std::chrono_literals;

class tst_Patroni : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void leadMovesToThePromotedPrimary();

private:
    PatroniCluster cluster;
};

void tst_Patroni::initTestCase()
{
    QElapsedTimer timer;
    timer.start();
    QVERIFY2(cluster.start(), qPrintable(cluster.error()));
    qInfo("The cluster was up, with its synchronous standby, in %lld ms.", timer.elapsed());
}

void tst_Patroni::leadMovesToThePromotedPrimary()
{
    const auto instance = [this](const char *name) {
        return std::make_unique<LeadershipThread>(
            std::make_unique<PostgresqlLeadership>(
                cluster.connection(), QString::fromLatin1(name), 3000ms),
            1000ms);
    };
    const std::unique_ptr<LeadershipThread> a = instance("a");
    QSignalSpy aTaken(a.get(), &LeadershipThread::taken);
    QSignalSpy aProved(a.get(), &LeadershipThread::proved);
    QSignalSpy aLost(a.get(), &LeadershipThread::lost);
    a->start();
    QTRY_COMPARE_WITH_TIMEOUT(aProved.count(), 2, 15000);
    const std::unique_ptr<LeadershipThread> b = instance("b");
    QSignalSpy bTaken(b.get(), &LeadershipThread::taken);
    QSignalSpy bRefused(b.get(), &LeadershipThread::refused);
    b->start();
    QTRY_VERIFY_WITH_TIMEOUT(!bRefused.isEmpty(), 15000);
    QCOMPARE(bTaken.count(), 0);

    const int before = cluster.primary();
    QVERIFY(before >= 0);
    const int after = 1 - before;
    QElapsedTimer sinceKill;
    sinceKill.start();
    QCOMPARE(cluster.killPrimaryPostmaster(), before);

    QTRY_COMPARE_WITH_TIMEOUT(aLost.count(), 1, 10000);
    const qint64 lostAfter = sinceKill.elapsed();
    const qint64 promotedAfter = cluster.waitForPrimary(after);
    QVERIFY2(promotedAfter >= 0, qPrintable(cluster.logs()));
    QTRY_COMPARE_WITH_TIMEOUT(aTaken.count() + bTaken.count(), 2, 30000);
    const qint64 takenAfter = sinceKill.elapsed();
    qInfo("After the kill of the primary's postmaster: lock lost after %lld ms, the standby "
          "promoted after %lld ms, the lock taken again after %lld ms.",
        lostAfter, lostAfter + promotedAfter, takenAfter);

    // One holder, on the promoted node.
    QCOMPARE(cluster.rows(QStringLiteral("SELECT count(*) FROM pg_locks WHERE locktype = "
                                         "'advisory' AND granted"),
                 after),
        QStringList { QStringLiteral("1") });
    // The new holder read a's heartbeat from before the crash: synchronous replication had it
    // on the standby when its COMMIT returned.
    const QList<QVariant> taken = bTaken.isEmpty() ? aTaken.last() : bTaken.last();
    QCOMPARE(taken.at(0).toString(), QStringLiteral("a"));
    QVERIFY2(taken.at(1).toLongLong() <= takenAfter + 1500,
        qPrintable(QString::number(taken.at(1).toLongLong())));
    // Whoever holds it keeps proving it, and the other stays refused.
    QTest::qWait(2500);
    QCOMPARE(aTaken.count() + bTaken.count(), 2);
}

QTEST_GUILESS_MAIN(tst_Patroni)
#include "tst_patroni.moc"
