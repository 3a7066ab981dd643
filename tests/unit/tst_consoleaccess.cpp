// The console's sessions that end by themselves: gone idle, whether the periodic look or the
// session's own next request finds it, or pushed out by logins past the most sessions kept.
// The server closes the live pages of exactly these, so one missed keeps a page streaming to a
// browser whose session has ended.

#include "console/ConsoleAccess.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace TVL;

class tst_ConsoleAccess : public QObject
{
    Q_OBJECT

private slots:
    void sessionsThatEndByThemselves_data();
    void sessionsThatEndByThemselves();
};

void tst_ConsoleAccess::sessionsThatEndByThemselves_data()
{
    QTest::addColumn<int>("logins"); // one a millisecond from 0
    QTest::addColumn<qint64>("usedAt"); // the first session used again then, unless -1
    QTest::addColumn<qint64>("lookAt");
    QTest::addColumn<bool>("byRequest"); // the first session's request looks, not expire()
    QTest::addColumn<bool>("loggedOut"); // the first session logged out before the look
    QTest::addColumn<QList<int>>("ended"); // the logins whose sessions are reported ended

    constexpr qint64 Idle = ConsoleAccess::SessionIdleMs;
    QTest::newRow("idle, found by the look")
        << 1 << qint64(-1) << Idle + 1 << false << false << QList<int> { 0 };
    QTest::newRow("idle, found by its request")
        << 1 << qint64(-1) << Idle + 1 << true << false << QList<int> { 0 };
    QTest::newRow("just within the idle time")
        << 1 << qint64(-1) << Idle << false << false << QList<int> {};
    QTest::newRow("kept by its use") << 2 << Idle << Idle + 2 << false << false << QList<int> { 1 };
    QTest::newRow("logged out") << 1 << qint64(-1) << Idle + 1 << false << true << QList<int> {};
    QTest::newRow("pushed out by one login too many")
        << ConsoleAccess::MaximumSessions + 1 << qint64(-1) << qint64(100) << false << false
        << QList<int> { 0 };
    // Used again in the millisecond of the last login: the next least recently used goes.
    QTest::newRow("used in the same millisecond as others")
        << ConsoleAccess::MaximumSessions + 1 << qint64(ConsoleAccess::MaximumSessions)
        << qint64(100) << false << false << QList<int> { 1 };
}

void tst_ConsoleAccess::sessionsThatEndByThemselves()
{
    QFETCH(int, logins);
    QFETCH(qint64, usedAt);
    QFETCH(qint64, lookAt);
    QFETCH(bool, byRequest);
    QFETCH(bool, loggedOut);
    QFETCH(QList<int>, ended);
    QTemporaryDir directory;
    ConsoleAccess access;
    QCOMPARE(access.prepare(directory.path(), QString()), QString());
    QString error;
    const QByteArray token = ConsoleAccess::existingToken(directory.path(), error);
    QVERIFY2(!token.isEmpty(), qPrintable(error));

    // Used in between when the use comes before the last login; all logins but the first
    // share the last one's millisecond then.
    const bool usedBefore = usedAt >= 0 && logins > 2;
    QList<QByteArray> ids;
    for (int i = 0; i < logins; ++i) {
        if (usedBefore && i == logins - 1)
            QVERIFY(access.find(ids.first(), usedAt));
        ConsoleAccess::Session session;
        QCOMPARE(access.login(token, QHostAddress::LocalHost,
                     usedBefore && i > 0 ? usedAt : qint64(i), session),
            ConsoleAccess::Login::Accepted);
        ids << session.id;
    }
    if (usedAt >= 0 && !usedBefore)
        QVERIFY(access.find(ids.first(), usedAt));
    if (loggedOut)
        access.logout(ids.first());
    if (byRequest)
        QVERIFY(!access.find(ids.first(), lookAt));
    else
        access.expire(lookAt);

    std::vector<QByteArray> reported = access.takeEnded();
    QList<QByteArray> expected;
    for (int i : ended)
        expected << ids[i];
    QCOMPARE(QList<QByteArray>(reported.begin(), reported.end()), expected);
    // Each is reported once.
    QVERIFY(access.takeEnded().empty());
}

QTEST_GUILESS_MAIN(tst_ConsoleAccess)
#include "tst_consoleaccess.moc"
