// Two service instances' leads on one real PostgreSQL store, as the service objects see them
// on their event loops: one active, the other standing by; a clean stop hands the lead over
// with every stored state kept; and an active behind a silent network stands by within the
// check bound, counted on the event loop, while its heartbeat still waits for an answer.

#include "PostgresqlServer.h"
#include "TcpRelay.h"
#include "service/ActiveStandby.h"
#include "storage/postgresql/PostgresqlLeadership.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using TVL::ActiveRole;
using TVL::ActiveStandby;
using TVL::PostgresqlLeadership;
using namespace std::chrono_literals;

namespace {

const std::chrono::milliseconds Bound = 3000ms;

std::unique_ptr<ActiveStandby> instance(const QString &connection, const QString &name)
{
    return std::make_unique<ActiveStandby>(
        std::make_unique<PostgresqlLeadership>(connection, name, Bound),
        ActiveRole::Settings { Bound.count(), 60000 }, name);
}

} // namespace

class tst_ActiveStandby : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanStopHandsOver();
    void silentNetworkStandsByWithinTheBound();

private:
    PostgresqlServer server;
};

void tst_ActiveStandby::initTestCase()
{
    QVERIFY2(server.start(), qPrintable(server.error()));
}

void tst_ActiveStandby::cleanStopHandsOver()
{
    QVERIFY(server.createDatabase(QStringLiteral("hand_over")));
    const QString connection = server.connection(QStringLiteral("hand_over"));
    const auto a = instance(connection, QStringLiteral("a"));
    QSignalSpy aActivated(a.get(), &ActiveStandby::activated);
    a->start();
    QTRY_COMPARE_WITH_TIMEOUT(aActivated.count(), 1, 10000);
    QCOMPARE(aActivated.first().at(0).value<ActiveRole::Load>(), ActiveRole::Load::StartupRules);
    QVERIFY(a->isActive());

    const auto b = instance(connection, QStringLiteral("b"));
    QSignalSpy bActivated(b.get(), &ActiveStandby::activated);
    b->start();
    // b tries several times meanwhile, and stands by.
    QTest::qWait(2500);
    QVERIFY(bActivated.isEmpty());
    QVERIFY(!b->isActive());
    QVERIFY(!b->stop());
    b->start();

    const std::optional<QString> handedOver = a->stop();
    QVERIFY(handedOver);
    QVERIFY2(
        handedOver->startsWith(QStringLiteral("Handed over the lead")), qPrintable(*handedOver));
    QVERIFY(!a->isActive());
    QTRY_COMPARE_WITH_TIMEOUT(bActivated.count(), 1, 3000);
    QCOMPARE(bActivated.first().at(0).value<ActiveRole::Load>(), ActiveRole::Load::KeepStates);
    const QString record = bActivated.first().at(1).toString();
    QVERIFY2(record.contains(QStringLiteral("over from instance a,")), qPrintable(record));
}

void tst_ActiveStandby::silentNetworkStandsByWithinTheBound()
{
    QVERIFY(server.createDatabase(QStringLiteral("silent")));
    TcpRelay relay(server.port());
    QVERIFY(relay.isListening());
    QString throughRelay = server.connection(QStringLiteral("silent"));
    throughRelay.replace(
        QStringLiteral("port=%1").arg(server.port()), QStringLiteral("port=%1").arg(relay.port()));
    const auto a = instance(throughRelay, QStringLiteral("a"));
    QSignalSpy activated(a.get(), &ActiveStandby::activated);
    QSignalSpy steppedDown(a.get(), &ActiveStandby::steppedDown);
    a->start();
    QTRY_COMPARE_WITH_TIMEOUT(activated.count(), 1, 10000);
    // A heartbeat or two proved the lead before the freeze.
    QTest::qWait(1500);

    relay.freeze();
    QElapsedTimer sinceFreeze;
    sinceFreeze.start();
    QTRY_COMPARE_WITH_TIMEOUT(steppedDown.count(), 1, 10000);
    const qint64 after = sinceFreeze.elapsed();
    QVERIFY(!a->isActive());
    // The last proof came at most a period before the freeze; the check runs four times a
    // second, and the loaded test machine may add a little.
    QVERIFY2(after <= Bound.count() + 500, qPrintable(QString::number(after)));
    const QString record = steppedDown.first().first().toString();
    QVERIFY2(record.contains(QStringLiteral("past the bound of 3.0 s")), qPrintable(record));
    qInfo("The active stood by %lld ms after its store's network went silent.", after);

    // The heartbeat that was waiting fails later, and says nothing more: it stood by already.
    QTest::qWait(int(Bound.count()) + 1500);
    QCOMPARE(steppedDown.count(), 1);
    relay.thaw();
    a->stop();
}

QTEST_GUILESS_MAIN(tst_ActiveStandby)
#include "tst_activestandby.moc"
