// What the outbox lets go, and when: each item with its group's commit, in the order put in,
// for every kind of output on its own.

#include "registry/Outbox.h"

#include <QTest>

#include <memory>

using namespace TVL;

namespace {

// One kind of output, named by a letter, that writes what it releases and sends to a shared
// log: "a1" for item 1 released, "a!" for a send.
class Recorder : public Outbox::Subscriber
{
public:
    Recorder(char name, QStringList &log) : name(name), log(log) { }
    void put(quint64 group, int item) { items.put(group, item); }
    void release(quint64 group) override
    {
        items.release(
            group, [this](int item) { log.append(QString(QChar(name)) + QString::number(item)); });
    }
    void send() override { log.append(QString(QChar(name)) + u'!'); }

private:
    const char name;
    QStringList &log;
    Outbox::Queue<int> items;
};

} // namespace

class tst_Outbox : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void release_data()
    {
        // script: space-separated steps. "a3" puts item 3 for subscriber a (b the second) in
        // the open group; ">" hands the open group to the store; "c" commits the oldest group
        // handed over; "s" sends. released: the log the steps leave.
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("released");
        QTest::newRow("nothing leaves before its commit") << "a1 > a2"
                                                          << "";
        QTest::newRow("a commit releases its group only") << "a1 > a2 c"
                                                          << "a1";
        QTest::newRow("the next group waits for its own commit") << "a1 > a2 c > c"
                                                                 << "a1 a2";
        QTest::newRow("arrival order within a group") << "a3 a1 a2 > c"
                                                      << "a3 a1 a2";
        QTest::newRow("an empty group releases nothing of the next") << "> a1 c > c"
                                                                     << "a1";
        QTest::newRow("subscribers in order, each its own items") << "b1 a2 b3 > c s"
                                                                  << "a2 b1 b3 a! b!";
        QTest::newRow("commit inside a hand-over, then the next") << "a1 > a2 > c c s"
                                                                  << "a1 a2 a! b!";
        QTest::newRow("a queue that never empties") << "a1 > a2 c > a3 c > a4 c a5 > c"
                                                    << "a1 a2 a3 a4 a5";
    }
    void release()
    {
        QFETCH(QString, script);
        QFETCH(QString, released);
        QStringList log;
        Outbox outbox;
        Recorder a('a', log);
        Recorder b('b', log);
        outbox.subscribe(&a);
        outbox.subscribe(&b);
        for (const QString &step : script.split(u' ', Qt::SkipEmptyParts)) {
            if (step == u">")
                outbox.handOver();
            else if (step == u"c")
                outbox.releaseCommitted();
            else if (step == u"s")
                outbox.sendReleased();
            else
                (step[0] == u'a' ? a : b).put(outbox.openGroup(), step.mid(1).toInt());
        }
        QCOMPARE(log.join(u' '), released);
    }

    // Past the point where the queue forgets what it has released, what waits is still there
    // and still in order.
    void longRun()
    {
        QStringList log;
        Outbox outbox;
        Recorder a('a', log);
        outbox.subscribe(&a);
        QStringList expected;
        for (int item = 0; item < 1000; ++item) {
            // Three items a group, the group before committed each time one more is handed over.
            a.put(outbox.openGroup(), item);
            if (item % 3 == 2) {
                outbox.handOver();
                if (outbox.openGroup() > 2)
                    outbox.releaseCommitted();
            }
        }
        for (int item = 0; item < 996; ++item)
            expected.append(u'a' + QString::number(item));
        QCOMPARE(log, expected);
    }

    void unsubscribed()
    {
        QStringList log;
        Outbox outbox;
        auto a = std::make_unique<Recorder>('a', log);
        Recorder b('b', log);
        outbox.subscribe(a.get());
        outbox.subscribe(&b);
        a->put(outbox.openGroup(), 1);
        b.put(outbox.openGroup(), 2);
        outbox.handOver();
        outbox.unsubscribe(a.get());
        a.reset();
        outbox.releaseCommitted();
        QCOMPARE(log, QStringList { QStringLiteral("b2") });
    }
};

QTEST_GUILESS_MAIN(tst_Outbox)
#include "tst_outbox.moc"
