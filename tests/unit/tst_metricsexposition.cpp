// The exposition text: histograms cumulative with +Inf, _sum and _count, their numbers in the
// shortest form that reads back the same; store errors under a fixed set of labels; every
// family with its HELP and TYPE before its samples.

#include "base/Metrics.h"

#include <QTest>

using TVL::Metrics;

class tst_MetricsExposition : public QObject
{
    Q_OBJECT

private slots:
    void histogramBuckets_data();
    void histogramBuckets();
    void numbersAreShortestThatReadBack_data();
    void numbersAreShortestThatReadBack();
    void storeErrorsHaveFixedLabels_data();
    void storeErrorsHaveFixedLabels();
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

void tst_MetricsExposition::numbersAreShortestThatReadBack_data()
{
    QTest::addColumn<QList<double>>("observations");
    QTest::addColumn<QList<QByteArray>>("expected");
    const QByteArray name = "tavelle_store_commit_duration_seconds";
    // The bounds that printed with seventeen digits, each as it was written in the code.
    QTest::newRow("bounds") << QList<double>()
                            << QList<QByteArray> { name + "_bucket{le=\"0.0005\"} 0\n",
                                   name + "_bucket{le=\"0.001\"} 0\n",
                                   name + "_bucket{le=\"0.0025\"} 0\n",
                                   name + "_bucket{le=\"0.1\"} 0\n",
                                   name + "_bucket{le=\"2.5\"} 0\n", name + "_sum 0\n" };
    // A sum that is not what it looks like keeps every digit it needs to read back.
    QTest::newRow("sum needing all its digits")
        << QList<double> { 0.1, 0.2 } << QList<QByteArray> { name + "_sum 0.30000000000000004\n" };
    QTest::newRow("small and large sums")
        << QList<double> { 0.000001 } << QList<QByteArray> { name + "_sum 1e-06\n" };
    QTest::newRow("whole seconds")
        << QList<double> { 3, 4 } << QList<QByteArray> { name + "_sum 7\n" };
}

void tst_MetricsExposition::numbersAreShortestThatReadBack()
{
    QFETCH(QList<double>, observations);
    QFETCH(QList<QByteArray>, expected);
    Metrics metrics;
    for (const double value : observations)
        metrics.commitDuration.observe(value);
    const QByteArray text = metrics.exposition({});
    for (const QByteArray &line : expected)
        QVERIFY2(text.contains(line), (line + text).constData());
    // Whatever the figure, what is printed reads back as the very same double.
    for (const QByteArray &line : text.split('\n')) {
        const qsizetype le = line.indexOf("le=\"");
        if (le < 0 || line.contains("+Inf"))
            continue;
        const QByteArray printed = line.mid(le + 4, line.indexOf('"', le + 4) - le - 4);
        bool ok = false;
        const double value = printed.toDouble(&ok);
        QVERIFY2(ok && QByteArray::number(value, 'g', 17).toDouble() == value, line.constData());
        QVERIFY2(printed.size() <= 6, line.constData());
    }
}

void tst_MetricsExposition::storeErrorsHaveFixedLabels_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("label");
    QTest::newRow("insert") << "Database insert error (2)" << QByteArray("insert");
    QTest::newRow("write") << "Database write error" << QByteArray("write");
    QTest::newRow("delete") << "Database delete error" << QByteArray("delete");
    QTest::newRow("read") << "Database read error: stored radios not loaded" << QByteArray("read");
    QTest::newRow("damaged file")
        << "Database file /var/lib/x/tvl.db is damaged (malformed): unable to continue"
        << QByteArray("read");
    QTest::newRow("schema") << "Database schema: unable to continue" << QByteArray("schema");
    // A text nobody planned for (a path, a quote, a line feed) is counted, never a label.
    QTest::newRow("anything else") << "a \"quoted\" \\ text\nacross lines" << QByteArray("other");
}

void tst_MetricsExposition::storeErrorsHaveFixedLabels()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, label);
    Metrics metrics;
    metrics.countStoreError(text);
    metrics.countStoreError(text);
    QCOMPARE(metrics.lastStoreError, text);
    const QByteArray exposition = metrics.exposition({});
    QVERIFY2(exposition.contains("tavelle_store_errors_total{error=\"" + label + "\"} 2\n"),
        exposition.constData());
    // Every label is there from the start, whatever has happened, and no other.
    QByteArrayList labels;
    for (const QByteArray &line : exposition.split('\n'))
        if (line.startsWith("tavelle_store_errors_total{"))
            labels.append(line.split('"').value(1));
    QCOMPARE(labels, QByteArrayList({ "insert", "write", "delete", "read", "schema", "other" }));
}

void tst_MetricsExposition::everySampleFollowsItsFamily()
{
    Metrics metrics;
    metrics.countStoreError(QStringLiteral("Database delete error"));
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
