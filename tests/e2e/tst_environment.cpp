// The service's surroundings failing under it: the disk filling up, the data directory removed
// while it runs, and a damaged tvl.db found at start. Whatever happens, the service neither
// crashes nor stops answering radios and applications, and stored data is never lost without
// a word: a failed write is logged, and a damaged file is left as it was or copied aside.

#include "DatabaseFile.h"
#include "FleetSocket.h"
#include "ServiceProcess.h"
#include "SmallFilesystem.h"
#include "TestApplication.h"
#include "TestRadio.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <unistd.h>

namespace {

const QStringList storeErrors {
    "Error: Database insert error (1)",
    "Error: Database insert error (2)",
    "Error: Database insert error (3)",
    "Error: Database write error",
    "Error: Database delete error",
};

QByteArray esnFor(quint8 first, int number)
{
    QByteArray esn(7, '\0');
    esn.prepend(char(first));
    esn[7] = char(number);
    return esn;
}

QString esnHex(const QByteArray &esn)
{
    return QString::fromLatin1(esn.toHex().toUpper());
}

// Registers a radio from its own fleet address and waits for the answer, resending once a
// second as a radio does; true when it was acknowledged within a few seconds.
bool registerRadio(FleetSocket &fleet, quint16 port, int address, const QByteArray &esn,
    const std::vector<quint8> &services)
{
    const QByteArray datagram
        = TestRadio::extended(2, esn, QByteArray::fromHex("BEE00123000456"), false, services);
    // Answers still on their way to an earlier, resent registration of the same radio must not
    // pass for the answer to this one.
    std::vector<QByteArray> answers;
    fleet.receive(answers, 0);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 5000) {
        if (!fleet.send(FleetSocket::address(address), port, datagram))
            return false;
        QElapsedTimer wait;
        wait.start();
        while (wait.elapsed() < 1000) {
            answers.clear();
            fleet.receive(answers, 20);
            for (const QByteArray &answer : answers)
                if (FleetSocket::acknowledgedEsn(answer) == esn)
                    return true;
            QCoreApplication::processEvents(); // takes in the log
        }
    }
    return false;
}

// Services stored for the radio, in row order ("" for none), or "no row".
QString storedServices(const QString &databasePath, const QByteArray &esn)
{
    DatabaseFile db(databasePath);
    const QString id = esnHex(esn);
    if (db.scalar(QString("SELECT COUNT(*) FROM subscribers WHERE esn = x'%1'").arg(id)).toInt()
        != 1)
        return "no row";
    return db
        .scalar(QString("SELECT ifnull(group_concat(service, ''), '') FROM (SELECT service "
                        "FROM supported_services JOIN subscribers ON id = subscriber_id "
                        "WHERE esn = x'%1' ORDER BY supported_services.rowid)")
                    .arg(id))
        .toString();
}

// Waits until the watcher holds n messages, taking in the service's log meanwhile.
bool watch(TestApplication &watcher, size_t n)
{
    QElapsedTimer clock;
    clock.start();
    while (watcher.messages.size() < n && clock.elapsed() < 10000) {
        watcher.waitFor(n, 20);
        QCoreApplication::processEvents();
    }
    return watcher.messages.size() >= n;
}

QStringList errorsBesides(const ServiceProcess &service, const QStringList &allowed)
{
    QStringList errors;
    for (const QString &text : service.texts())
        if (text.startsWith("Error: ") && !allowed.contains(text))
            errors.append(text);
    return errors;
}

// How tvl.db is damaged before the service starts.
enum class Damage {
    RandomBytes, // 64 KiB of noise where a database was
    GarbageAfterFirstPage, // the header and schema stand, every table is noise
    DamagedSchemaPage, // the header stands, the schema after it is noise
    DamagedConfigPage, // only the version table's page is noise
    DamagedSubscribersPage, // only the radios' table's first page is noise
    CutInHalf, // the second half of the file is gone
    UnknownVersion, // a sound database of a version the service does not know
    NoConfigTable, // a sound database without its version table
};

constexpr int StoredRadios = 300;

