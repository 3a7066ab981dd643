// A flood of one record: the first hundred in ten seconds are logged, the rest counted and
// reported once per window, each text on its own.

#include "LogCapture.h"
#include "ManualClock.h"
#include "registry/LogRateLimiter.h"

#include <QTest>

using TVL::LogRateLimiter;

namespace {

const QString Refused = QStringLiteral("TVLS Protocol error: invalid message received (1)");
const QString Length = QStringLiteral("Protocol error: invalid length");

} // namespace

class tst_LogRateLimiter : public QObject
{
    Q_OBJECT

private slots:
    void floodIsCutAndCounted_data();
    void floodIsCutAndCounted();
    void eachTextHasItsOwnWindow();
    void textsOfOneKindShareAWindow();
    void countsAreReportedAtTheEnd();
};

void tst_LogRateLimiter::floodIsCutAndCounted_data()
{
    QTest::addColumn<int>("records");
    QTest::addColumn<qint64>("spacingMs");
    QTest::addColumn<QStringList>("expected");

    const auto repeated = [](int count) {
        QStringList texts;
        for (int i = 0; i < count; ++i)
            texts.append(Refused);
        return texts;
    };
    QTest::newRow("under the limit") << 99 << qint64(0) << repeated(99);
    QTest::newRow("at the limit") << 100 << qint64(0) << repeated(100);
    QTest::newRow("one over") << 101 << qint64(0)
                              << repeated(100)
            + QStringList { LogRateLimiter::summaryText(1, Refused, 10000) };
    QTest::newRow("20000 at once")
        << 20000 << qint64(0)
        << repeated(100) + QStringList { LogRateLimiter::summaryText(19900, Refused, 10000) };
    // 200 records 60 ms apart span 12 s: the second window starts with the 168th, at 10.02 s.
    QTest::newRow("spread over two windows") << 200 << qint64(60)
                                             << repeated(100)
            + QStringList { LogRateLimiter::summaryText(67, Refused, 10020) } + repeated(33);
    QTest::newRow("slow enough never to be cut") << 300 << qint64(100) << repeated(300);
}

void tst_LogRateLimiter::floodIsCutAndCounted()
{
    QFETCH(int, records);
    QFETCH(qint64, spacingMs);
    ManualClock clock;
    LogCapture log;
    {
        LogRateLimiter limiter(clock);
        for (int i = 0; i < records; ++i) {
            if (i > 0)
                clock.advance(spacingMs);
            limiter.log(TVL::LogType::Warning, Refused);
        }
        clock.advance(LogRateLimiter::WindowMs);
        limiter.reportSuppressed();
    }
    QTEST(log.texts(QtServiceBase::Warning), "expected");
}

void tst_LogRateLimiter::eachTextHasItsOwnWindow()
{
    ManualClock clock;
    LogCapture log;
    LogRateLimiter limiter(clock);
    for (int i = 0; i < 150; ++i)
        limiter.log(TVL::LogType::Warning, Refused);
    for (int i = 0; i < 5; ++i)
        limiter.log(TVL::LogType::Warning, Length);
    QCOMPARE(log.count(Refused), 100);
    QCOMPARE(log.count(Length), 5);

    // Before the window ends nothing is reported.
    clock.advance(LogRateLimiter::WindowMs - 1);
    limiter.reportSuppressed();
    QCOMPARE(log.texts().filter("suppressed").size(), 0);
    clock.advance(1);
    limiter.reportSuppressed();
    QCOMPARE(log.texts().filter("suppressed"),
        QStringList { LogRateLimiter::summaryText(50, Refused, 10000) });

    // A new window logs again from its start.
    log.clear();
    for (int i = 0; i < 100; ++i)
        limiter.log(TVL::LogType::Warning, Refused);
    QCOMPARE(log.count(Refused), 100);
}

void tst_LogRateLimiter::textsOfOneKindShareAWindow()
{
    // A peer that puts a new ESN in every record does not get a window for each.
    const QString kind = QStringLiteral("Unknown Radio <ESN> deregistered [ignored]");
    ManualClock clock;
    LogCapture log;
    LogRateLimiter limiter(clock);
    for (int i = 0; i < 150; ++i)
        limiter.log(TVL::LogType::Information,
            QStringLiteral("Unknown Radio %1 deregistered [ignored]").arg(i, 16, 16, QChar(u'0')),
            kind);
    const QStringList logged = log.texts(QtServiceBase::Information);
    QCOMPARE(logged.size(), 100);
    QCOMPARE(
        logged.first(), QStringLiteral("Unknown Radio 0000000000000000 deregistered [ignored]"));
    QCOMPARE(
        logged.last(), QStringLiteral("Unknown Radio 0000000000000063 deregistered [ignored]"));
    clock.advance(LogRateLimiter::WindowMs);
    limiter.reportSuppressed();
    QCOMPARE(log.texts(QtServiceBase::Warning),
        QStringList { LogRateLimiter::summaryText(50, kind, 10000) });
}

void tst_LogRateLimiter::countsAreReportedAtTheEnd()
{
    ManualClock clock;
    LogCapture log;
    {
        LogRateLimiter limiter(clock);
        for (int i = 0; i < 130; ++i)
            limiter.log(TVL::LogType::Warning, Length);
        clock.advance(2000);
    }
    // A service that stops two seconds in says what it held back, for the time it covered.
    QCOMPARE(log.texts().filter("suppressed"),
        QStringList { LogRateLimiter::summaryText(30, Length, 10000) });
}

QTEST_GUILESS_MAIN(tst_LogRateLimiter)
#include "tst_logratelimiter.moc"
