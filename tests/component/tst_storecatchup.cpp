// A store that catches up: rows that a failed write or commit kept from the disk are written
// as memory holds them once a commit succeeds again, while the service answered from memory
// all along. The failures here come from another connection holding the write lock, as a
// full disk would make every commit fail.

#include "ServiceFixture.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlQuery>

#include <QTest>
#include <csignal>
#include <sys/resource.h>

#include <sqlite3.h>

using namespace TVL;

namespace {

Esn esn(quint8 last)
{
    return Esn { 0xCA, 0, 0, 0, 0, 0, 0, last };
}

const Suid suid { 0xBE, 0xE0, 0x01, 0x23, 0x00, 0x04, 0x56 };

// Another connection to tvl.db that takes the write lock while it lives.
class WriteLock
{
public:
    explicit WriteLock(const QString &path)
    {
        db = QSqlDatabase::addDatabase("QSQLITE", "locker");
        db.setDatabaseName(path);
        locked = db.open() && QSqlQuery(db).exec("BEGIN IMMEDIATE");
    }
    ~WriteLock()
    {
        QSqlQuery(db).exec("ROLLBACK");
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase("locker");
    }
    bool locked = false;

private:
    QSqlDatabase db;
};

// The service's own connection gives up at once on a lock instead of waiting for it.
void failFastOnLocks()
{
    const QVariant handle = QSqlDatabase::database().driver()->handle();
    sqlite3_busy_timeout(*static_cast<sqlite3 *const *>(handle.constData()), 0);
}

QString storedServices(ServiceFixture &fixture, quint8 last)
{
    const QString hex = QByteArray(reinterpret_cast<const char *>(esn(last).data()), 8).toHex();
    const QVariant id
        = fixture.scalar(QString("SELECT id FROM subscribers WHERE esn = x'%1'").arg(hex));
    if (!id.isValid())
        return "no row";
    return fixture
        .scalar(QString("SELECT group_concat(service, '') FROM (SELECT service FROM "
                        "supported_services WHERE subscriber_id = %1 ORDER BY service)")
                    .arg(id.toLongLong()))
        .toString();
}

void registerRadio(ServiceFixture &fixture, quint8 last, const ServiceList &services)
{
    fixture.registry().registerRadio({ esn(last), 2, suid, HostAddress(0x7F000100 + last), 9361,
        RegistrationRequest::Primary, services, {} });
}

} // namespace

class tst_StoreCatchUp : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rowsKeptFromTheDiskAreWrittenOnceACommitSucceeds()
    {
        ServiceFixture fixture;
        fixture.service->start();
        failFastOnLocks();
        registerRadio(fixture, 1, { 1 });
        registerRadio(fixture, 2, { 1 });
        QCOMPARE(storedServices(fixture, 1), QString("1"));
        {
            const WriteLock lock(fixture.directory() + "/tvl.db");
            QVERIFY(lock.locked);
            // A new radio, new services for a stored one, and a stored one that leaves.
            registerRadio(fixture, 3, { 2, 3 });
            registerRadio(fixture, 1, { 3 });
            fixture.registry().deregisterRadio(esn(2), HostAddress(0x7F000102));
            // Written while the lock holds.
            fixture.settle();
            QVERIFY(!fixture.log.texts(QtServiceBase::Error).isEmpty());
            // Memory has it all; the disk has none of it.
            QVERIFY(fixture.registry().findRadio(esn(3)));
        }
        QCOMPARE(storedServices(fixture, 3), QString("no row"));
        QCOMPARE(storedServices(fixture, 1), QString("1"));
        QCOMPARE(storedServices(fixture, 2), QString("1"));

        // The next commit that succeeds, about another radio, brings the disk up to date.
        registerRadio(fixture, 4, { 1 });
        fixture.settle();
        QCOMPARE(storedServices(fixture, 3), QString("23"));
        QCOMPARE(storedServices(fixture, 1), QString("3"));
        QCOMPARE(storedServices(fixture, 2), QString("no row"));
        QCOMPARE(storedServices(fixture, 4), QString("1"));
        QVERIFY(!fixture.log.texts(QtServiceBase::Information).filter("caught up").isEmpty());
        fixture.service->stop();
    }

    // A commit that fails (the log cannot grow: the file size limit stands in for a full disk)
    // rolls the whole group back and makes the store look every row up and write its services
    // again: a later rewrite of another radio's row must still hold that radio's services.
    void rowsRewrittenAfterAFailedCommitKeepTheirServices()
    {
        ServiceFixture fixture;
        fixture.service->start();
        registerRadio(fixture, 1, { 1 });
        registerRadio(fixture, 2, { 2, 3 });
        fixture.settle();
        const QString log = fixture.directory() + "/tvl.db-wal";
        rlimit unlimited {};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = unlimited;
        limited.rlim_cur = rlim_t(QFileInfo(log).size());
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        registerRadio(fixture, 3, { 1 });
        fixture.settle();
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);
        QCOMPARE(fixture.log.texts(QtServiceBase::Error), QStringList { "Database write error" });

        fixture.registry().rediscoverRadio(esn(2), HostAddress(0x7F000102));
        QCOMPARE(storedServices(fixture, 2), QString("23"));
        QCOMPARE(
            fixture.scalar("SELECT availability FROM subscribers WHERE esn = x'CA00000000000002'")
                .toInt(),
            2);
        fixture.service->stop();
    }

    void catchUpThatFailsIsTriedAgain()
    {
        ServiceFixture fixture;
        fixture.service->start();
        failFastOnLocks();
        {
            const WriteLock lock(fixture.directory() + "/tvl.db");
            QVERIFY(lock.locked);
            registerRadio(fixture, 5, { 1 });
            // Still locked: the group fails, and so would a catch-up.
            registerRadio(fixture, 6, { 2 });
            fixture.settle();
        }
        QCOMPARE(storedServices(fixture, 5), QString("no row"));
        registerRadio(fixture, 7, { 3 });
        QCOMPARE(storedServices(fixture, 5), QString("1"));
        QCOMPARE(storedServices(fixture, 6), QString("2"));
        QCOMPARE(storedServices(fixture, 7), QString("3"));
        // Nothing is left to catch up: the next group writes its own row only.
        const qsizetype informationBefore = fixture.log.texts(QtServiceBase::Information).size();
        registerRadio(fixture, 8, { 1 });
        fixture.settle();
        QCOMPARE(fixture.log.texts(QtServiceBase::Information).filter("caught up").size(), 1);
        QVERIFY(fixture.log.texts(QtServiceBase::Information).size() >= informationBefore);
        fixture.service->stop();
    }
};

QTEST_GUILESS_MAIN(tst_StoreCatchUp)
#include "tst_storecatchup.moc"