// Starts the service once for the schema, stores StoredRadios radios with two services each,
// and leaves one self-contained file (no write-ahead log beside it).
bool buildDatabase(ServiceProcess &service)
{
    if (!service.start() || service.terminate() != 0)
        return false;
    {
        DatabaseFile db(service.databasePath(), DatabaseFile::ReadWrite, "fixture");
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        bool ok = db.exec("BEGIN");
        for (int i = 0; i < StoredRadios; ++i)
            ok = ok
                && db.exec(QString("INSERT INTO subscribers (esn, suid, ip_address, "
                                   "availability, last_contact_time, protocol_version) "
                                   "VALUES (x'C1000000%1', x'BEE00123000456', %2, 3, %3, 2)")
                               .arg(i, 8, 16, QLatin1Char('0'))
                               .arg(0x7F010000 + i)
                               .arg(now));
        ok = ok && db.exec("INSERT INTO supported_services SELECT id, 1 FROM subscribers")
            && db.exec("INSERT INTO supported_services SELECT id, 2 FROM subscribers")
            && db.exec("COMMIT");
        if (!ok)
            return false;
    }
    return !QFile::exists(service.databasePath() + "-wal");
}

bool damage(ServiceProcess &service, Damage kind)
{
    QRandomGenerator random(int(kind) + 1); // the same noise every run
    const auto noise = [&](QByteArray &bytes, qsizetype from, qsizetype to) {
        for (qsizetype i = from; i < to && i < bytes.size(); ++i)
            bytes[i] = char(random.bounded(256));
    };
    int pageSize = 0, configPage = 0, subscribersPage = 0;
    {
        DatabaseFile db(service.databasePath(), DatabaseFile::ReadWrite, "fixture");
        pageSize = db.scalar("PRAGMA page_size").toInt();
        configPage = db.scalar("SELECT rootpage FROM sqlite_master WHERE name = 'config'").toInt();
        subscribersPage
            = db.scalar("SELECT rootpage FROM sqlite_master WHERE name = 'subscribers'").toInt();
        if (kind == Damage::UnknownVersion)
            return db.exec("UPDATE config SET database_version = 7");
        if (kind == Damage::NoConfigTable)
            return db.exec("DROP TABLE config");
    }
    QFile file(service.databasePath());
    if (pageSize <= 0 || configPage <= 1 || subscribersPage <= 1
        || !file.open(QIODevice::ReadWrite))
        return false;
    QByteArray bytes = file.readAll();
    switch (kind) {
    case Damage::RandomBytes:
        bytes.resize(64 * 1024);
        noise(bytes, 0, bytes.size());
        break;
    case Damage::GarbageAfterFirstPage:
        noise(bytes, pageSize, bytes.size());
        break;
    case Damage::DamagedSchemaPage:
        noise(bytes, 100, pageSize);
        break;
    case Damage::DamagedConfigPage:
        noise(bytes, qsizetype(configPage - 1) * pageSize, qsizetype(configPage) * pageSize);
        break;
    case Damage::DamagedSubscribersPage:
        noise(bytes, qsizetype(subscribersPage - 1) * pageSize,
            qsizetype(subscribersPage) * pageSize);
        break;
    case Damage::CutInHalf:
        bytes.truncate(bytes.size() / 2);
        break;
    case Damage::UnknownVersion:
    case Damage::NoConfigTable:
        break;
    }
    return file.resize(0) && file.write(bytes) == bytes.size();
}

// True when the file is a sound database holding every stored radio with its services.
bool holdsTheStoredRadios(const QString &path)
{
    DatabaseFile db(path, DatabaseFile::ReadOnly, "copy");
    return db.scalar("PRAGMA integrity_check").toString() == "ok"
        && db.scalar("SELECT COUNT(*) FROM subscribers WHERE esn >= x'C100000000000000' AND "
                     "esn < x'C200000000000000'")
               .toInt()
        == StoredRadios
        && db.scalar("SELECT COUNT(*) FROM supported_services").toInt() == 2 * StoredRadios;
}

} // namespace

