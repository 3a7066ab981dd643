// The console's ring of log records: it sees what the log writes without changing it, keeps the
// last records only, filters them, and hands a follower what came after the last it saw.

#include "ManualClock.h"
#include "base/Log.h"
#include "console/LogRing.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QUrlQuery>

using namespace TVL;
using namespace Qt::StringLiterals;

namespace {

QStringList textsOf(const std::vector<LogRing::Record> &records)
{
    QStringList texts;
    for (const LogRing::Record &record : records)
        texts.append(record.text);
    return texts;
}

} // namespace

class tst_LogRing : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void seesEveryRecordAndLeavesTheSinkAsItWas()
    {
        ManualClock clock;
        LogRing ring(clock, 3);
        int notified = 0;
        ring.setNotify([&notified] { ++notified; });
        QStringList written;
        const LogSink before
            = setLogSink([&written](LogType, const QString &text) { written.append(text); });
        const LogObserver observerBefore = setLogObserver(
            [&ring](LogType type, const QString &text) { ring.append(type, text); });
        for (int i = 1; i <= 5; ++i) {
            logInformation(u"Record %1"_s.arg(i));
            clock.advance(1000);
        }
        logError(u"Store failed"_s);
        setLogObserver(observerBefore);
        setLogSink(before);

        QCOMPARE(written,
            (QStringList { u"Record 1"_s, u"Record 2"_s, u"Record 3"_s, u"Record 4"_s,
                u"Record 5"_s, u"Store failed"_s }));
        QCOMPARE(notified, 6);
        QCOMPARE(ring.size(), 3);
        const std::vector<LogRing::Record> kept = ring.records();
        QCOMPARE(textsOf(kept), (QStringList { u"Record 4"_s, u"Record 5"_s, u"Store failed"_s }));
        QCOMPARE(kept.back().type, LogType::Error);
        QCOMPARE(kept.back().time, clock.now);
        QCOMPARE(ring.lastSequence(), quint64(6));
    }

    // The registrations' records bypass log() when the event log takes bytes; the ring must
    // still see them, in their place among the others.
    void seesTheRecordsWrittenAsBytes()
    {
        ManualClock clock;
        LogRing ring(clock, 8);
        QList<QByteArray> bytes;
        const LogUtf8Sink utf8Before = setLogUtf8Sink(
            [&bytes](LogType, QByteArrayView text) { bytes.append(text.toByteArray()); });
        const LogSink before = setLogSink([](LogType, const QString &) {});
        const LogObserver observerBefore = setLogObserver(
            [&ring](LogType type, const QString &text) { ring.append(type, text); });
        logInformation(u"Before"_s);
        logUtf8(LogType::Information, "Radio 0123 registered \xc3\xa9");
        logWarning(u"After"_s);
        setLogObserver(observerBefore);
        setLogSink(before);
        setLogUtf8Sink(utf8Before);

        QCOMPARE(bytes, (QList<QByteArray> { "Radio 0123 registered \xc3\xa9" }));
        QCOMPARE(textsOf(ring.records()),
            (QStringList { u"Before"_s, u"Radio 0123 registered \u00e9"_s, u"After"_s }));
    }

    void handsAFollowerWhatCameAfter_data()
    {
        QTest::addColumn<quint64>("seen");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("everything new") << quint64(0) << QStringList { u"4"_s, u"5"_s, u"6"_s };
        QTest::newRow("fell behind the ring")
            << quint64(2) << QStringList { u"4"_s, u"5"_s, u"6"_s };
        QTest::newRow("one behind") << quint64(5) << QStringList { u"6"_s };
        QTest::newRow("up to date") << quint64(6) << QStringList {};
        QTest::newRow("ahead") << quint64(9) << QStringList {};
    }

    void handsAFollowerWhatCameAfter()
    {
        QFETCH(quint64, seen);
        QFETCH(QStringList, expected);
        ManualClock clock;
        LogRing ring(clock, 3);
        for (int i = 1; i <= 6; ++i)
            ring.append(LogType::Information, QString::number(i));
        QCOMPARE(textsOf(ring.since(seen)), expected);
    }

    void filtersByTypeAndText_data()
    {
        QTest::addColumn<QString>("parameters");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("all") << u""_s
                             << QStringList { u"Radio 0A registered"_s, u"Write failed on tvl.db"_s,
                                    u"Radio 0B given up +1"_s, u"Service started"_s };
        QTest::newRow("type") << u"type=Warning"_s << QStringList { u"Radio 0B given up +1"_s };
        QTest::newRow("text, any case")
            << u"text=RADIO"_s
            << QStringList { u"Radio 0A registered"_s, u"Radio 0B given up +1"_s };
        QTest::newRow("both") << u"type=Information&text=radio"_s
                              << QStringList { u"Radio 0A registered"_s };
        QTest::newRow("empty type")
            << u"type=&text=tvl.db"_s << QStringList { u"Write failed on tvl.db"_s };
        QTest::newRow("a + in the query is a space, %2B a plus")
            << u"text=failed+on&type=%45rror"_s << QStringList { u"Write failed on tvl.db"_s };
        QTest::newRow("a plus sign") << u"text=%2B1"_s << QStringList { u"Radio 0B given up +1"_s };
        QTest::newRow("nothing") << u"type=Success&text=radio"_s << QStringList {};
    }

    void filtersByTypeAndText()
    {
        QFETCH(QString, parameters);
        QFETCH(QStringList, expected);
        ManualClock clock;
        LogRing ring(clock);
        ring.append(LogType::Information, u"Radio 0A registered"_s);
        ring.append(LogType::Error, u"Write failed on tvl.db"_s);
        ring.append(LogType::Warning, u"Radio 0B given up +1"_s);
        ring.append(LogType::Success, u"Service started"_s);
        QString error;
        const std::optional<LogRing::Filter> filter
            = LogRing::Filter::parse(QUrlQuery(parameters), error);
        QVERIFY2(filter, qPrintable(error));
        QCOMPARE(textsOf(ring.records(*filter)), expected);
    }

    void refusesAnUnknownTypeOrParameter_data()
    {
        QTest::addColumn<QString>("parameters");
        QTest::addColumn<QString>("named");
        QTest::newRow("type") << u"type=Fatal"_s << u"type"_s;
        QTest::newRow("type in lower case") << u"type=error"_s << u"type"_s;
        QTest::newRow("parameter") << u"since=3"_s << u"since"_s;
    }

    void refusesAnUnknownTypeOrParameter()
    {
        QFETCH(QString, parameters);
        QFETCH(QString, named);
        QString error;
        QVERIFY(!LogRing::Filter::parse(QUrlQuery(parameters), error));
        QVERIFY2(error.startsWith(u"Parameter "_s + named + u' '), qPrintable(error));
    }

    // A record's text is whatever a peer made the service log: markup stays text in a JSON
    // string and control characters are escaped, so that the page receives exactly the bytes.
    void aRecordIsAJsonStringWhateverItHolds()
    {
        ManualClock clock;
        LogRing ring(clock);
        const QString hostile = u"<img src=x onerror=alert(1)>\"</script>\u0001\u001f\n\\"_s;
        ring.append(LogType::Warning, hostile);
        const QByteArray json
            = QJsonDocument(LogRing::toJson(ring.records())).toJson(QJsonDocument::Compact);
        QVERIFY2(
            json.contains(R"(\"<\/script>)") || json.contains(R"(\"</script>)"), json.constData());
        QVERIFY2(json.contains(R"(\u0001\u001f\n\\)"), json.constData());
        for (char c : json)
            QVERIFY2(uchar(c) >= 0x20, json.constData());
        const QJsonObject back = QJsonDocument::fromJson(json).object();
        const QJsonObject record = back.value(u"records"_s).toArray().first().toObject();
        QCOMPARE(record.value(u"text"_s).toString(), hostile);
        QCOMPARE(record.value(u"type"_s).toString(), u"Warning"_s);
        QCOMPARE(record.value(u"time"_s).toInteger(), clock.now);
    }
};

QTEST_GUILESS_MAIN(tst_LogRing)
#include "tst_logring.moc"
