// The exposition text: histograms cumulative with +Inf, _sum and _count; label values escaped;
// every family with its HELP and TYPE before its samples.

#include "base/Metrics.h"

#include <QTest>

using TVL::Metrics;

class tst_MetricsExposition : public QObject
{
    Q_OBJECT

private slots:
    void histogramBuckets_data();
    void histogramBuckets();
    void storeErrorsAreEscaped();
    void everySampleFollowsItsFamily();
};

void tst_MetricsExposition::histogramBuckets_data()
{
    QTest::addColumn<QList<double>>("observations");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray name = "tavelle_store_group_writes";
    QTest::newRow("none") << QList<double>()
                          << name + "_bucket{le=\"1\"} 0\n" + name + "_bucket{le=\"2\"} 0\n";
    QTest::newRow("on a bound counts in it") << QList<double> { 1,
        2 } << name + "_bucket{le=\"1\"} 1\n" + name + "_bucket{le=\"2\"} 2\n";
    QTest::newRow("between bounds") << QList<double> { 1.5, 3 }
                                    << name + "_bucket{le=\"1\"} 0\n" + name
            + "_bucket{le=\"2\"} 1\n" + name + "_bucket{le=\"4\"} 2\n";
    QTest::newRow("beyond the last, only in +Inf") << QList<double> { 5000 }
                                                   << name + "_bucket{le=\"1024\"} 0\n" + name
            + "_bucket{le=\"+Inf\"} 1\n" + name + "_sum 5000\n" + name + "_count 1\n";
}

void tst_MetricsExposition::histogramBuckets()
{
    QFETCH(QList<double>, observations);
    QFETCH(QByteArray, expected);
    Metrics metrics;
    for (const double value : observations)
        metrics.groupSize.observe(value);
    const QByteArray text = metrics.exposition({});
    QVERIFY2(text.contains(expected), text.constData());
}

void tst_MetricsExposition::storeErrorsAreEscaped()
{
    Metrics metrics;
    metrics.storeErrors[QStringLiteral("Database write error")] = 2;
    metrics.storeErrors[QStringLiteral("a \"quoted\" \\ text\nacross lines")] = 1;
    const QByteArray text = metrics.exposition({});
    QVERIFY(text.contains("tavelle_store_errors_total{error=\"Database write error\"} 2\n"));
    QVERIFY(text.contains(
        "tavelle_store_errors_total{error=\"a \\\"quoted\\\" \\\\ text\\nacross lines\"} 1\n"));
}

void tst_MetricsExposition::everySampleFollowsItsFamily()
{
    Metrics metrics;
    metrics.storeErrors[QStringLiteral("Database delete error")] = 1;
    QByteArray family;
    for (const QByteArray &line : metrics.exposition({ 3, 2, 1, 4 }).split('\n')) {
        if (line.isEmpty())
            continue;
        if (line.startsWith("# HELP ")) {
            family = line.split(' ').value(2);
            continue;
        }
        if (line.startsWith("# TYPE ")) {
            QCOMPARE(line.split(' ').value(2), family);
            continue;
        }
        QVERIFY2(line.startsWith(family), line.constData());
        // Units in the names: every counter ends in _total.
        if (family.endsWith("_total"))
            QVERIFY(line.split('{').first().split(' ').first() == family);
    }
}

QTEST_GUILESS_MAIN(tst_MetricsExposition)
#include "tst_metricsexposition.moc"