class tst_Environment : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fullDiskFailsWritesLoudlyWhileRadiosAndApplicationsAreServed()
    {
        if (::geteuid() != 0)
            QSKIP("filling a disk needs a small filesystem of its own, which only root can mount");
        ServiceProcess service;
        SmallFilesystem disk(service.root.path(), "16m");
        if (!disk.mounted)
            QSKIP(qPrintable("a 16 MiB tmpfs could not be mounted: " + disk.error));
        service.configure();
        QVERIFY(service.start());
        FleetSocket fleet;
        QVERIFY(fleet.isOpen());
        TestApplication watcher(service.port);
        QVERIFY(service.waitForLog("Application connected"));

        // Ten radios stored while there is room.
        for (int i = 0; i < 10; ++i)
            QVERIFY(registerRadio(fleet, service.port, i, esnFor(0xA1, i), { 1 }));
        QCOMPARE(storedServices(service.databasePath(), esnFor(0xA1, 0)), QString("1"));
        QVERIFY(errorsBesides(service, {}).isEmpty());

        // With the disk full, five of them change their services and ten new radios come:
        // every registration is answered, every change reaches the application, and the
        // failed writes say so.
        QVERIFY(disk.fill(service.root.path() + "/filler"));
        for (int i = 0; i < 5; ++i)
            QVERIFY(registerRadio(fleet, service.port, i, esnFor(0xA1, i), { 3 }));
        for (int i = 0; i < 10; ++i)
            QVERIFY(registerRadio(fleet, service.port, 100 + i, esnFor(0xB1, i), { 2 }));
        QVERIFY(watch(watcher, 25));
        QCOMPARE(watcher.messages[10].esn, esnFor(0xA1, 0));
        QCOMPARE(watcher.messages[10].services, QByteArray(1, 3));
        QCOMPARE(watcher.messages[24].esn, esnFor(0xB1, 9));
        QCOMPARE(service.process.state(), QProcess::Running);
        int failures = 0;
        for (const QString &text : service.texts())
            failures += storeErrors.contains(text) ? 1 : 0;
        QVERIFY(failures > 0);
        qInfo("disk full: 15 registrations answered and seen by the application, %d store "
              "failures logged",
            failures);
        QVERIFY2(errorsBesides(service, storeErrors).isEmpty(),
            qPrintable(errorsBesides(service, storeErrors).join('\n')));
        QCOMPARE(storedServices(service.databasePath(), esnFor(0xA1, 0)), QString("1"));
        QCOMPARE(storedServices(service.databasePath(), esnFor(0xB1, 0)), QString("no row"));
        // A new application gets every radio from memory.
        {
            TestApplication late(service.port);
            QVERIFY(watch(late, 20));
            QVERIFY(late.quiet());
        }

        // Room again: the first group that commits is followed by the one that brings every row
        // the full disk kept out up to date, as memory holds it, whether or not those radios
        // register again.
        QVERIFY(QFile::remove(service.root.path() + "/filler"));
        const qsizetype roomAgain = service.records.size();
        QVERIFY(registerRadio(fleet, service.port, 200, esnFor(0xC1, 0), { 1, 2 }));
        QCOMPARE(storedServices(service.databasePath(), esnFor(0xC1, 0)), QString("12"));
        QVERIFY(service.waitForLog("Database caught up"));
        for (int i = 0; i < 5; ++i)
            QCOMPARE(storedServices(service.databasePath(), esnFor(0xA1, i)), QString("3"));
        QCOMPARE(storedServices(service.databasePath(), esnFor(0xA1, 7)), QString("1"));
        for (int i = 0; i < 10; ++i)
            QCOMPARE(storedServices(service.databasePath(), esnFor(0xB1, i)), QString("2"));
        QVERIFY(registerRadio(fleet, service.port, 100, esnFor(0xB1, 0), { 3 }));
        QCOMPARE(storedServices(service.databasePath(), esnFor(0xB1, 0)), QString("3"));
        QVERIFY(service.records.mid(roomAgain).filter(" Error: ").isEmpty());

        DatabaseFile db(service.databasePath());
        QCOMPARE(db.scalar("PRAGMA integrity_check").toString(), QString("ok"));
    }

    void removedDataDirectoryIsServedOnAndNotLostSilently()
    {
        ServiceProcess service;
        QVERIFY(service.start());
        FleetSocket fleet;
        QVERIFY(fleet.isOpen());
        TestApplication watcher(service.port);
        QVERIFY(service.waitForLog("Application connected"));
        for (int i = 0; i < 5; ++i)
            QVERIFY(registerRadio(fleet, service.port, i, esnFor(0xA2, i), { 1 }));

        QVERIFY(QDir(service.root.path() + "/Kestrane").removeRecursively());
        const qsizetype removedAt = service.records.size();
        for (int i = 5; i < 10; ++i)
            QVERIFY(registerRadio(fleet, service.port, i, esnFor(0xA2, i), { 2 }));
        QVERIFY(registerRadio(fleet, service.port, 0, esnFor(0xA2, 0), { 3 }));
        QVERIFY(watch(watcher, 11));
        QCOMPARE(watcher.messages[10].services, QByteArray(1, 3));
        {
            TestApplication late(service.port);
            QVERIFY(watch(late, 10));
            QVERIFY(late.quiet());
        }
        QCOMPARE(service.process.state(), QProcess::Running);

        // The service has only memory left for these radios: once it stops, they are kept
        // only if it stored them somewhere, and lost only if it said so.
        const QStringList errors = service.records.mid(removedAt).filter(" Error: ");
        QCOMPARE(service.terminate(), 0);
        QVERIFY(service.start());
        TestApplication after(service.port);
        after.waitFor(10, 2000);
        QVERIFY2(after.messages.size() == 10 || !errors.isEmpty(),
            qPrintable(QString("the data directory was removed under the running service; "
                               "it acknowledged 6 registrations afterwards and logged no "
                               "Error, and after a restart it knows %1 of the 10 radios")
                           .arg(after.messages.size())));
    }

    void damagedDatabaseAtStartIsKeptAndReported_data()
    {
        QTest::addColumn<Damage>("kind");
        QTest::newRow("64 KiB of random bytes") << Damage::RandomBytes;
        QTest::newRow("garbage after the first page") << Damage::GarbageAfterFirstPage;
        QTest::newRow("damaged schema page") << Damage::DamagedSchemaPage;
        QTest::newRow("damaged version table") << Damage::DamagedConfigPage;
        QTest::newRow("damaged radio table") << Damage::DamagedSubscribersPage;
        QTest::newRow("cut in half") << Damage::CutInHalf;
        QTest::newRow("unknown schema version") << Damage::UnknownVersion;
        QTest::newRow("no version table") << Damage::NoConfigTable;
    }
    void damagedDatabaseAtStartIsKeptAndReported()
    {
        QFETCH(Damage, kind);
        ServiceProcess service;
        QVERIFY(buildDatabase(service));
        QVERIFY(damage(service, kind));
        QFile file(service.databasePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray original = file.readAll();
        file.close();

        service.records.clear();
        service.process.start(TAVELLE_BINARY, { "-e" });
        // It either starts, or gives up on the database and stays idle.
        QTRY_VERIFY_WITH_TIMEOUT(service.hasLogged("Service started")
                || service.hasLogged("unable to continue")
                || service.hasLogged("Failed to open database"),
            20000);
        const bool started = service.hasLogged("Service started");
        if (started) {
            TestRadio radio("127.0.0.2", service.port);
            radio.send(TestRadio::registration(esnFor(0xD1, 1), { 1 }));
            QCOMPARE(radio.receive().data().size(), 17);
        }
        QTest::qWait(200); // anything it logs about the registration
        QCOMPARE(service.process.state(), QProcess::Running);
        QCOMPARE(service.terminate(), 0);
        const QStringList reports
            = service.texts().filter(QRegularExpression("^(Error|Warning): "));
        QVERIFY2(!reports.isEmpty(), "the damage went unreported");
        // A file that is damaged, rather than of a layout the service replaces, is left for the
        // operator, who is told how to put a backup back.
        if (!started)
            QVERIFY2(
                !reports.filter("tavelle --restore").isEmpty(), qPrintable(reports.join('\n')));

        // The radios it held are where they were, or in a sound copy beside it.
        QVERIFY(file.open(QIODevice::ReadOnly));
        const bool untouched = file.readAll() == original;
        file.close();
        const QStringList copies
            = QDir(service.directory()).entryList({ "tvl.db.*.bak" }, QDir::Files);
        bool copied = false;
        for (const QString &copy : copies)
            copied = copied || holdsTheStoredRadios(service.directory() + '/' + copy);
        qInfo("%s after \"%s\"; tvl.db %s; copies beside it: %s",
            started ? "started" : "stayed idle", qPrintable(reports.join("\", \"")),
            untouched ? "untouched" : "changed", qPrintable(copies.join(", ")));
        QVERIFY2(untouched || copied, "the stored radios are neither in tvl.db nor in a copy");
        // A copy that is there is one: no empty or broken file passes for a backup.
        for (const QString &copy : copies) {
            DatabaseFile db(service.directory() + '/' + copy, DatabaseFile::ReadOnly, "copy");
            QVERIFY2(QFileInfo(service.directory() + '/' + copy).size() > 0
                    && db.scalar("PRAGMA integrity_check").toString() == "ok",
                qPrintable(copy + " is not a sound copy"));
        }
    }

    // A file that kept a rollback journal (one written by an older version, or restored from a
    // copy made by a tool) has its header changed by the switch to the write-ahead log: the
    // check comes before it, so a damaged one is refused exactly as it was found.
    void damagedRollbackJournalFileIsRefusedUnchanged_data()
    {
        QTest::addColumn<Damage>("kind");
        QTest::newRow("damaged version table") << Damage::DamagedConfigPage;
        QTest::newRow("damaged radio table") << Damage::DamagedSubscribersPage;
        QTest::newRow("garbage after the first page") << Damage::GarbageAfterFirstPage;
        QTest::newRow("cut in half") << Damage::CutInHalf;
    }
    void damagedRollbackJournalFileIsRefusedUnchanged()
    {
        QFETCH(Damage, kind);
        ServiceProcess service;
        QVERIFY(buildDatabase(service));
        {
            DatabaseFile db(service.databasePath(), DatabaseFile::ReadWrite, "fixture");
            QCOMPARE(db.scalar("PRAGMA journal_mode=DELETE").toString(), QString("delete"));
        }
        QVERIFY(damage(service, kind));
        const auto digest = [&] {
            QFile file(service.databasePath());
            return file.open(QIODevice::ReadOnly)
                ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex()
                : QByteArray();
        };
        const QByteArray before = digest();
        QVERIFY(!before.isEmpty());

        service.records.clear();
        service.process.start(TAVELLE_BINARY, { "-e" });
        QVERIFY(service.waitForLog("is left as it is"));
        const QStringList errors = service.texts().filter(QRegularExpression("^Error: "));
        QCOMPARE(service.terminate(), 0);
        QCOMPARE(digest(), before);
        QVERIFY(!QFile::exists(service.databasePath() + "-wal"));
        QVERIFY(!QFile::exists(service.databasePath() + "-shm"));
        QCOMPARE(errors.size(), 2);
        QCOMPARE(errors[0], QString("Error: Database schema: unable to continue"));
        QVERIFY2(errors[1].startsWith(
                     "Error: Database file " + service.databasePath() + " is damaged ("),
            qPrintable(errors[1]));
        QVERIFY(!service.hasLogged("Service started"));
    }

    // The sound one is read beside its check, and switched to the log once both are done.
    void soundRollbackJournalFileIsSwitchedAndLoaded()
    {
        ServiceProcess service;
        QVERIFY(buildDatabase(service));
        {
            DatabaseFile db(service.databasePath(), DatabaseFile::ReadWrite, "fixture");
            QCOMPARE(db.scalar("PRAGMA journal_mode=DELETE").toString(), QString("delete"));
        }
        QVERIFY(service.start());
        QVERIFY(service.hasLogged(QString("Loaded %1 radios").arg(StoredRadios)));
        const QStringList errors = service.texts().filter(QRegularExpression("^Error: "));
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
        QVERIFY(!service.hasLogged("Replacing database"));
        QCOMPARE(service.terminate(), 0);
        QVERIFY(holdsTheStoredRadios(service.databasePath()));
        DatabaseFile db(service.databasePath());
        QCOMPARE(db.scalar("PRAGMA journal_mode").toString(), QString("wal"));
        // Every radio stored as Registered with a recent contact is Unconfirmed after a start.
        QCOMPARE(db.scalar("SELECT COUNT(*) FROM subscribers WHERE availability = 2").toInt(),
            StoredRadios);
    }
};

QTEST_GUILESS_MAIN(tst_Environment)
#include "tst_environment.moc"
