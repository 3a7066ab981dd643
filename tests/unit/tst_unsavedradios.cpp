// Which radios' rows are still to be written after a run of groups, some of them failing.

#include "registry/UnsavedRadios.h"

#include <QTest>

using namespace TVL;

namespace {

// Radio 'a' and so on: the letter is the ESN's first byte, so letter order is ESN order.
Esn esnOf(char letter)
{
    Esn esn {};
    esn[0] = quint8(letter);
    return esn;
}

} // namespace

class tst_UnsavedRadios : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void unsavedAfterGroups_data()
    {
        // groups: space-separated, each its writes in order (letter, then + for a write that
        // worked or - for one that failed), a colon and C (committed) or R (rolled back).
        QTest::addColumn<QString>("groups");
        QTest::addColumn<QString>("unsaved");
        QTest::addColumn<bool>("catchUpDue");
        QTest::newRow("all stored") << "a+b+:C"
                                    << "" << false;
        QTest::newRow("one write failed") << "a+b-:C"
                                          << "b" << false;
        QTest::newRow("failed insert, rewrite worked") << "a-a+:C"
                                                       << "" << false;
        QTest::newRow("write worked, a later one failed") << "a+a-:C"
                                                          << "a" << false;
        QTest::newRow("rolled back") << "a+b+:R"
                                     << "ab" << false;
        QTest::newRow("rolled back, then a stored group of others") << "a+b+:R c+:C"
                                                                    << "ab" << true;
        QTest::newRow("rolled back, then one of them stored") << "a+b+:R a+:C"
                                                              << "b" << true;
        QTest::newRow("rolled back, then a group with a failure") << "a+b+:R a+c-:C"
                                                                  << "bc" << false;
        QTest::newRow("failed, then stored") << "a-:C a+:C"
                                             << "" << false;
        QTest::newRow("failed, then stored twice in a rolled back group") << "a-:C a+a+:R"
                                                                          << "a" << false;
    }

    void unsavedAfterGroups()
    {
        QFETCH(QString, groups);
        QFETCH(QString, unsaved);
        QFETCH(bool, catchUpDue);

        UnsavedRadios radios;
        for (const QString &group : groups.split(u' ')) {
            const QStringList parts = group.split(u':');
            const QString writes = parts[0];
            for (qsizetype i = 0; i + 1 < writes.size(); i += 2)
                radios.written(esnOf(writes[i].toLatin1()), writes[i + 1] == u'+');
            radios.batchEnded(parts[1] == u"C");
        }
        QCOMPARE(radios.catchUpDue(), catchUpDue);
        QString left;
        for (const Esn &esn : radios.take())
            left += QChar(esn[0]);
        QCOMPARE(left, unsaved);
        QVERIFY(!radios.catchUpDue());
        QVERIFY(radios.take().empty());
    }
};

QTEST_GUILESS_MAIN(tst_UnsavedRadios)
#include "tst_unsavedradios.moc"
