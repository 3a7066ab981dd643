// The console's chart data: acknowledgements per second and the state counts, in 1-second
// buckets that hold the last hour, across gaps, a clock step back and the hour's bound.

#include "console/RateHistory.h"

#include <QJsonArray>
#include <QTest>

using namespace TVL;
using namespace Qt::StringLiterals;

namespace {

// Samples as (ms, running acknowledgement count, radios Registered).
struct Sample
{
    qint64 time;
    quint64 acknowledgements;
    qint64 registered;
};

RateHistory::StateCounts registered(qint64 count)
{
    RateHistory::StateCounts counts {};
    counts[Registered] = count;
    counts[Lost] = 1;
    return counts;
}

} // namespace

Q_DECLARE_METATYPE(std::vector<Sample>)
Q_DECLARE_METATYPE(std::vector<quint64>)
Q_DECLARE_METATYPE(std::vector<qint64>)

class tst_RateHistory : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bucketsBySecond_data()
    {
        QTest::addColumn<std::vector<Sample>>("samples");
        QTest::addColumn<std::vector<quint64>>("acks");
        QTest::addColumn<std::vector<qint64>>("states");
        QTest::addColumn<qint64>("end");

        QTest::newRow("first sample counts nothing before it")
            << std::vector<Sample> { { 5'000'500, 900, 3 } } << std::vector<quint64> { 0 }
            << std::vector<qint64> { 3 } << qint64(5'001'000);
        QTest::newRow("one a second") << std::vector<Sample> { { 5'000'000, 0, 0 },
            { 5'001'000, 10, 1 }, { 5'002'000, 15, 2 } }
                                      << std::vector<quint64> { 0, 10, 5 }
                                      << std::vector<qint64> { 0, 1, 2 } << qint64(5'003'000);
        QTest::newRow("two in one second add up, the later counts stay")
            << std::vector<Sample> { { 5'000'000, 0, 0 }, { 5'001'100, 10, 1 },
                   { 5'001'900, 25, 4 } }
            << std::vector<quint64> { 0, 25 } << std::vector<qint64> { 0, 4 } << qint64(5'002'000);
        QTest::newRow("a gap: empty seconds with the counts before it")
            << std::vector<Sample> { { 5'000'000, 0, 7 }, { 5'004'000, 40, 9 } }
            << std::vector<quint64> { 0, 0, 0, 0, 40 } << std::vector<qint64> { 7, 7, 7, 7, 9 }
            << qint64(5'005'000);
        QTest::newRow("the clock stepped back")
            << std::vector<Sample> { { 5'000'000, 0, 0 }, { 5'001'000, 10, 1 },
                   { 4'000'000, 12, 5 } }
            << std::vector<quint64> { 0, 12 } << std::vector<qint64> { 0, 5 } << qint64(5'002'000);
        QTest::newRow("a counter that went back starts over")
            << std::vector<Sample> { { 5'000'000, 100, 0 }, { 5'001'000, 3, 0 },
                   { 5'002'000, 8, 0 } }
            << std::vector<quint64> { 0, 0, 5 } << std::vector<qint64> { 0, 0, 0 }
            << qint64(5'003'000);
    }

    void bucketsBySecond()
    {
        QFETCH(std::vector<Sample>, samples);
        QFETCH(std::vector<quint64>, acks);
        QFETCH(std::vector<qint64>, states);
        QFETCH(qint64, end);
        RateHistory history;
        for (const Sample &sample : samples)
            history.sample(sample.time, sample.acknowledgements, registered(sample.registered));
        std::vector<quint64> gotAcks;
        std::vector<qint64> gotStates;
        for (qsizetype i = 0; i < history.size(); ++i) {
            gotAcks.push_back(history.acknowledgementsAt(i));
            gotStates.push_back(history.statesAt(i)[Registered]);
        }
        QCOMPARE(gotAcks, acks);
        QCOMPARE(gotStates, states);
        QCOMPARE(history.end(), end);
    }

    // A sample a second for more than an hour, across the hour: the oldest seconds go, and
    // the last hour is what is held, in order.
    void holdsTheLastHourAcrossTheHour_data()
    {
        QTest::addColumn<qint64>("gapSeconds");
        QTest::newRow("every second") << qint64(0);
        QTest::newRow("then a gap of ten minutes") << qint64(600);
        QTest::newRow("then a gap longer than the hour") << qint64(5000);
    }

    void holdsTheLastHourAcrossTheHour()
    {
        QFETCH(qint64, gapSeconds);
        RateHistory history;
        // From 10:30:00 for 90 minutes, the gap after the 4000th second; second s sees s
        // acknowledgements.
        const qint64 start = 1'780'309'800'000;
        quint64 total = 0;
        qint64 last = 0;
        for (qint64 s = 0; s < 5400; ++s) {
            total += quint64(s);
            last = start + s * 1000 + (s >= 4000 ? gapSeconds * 1000 : 0);
            history.sample(last, total, registered(s));
        }
        QCOMPARE(history.size(), RateHistory::Buckets);
        QCOMPARE(history.end(), last + 1000);
        // The newest bucket is the last second's, and walking back the acknowledgements of
        // second s are s until the gap, which holds none.
        for (qsizetype i = RateHistory::Buckets - 1, s = 5399; i >= 0; --i) {
            const qint64 bucketSecond = (history.end() / 1000) - (RateHistory::Buckets - i);
            const qint64 sampleSecond = s + start / 1000 + (s >= 4000 ? gapSeconds : 0);
            if (bucketSecond == sampleSecond) {
                QCOMPARE(history.acknowledgementsAt(i), quint64(s));
                QCOMPARE(history.statesAt(i)[Registered], s);
                --s;
            } else {
                // A second of the gap, after the last sample before it.
                QVERIFY(bucketSecond > sampleSecond);
                QCOMPARE(history.acknowledgementsAt(i), quint64(0));
                QCOMPARE(history.statesAt(i)[Registered], qint64(3999));
            }
        }

        const QJsonObject json = history.toJson();
        QCOMPARE(json.value(u"bucketSeconds"_s).toInt(), 1);
        QCOMPARE(json.value(u"end"_s).toInteger(), history.end());
        QCOMPARE(json.value(u"acks"_s).toArray().size(), RateHistory::Buckets);
        QCOMPARE(json.value(u"acks"_s).toArray().last().toInteger(), 5399);
        const QJsonObject states = json.value(u"states"_s).toObject();
        QCOMPARE(states.value(u"Registered"_s).toArray().last().toInteger(), 5399);
        QCOMPARE(states.value(u"Lost"_s).toArray().first().toInteger(), 1);
        QCOMPARE(states.value(u"Deregistered"_s).toArray().size(), RateHistory::Buckets);
    }
};

QTEST_GUILESS_MAIN(tst_RateHistory)
#include "tst_ratehistory.moc"
