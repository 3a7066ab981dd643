// A store whose server goes away: the commits that fail keep their registrations in memory,
// unsaved, and nothing waiting for them leaves; the store is tried again after a wait that
// doubles; once it takes writes, the rows are caught up and what waited goes out, with one
// Error when the server went and one record when it came back. The store here is the real
// SQLite store of a real file, behind an engine that reports its server lost while told to, as
// a network engine does when its connection breaks; a SQLite write failure is no lost server
// and still acknowledges (tst_storecatchup).

#include "LogCapture.h"
#include "ManualClock.h"
#include "registry/Registry.h"
#include "service/SqliteStoreFile.h"

#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

using namespace TVL;

namespace {

Esn esn(quint8 last)
{
    return Esn { 0xCA, 0, 0, 0, 0, 0, 0, last };
}

// The real store, but for the groups written while lost is set: those fail as a lost
// connection does, nothing of them written.
class LosingStore : public Store
{
public:
    explicit LosingStore(Store &inner) : inner(inner) { }

    QString engine() const override { return inner.engine(); }
    QString location() const override { return inner.location(); }
    void write(StoreGroup &group) override
    {
        ++attempts;
        if (!lost) {
            inner.write(group);
            return;
        }
        for (StoreWrite &write : group.writes)
            write.ok = false;
        group.committed
            = StoreStatus::error(QStringLiteral("Database write error: the server went away"));
        group.serverLost = true;
    }
    void beginBatch() override { inner.beginBatch(); }
    StoreStatus commitBatch() override { return inner.commitBatch(); }
    void abandonBatch() override { inner.abandonBatch(); }
    StoreStatus writeSubscriber(RadioEntry &radio) override { return inner.writeSubscriber(radio); }
    StoreStatus updateAvailability(RadioEntry &radio) override
    {
        return inner.updateAvailability(radio);
    }
    StoreStatus deleteSubscriber(RadioEntry &radio) override
    {
        return inner.deleteSubscriber(radio);
    }
    qint64 markRecentRegisteredUnconfirmed(qint64 contactAfter) override
    {
        return inner.markRecentRegisteredUnconfirmed(contactAfter);
    }
    StoreStatus loadSubscribers(std::vector<RadioPointer> &list) override
    {
        return inner.loadSubscribers(list);
    }
    bool foundDamage() const override { return inner.foundDamage(); }
    qint64 lastCommitNanoseconds() const override { return inner.lastCommitNanoseconds(); }
    quint64 lastBatchOperations() const override { return inner.lastBatchOperations(); }

    std::atomic_bool lost = false;
    std::atomic_int attempts = 0;

private:
    Store &inner;
};

// What the registration manager does with the acknowledgements the registry asks for: holds
// each until the group that made it has committed.
class Acknowledgements : public Outbox::Subscriber
{
public:
    explicit Acknowledgements(Registry &registry) : outbox(registry.pipeline().outbox())
    {
        outbox.subscribe(this);
        QObject::connect(&registry, &Registry::acknowledgementDue,
            [this](const RadioEntry &radio, quint16, bool) {
                held.put(outbox.openGroup(), radio.esn[7]);
            });
    }
    ~Acknowledgements() override { outbox.unsubscribe(this); }
    void release(quint64 group) override
    {
        held.release(group, [this](quint8 last) { sent.append(last); });
    }

    QList<quint8> sent;

private:
    Outbox &outbox;
    Outbox::Queue<quint8> held;
};

// A registry on the losing store of a file of its own, with the acknowledgements it releases.
struct Outage
{
    void registerRadio(quint8 last)
    {
        registry.registerRadio({ esn(last), 2, Suid { 0xBE, 0xE0, 0x01, 0x23, 0x00, 0x04, last },
            HostAddress(0x7F000100 + last), 9361, RegistrationRequest::Primary, { 1 }, {} });
    }
    qsizetype logged(QtServiceBase::MessageType type, const QString &text) const
    {
        return log.texts(type).filter(text).size();
    }

    QTemporaryDir directory;
    SqliteStoreFile file { directory.filePath("tvl.db"),
        QLatin1StringView(QSqlDatabase::defaultConnection) };
    LosingStore store { file.store() };
    ManualClock clock;
    LogCapture log;
    Registry registry { store, clock };
    Acknowledgements acknowledgements { registry };
};

} // namespace

class tst_ServerOutage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void heldUntilTheServerIsBack()
    {
        Outage outage;
        QCOMPARE(outage.file.open(QDateTime::currentDateTime()), QString());
        LosingStore &store = outage.store;
        Registry &registry = outage.registry;
        const QList<quint8> &acknowledged = outage.acknowledgements.sent;
        outage.registerRadio(1);
        QCOMPARE(acknowledged, QList<quint8> { 1 });
        store.lost = true;
        outage.registerRadio(2);
        outage.registerRadio(3);
        // Memory has them; nothing about them has left, nor the commit's failure twice.
        QVERIFY(registry.findRadio(esn(2)) && registry.findRadio(esn(3)));
        QCOMPARE(acknowledged, QList<quint8> { 1 });
        QVERIFY(registry.storeFailing());
        QCOMPARE(outage.logged(QtServiceBase::Error, "The store lost its server"), 1);

        // Tried again after 1 s and 2 s more: with the two writes before, four (three on a slow
        // machine); a try every second would have made five by now.
        QTest::qWait(3500);
        QVERIFY2(store.attempts >= 3 && store.attempts <= 4,
            qPrintable(QString::number(store.attempts)));
        QCOMPARE(acknowledged, QList<quint8> { 1 });
        QCOMPARE(outage.logged(QtServiceBase::Error, "The store lost its server"), 1);

        store.lost = false;
        QTRY_COMPARE_WITH_TIMEOUT(acknowledged, (QList<quint8> { 1, 2, 3 }), 10000);
        QVERIFY(!registry.storeFailing());
        QCOMPARE(
            outage.logged(QtServiceBase::Information, "The store takes writes again after "), 1);
        // The tries that failed said nothing more: the loss is the one Error.
        const QStringList errors = outage.log.texts(QtServiceBase::Error);
        QVERIFY2(errors.size() == 1 && errors.front().startsWith("The store lost its server"),
            qPrintable(errors.join('\n')));
        std::vector<RadioPointer> stored;
        QVERIFY(outage.file.store().loadSubscribers(stored).ok());
        QCOMPARE(stored.size(), size_t(3));
        registry.drain();
    }

    // The service stops while the server is away: the store goes after the stop, so nothing
    // may try it again once the pipeline's thread has stopped.
    void stoppedWhileLostTriesNoMore()
    {
        Outage outage;
        QCOMPARE(outage.file.open(QDateTime::currentDateTime()), QString());
        outage.store.lost = true;
        outage.registerRadio(1);
        QCOMPARE(outage.logged(QtServiceBase::Error, "The store lost its server"), 1);
        outage.registry.stop();
        const int attempts = outage.store.attempts;
        QTest::qWait(CommitPipeline::FirstRetryMs * 3 / 2);
        QCOMPARE(int(outage.store.attempts), attempts);
        QVERIFY(outage.acknowledgements.sent.isEmpty());
    }
};

QTEST_GUILESS_MAIN(tst_ServerOutage)
#include "tst_serveroutage.moc"
