// What waits for the store, against the real binary. The store commits beside the event loop;
// acknowledgements, RadioStatus messages and a new application's dump must still leave only
// once the changes they report are committed, and a stop must let what is queued reach the
// disk and the radios first. The test holds tvl.db's write lock from a connection of its own,
// so that the service's store waits for it with a group in its hands while the event loop goes
// on reading.

#include "DatabaseFile.h"
#include "ServiceProcess.h"
#include "TestApplication.h"
#include "TestRadio.h"

#include <signal.h>

namespace {

QByteArray esn(quint8 last)
{
    QByteArray e(8, '\0');
    e[0] = char(0xC0);
    e[7] = char(last);
    return e;
}

// The ESNs an application was sent, by their last byte, in order.
QList<int> esnsSeen(const TestApplication &app)
{
    QList<int> seen;
    for (const RadioStatusMessage &message : app.messages)
        seen.append(quint8(message.esn[7]));
    return seen;
}

} // namespace

class tst_CommitOrder : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void nothingLeavesBeforeItsGroupIsCommitted()
    {
        ServiceProcess service;
        QVERIFY(service.start());
        TestRadio stored("127.0.2.9", service.port);
        stored.send(TestRadio::registration(esn(0), { 1 }));
        QVERIFY(!stored.receive().data().isEmpty());
        TestApplication connectedBefore(service.port);
        QVERIFY(connectedBefore.waitFor(1));

        DatabaseFile lock(service.databasePath(), DatabaseFile::ReadWrite, "locker");
        QVERIFY(lock.exec("BEGIN IMMEDIATE"));
        TestRadio first("127.0.2.1", service.port);
        first.send(TestRadio::registration(esn(1), { 1 }));
        QVERIFY(first.silent(500));
        // Connects while the first registration is in memory but not on the disk.
        TestApplication joined(service.port);
        QTest::qWait(200);
        TestRadio second("127.0.2.2", service.port);
        second.send(TestRadio::registration(esn(2), { 2 }));
        QVERIFY(second.silent(300));
        connectedBefore.poll();
        joined.poll();
        QCOMPARE(esnsSeen(connectedBefore), QList<int>({ 0 }));
        QCOMPARE(esnsSeen(joined), QList<int>());

        QVERIFY(lock.exec("ROLLBACK"));
        QVERIFY(!first.receive().data().isEmpty());
        QVERIFY(!second.receive().data().isEmpty());
        QVERIFY(connectedBefore.waitFor(3));
        QVERIFY(joined.waitFor(3));
        QVERIFY(connectedBefore.quiet());
        QVERIFY(joined.quiet());
        // Each radio once: the one that joined has the first in its dump and not again after.
        QCOMPARE(esnsSeen(connectedBefore), QList<int>({ 0, 1, 2 }));
        QCOMPARE(esnsSeen(joined), QList<int>({ 0, 1, 2 }));
        for (const RadioStatusMessage &message : joined.messages)
            QCOMPARE(message.availability, 3);
        DatabaseFile reader(service.databasePath());
        QCOMPARE(reader.scalar("SELECT count(*) FROM subscribers").toInt(), 3);
        QCOMPARE(service.texts().filter("Error:"), QStringList());
    }

    void stopWritesAndAnswersWhatIsQueued()
    {
        ServiceProcess service;
        QVERIFY(service.start());
        DatabaseFile lock(service.databasePath(), DatabaseFile::ReadWrite, "locker");
        QVERIFY(lock.exec("BEGIN IMMEDIATE"));
        TestRadio first("127.0.2.1", service.port);
        first.send(TestRadio::registration(esn(1), { 1 }));
        QVERIFY(first.silent(300));
        TestRadio second("127.0.2.2", service.port);
        second.send(TestRadio::registration(esn(2), { 3 }));
        QVERIFY(second.silent(300));

        ::kill(pid_t(service.process.processId()), SIGTERM);
        QTest::qWait(300);
        QCOMPARE(service.process.state(), QProcess::Running);
        QVERIFY(lock.exec("ROLLBACK"));
        QVERIFY(service.process.waitForFinished(10000));
        QCOMPARE(service.process.exitCode(), 0);
        QVERIFY(service.waitForLog("Service stopped"));

        QVERIFY(!first.receive().data().isEmpty());
        QVERIFY(!second.receive().data().isEmpty());
        DatabaseFile reader(service.databasePath());
        QCOMPARE(reader
                     .scalar("SELECT group_concat(service, '') FROM (SELECT service FROM "
                             "supported_services ORDER BY service)")
                     .toString(),
            QString("13"));
    }
};

QTEST_GUILESS_MAIN(tst_CommitOrder)
#include "tst_commitorder.moc"
