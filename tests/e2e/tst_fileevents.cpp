// Things that happen to the files of the data directory around a stream of registrations: an
// operator's tool changing tvl.db's metadata after a crash, the write-ahead log removed, garbage
// written into the live file, a file with SQL of its own moved over it or restored. Whatever the
// event, every registration the service acknowledged is still readable after a restart, and the
// file it opens is sound.
//
// Each case runs the real binary on a data root of its own: radios register from distinct
// addresses, 256 in flight; the event comes before the first start, during the stream or after
// the stop; the service is stopped by SIGKILL or SIGTERM, started again, stopped, and every
// radio whose registration was acknowledged is looked up in tvl.db. Each case prints its
// acknowledged, stored and lost radios, which scripts/soak-fileevents.sh adds up over many runs:
// some of these faults show in one run of several.

#include "DatabaseFile.h"
#include "RegistrationStream.h"
#include "ServiceProcess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace {

enum class Event {
    Touch, // utime to now: modification and change times
    Chmod, // the mode it has: only the change time
    Chown, // the owner it has: only the change time
    LogRemoved, // rm tvl.db-wal
    GarbageInPlace, // 16 pages of random bytes over the head of the file (dd conv=notrunc)
    TriggerCopyMovedOver, // a sound copy whose triggers delete every row on insert and update
    RestoredView, // --restore of a copy whose supported_services is a view
    RestoredUpdateTrigger, // --restore of a copy whose trigger deletes every row on update
};

enum class When {
    BeforeTheStart, // the data root is prepared before the service starts
    DuringTheStorm, // the stream goes on for a while after the event, then the stop
    AfterTheStop, // while the service is down, before it starts again
};

// Registrations in flight: a storm, as a fleet coming back after an outage makes one.
constexpr int InFlight = 256;
// The AddressSanitizer build answers a few times slower: its storms are that much smaller.
#if defined(__SANITIZE_ADDRESS__)
constexpr int Scale = 4;
#else
constexpr int Scale = 1;
#endif
constexpr int PageSize = 4096;
constexpr int GarbagePages = 16;
// A moment after the event that no checkpoint or check interval knows of.
constexpr int Jitter = 500;

// tvl.db's pages beyond its header: the service has checkpointed into the file.
bool hasCheckpointed(const QString &path)
{
    return QFileInfo(path).size() > PageSize;
}

int acknowledgedRadios(const Fleet &fleet)
{
    int count = 0;
    for (const Radio &radio : fleet.radios)
        count += radio.acknowledged ? 1 : 0;
    return count;
}

// Streams registrations until at least count radios were acknowledged and, when checkpointed is
// asked for, the file holds a checkpoint.
bool stormUntil(Fleet &fleet, ServiceProcess &service, int count, bool checkpointed)
{
    QElapsedTimer clock;
    clock.start();
    while ((acknowledgedRadios(fleet) < count
               || (checkpointed && !hasCheckpointed(service.databasePath())))
        && clock.elapsed() < 30000 && service.process.state() == QProcess::Running)
        streamFor(fleet, 10);
    return acknowledgedRadios(fleet) >= count;
}

// Stops the service with the signal and takes in every acknowledgement it sent before its end.
bool stop(ServiceProcess &service, Fleet &fleet, int signal)
{
    ::kill(pid_t(service.process.processId()), signal);
    const bool ended = service.process.waitForFinished(20000);
    while (fleet.collect(fleet.since.elapsed(), 0) > 0) { }
    fleet.forgetInFlight();
    return ended;
}

bool execAll(DatabaseFile &db, const QStringList &statements)
{
    for (const QString &statement : statements)
        if (!db.exec(statement))
            return false;
    return true;
}

// What turns a sound copy of tvl.db into a hostile one.
QStringList hostileStatements(Event event)
{
    const QString deleteAll = QStringLiteral("BEGIN DELETE FROM subscribers; END");
    switch (event) {
    case Event::TriggerCopyMovedOver:
        return { "CREATE TRIGGER undo_insert AFTER INSERT ON subscribers " + deleteAll,
            "CREATE TRIGGER undo_update AFTER UPDATE ON subscribers " + deleteAll };
    case Event::RestoredView:
        return { "DROP TABLE supported_services",
            "CREATE VIEW supported_services AS SELECT id AS subscriber_id, 0 AS service FROM "
            "subscribers WHERE 0" };
    case Event::RestoredUpdateTrigger:
        return { "CREATE TRIGGER undo_update AFTER UPDATE ON subscribers " + deleteAll };
    default:
        return {};
    }
}

// A consistent copy of the live tvl.db, as an operator would take one, made hostile.
bool makeHostileCopy(const ServiceProcess &service, Event event, const QString &copy)
{
    {
        DatabaseFile live(service.databasePath(), DatabaseFile::ReadOnly, "live");
        if (!live.exec(QString("VACUUM INTO '%1'").arg(copy)))
            return false;
    }
    DatabaseFile db(copy, DatabaseFile::ReadWrite, "copy");
    return execAll(db, hostileStatements(event));
}

// A data root whose tvl.db is the service's own, then restored from a hostile copy of it with
// tavelle --restore, as an operator would. A restore that refuses the copy is what it should
// do: the service then starts on its own file.
bool restoreHostileCopy(ServiceProcess &service, Event event)
{
    if (!service.start() || service.terminate() != 0)
        return false;
    const QString copy = service.root.path() + "/copy.db";
    if (!makeHostileCopy(service, event, copy))
        return false;
    QProcess restore;
    restore.setProcessEnvironment(service.process.processEnvironment());
    restore.start(TAVELLE_BINARY, { "--restore", copy });
    if (!restore.waitForFinished(60000))
        return false;
    qInfo("tavelle --restore exited with %d: %s", restore.exitCode(),
        qPrintable(
            QString::fromUtf8(restore.readAll() + restore.readAllStandardError()).simplified()));
    return true;
}

bool applyEvent(const ServiceProcess &service, Event event)
{
    const QString path = service.databasePath();
    const QByteArray file = QFile::encodeName(path);
    struct stat status;
    switch (event) {
    case Event::Touch:
        return ::utimensat(AT_FDCWD, file.constData(), nullptr, 0) == 0;
    case Event::Chmod:
        return ::stat(file.constData(), &status) == 0
            && ::chmod(file.constData(), status.st_mode & 07777) == 0;
    case Event::Chown:
        return ::stat(file.constData(), &status) == 0
            && ::chown(file.constData(), status.st_uid, status.st_gid) == 0;
    case Event::LogRemoved:
        return QFileInfo(path + "-wal").size() > 0 && QFile::remove(path + "-wal");
    case Event::GarbageInPlace: {
        // Neither truncated nor moved: the service's open file is the one written, a page a
        // write, as dd bs=4096 conv=notrunc does.
        QFile target(path);
        if (!target.open(QIODevice::ReadWrite))
            return false;
        QByteArray page(PageSize, '\0');
        for (int i = 0; i < GarbagePages; ++i) {
            QRandomGenerator::global()->fillRange(
                reinterpret_cast<quint32 *>(page.data()), PageSize / qsizetype(sizeof(quint32)));
            if (target.write(page) != PageSize || !target.flush())
                return false;
        }
        return true;
    }
    case Event::TriggerCopyMovedOver: {
        const QString copy = path + ".incoming";
        return makeHostileCopy(service, event, copy)
            && std::rename(qPrintable(copy), qPrintable(path)) == 0;
    }
    case Event::RestoredView:
    case Event::RestoredUpdateTrigger:
        return false; // made before the start, by restoreHostileCopy()
    }
    return false;
}

// The files other than tvl.db that the records name in the data directory: where the service
// says it put what it could not keep in tvl.db.
QStringList namedDatabases(const ServiceProcess &service, const QStringList &records)
{
    const QRegularExpression named(
        QRegularExpression::escape(service.directory()) + QStringLiteral("/[^\\s,;:()]+"));
    QSet<QString> files;
    for (const QString &record : records) {
        for (const QRegularExpressionMatch &match : named.globalMatch(record)) {
            QString file = match.captured();
            while (file.endsWith('.'))
                file.chop(1);
            if (file != service.databasePath() && QFileInfo(file).isFile())
                files.insert(file);
        }
    }
    return files.values();
}

// The ESNs (hexadecimal) of the acknowledged radios a database does not hold as acknowledged:
// all of them when the file is not sound, since no start would read it.
QSet<QString> missingFrom(const Fleet &fleet, const QString &file)
{
    DatabaseFile db(file, DatabaseFile::ReadOnly, "compared");
    const bool sound = db.scalar("PRAGMA integrity_check").toString() == "ok";
    QSet<QString> esns;
    if (sound) {
        for (const QString &missing : missingRegistrations(fleet, db))
            esns.insert(missing.section('/', 0, 0));
        return esns;
    }
    for (const Radio &radio : fleet.radios)
        if (radio.acknowledged)
            esns.insert(QString::fromLatin1(radio.esn.toHex().toUpper()));
    return esns;
}

// The Warnings and Errors among the records, each text once with its count.
QString reportsIn(const QStringList &records)
{
    QMap<QString, int> counts;
    for (const QString &record : records.filter(QRegularExpression("^\\S+ (Error|Warning): ")))
        ++counts[record.section(' ', 1)];
    QStringList lines;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        lines.append(QString("%1x %2").arg(it.value()).arg(it.key()));
    return lines.join('\n');
}

} // namespace

class tst_FileEvents : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fileEvent_data()
    {
        QTest::addColumn<Event>("event");
        QTest::addColumn<When>("when");
        QTest::addColumn<int>("stopSignal");
        QTest::addColumn<int>("acknowledgedFirst"); // before the event, or before the stop
        QTest::addColumn<int>("streamAfter"); // ms of stream between the event and the stop

        QTest::newRow("touch after a kill")
            << Event::Touch << When::AfterTheStop << SIGKILL << 3000 / Scale << 0;
        QTest::newRow("chmod after a kill")
            << Event::Chmod << When::AfterTheStop << SIGKILL << 3000 / Scale << 0;
        QTest::newRow("chown after a kill")
            << Event::Chown << When::AfterTheStop << SIGKILL << 3000 / Scale << 0;
        QTest::newRow("log removed, then a kill")
            << Event::LogRemoved << When::DuringTheStorm << SIGKILL << 30000 / Scale << 1500;
        QTest::newRow("log removed, then a stop")
            << Event::LogRemoved << When::DuringTheStorm << SIGTERM << 30000 / Scale << 1500;
        QTest::newRow("garbage in place, then a kill")
            << Event::GarbageInPlace << When::DuringTheStorm << SIGKILL << 3000 / Scale << 3000;
        QTest::newRow("copy with triggers moved over, then a stop")
            << Event::TriggerCopyMovedOver << When::DuringTheStorm << SIGTERM << 3000 / Scale
            << 1500;
        QTest::newRow("copy with triggers moved over, then a kill")
            << Event::TriggerCopyMovedOver << When::DuringTheStorm << SIGKILL << 3000 / Scale
            << 1500;
        QTest::newRow("restored copy with a view, then a stop")
            << Event::RestoredView << When::BeforeTheStart << SIGTERM << 300 << 0;
        QTest::newRow("restored copy with an update trigger, then a stop")
            << Event::RestoredUpdateTrigger << When::BeforeTheStart << SIGTERM << 300 << 0;
    }

    void fileEvent()
    {
        QFETCH(Event, event);
        QFETCH(When, when);
        QFETCH(int, stopSignal);
        QFETCH(int, acknowledgedFirst);
        QFETCH(int, streamAfter);

        ServiceProcess service;
        Fleet fleet(service.port);
        QVERIFY(fleet.socket.isOpen());
        if (when == When::BeforeTheStart)
            QVERIFY2(restoreHostileCopy(service, event), qPrintable(service.texts().join('\n')));
        QVERIFY2(service.start(), qPrintable(service.texts().join('\n')));
        fleet.window = InFlight;
        QVERIFY2(stormUntil(fleet, service, acknowledgedFirst, when == When::DuringTheStorm),
            qPrintable(QString("%1 radios acknowledged in 30 s").arg(acknowledgedRadios(fleet))));
        if (when == When::DuringTheStorm) {
            QVERIFY(applyEvent(service, event));
            streamFor(fleet, streamAfter + QRandomGenerator::global()->bounded(Jitter + 1));
        }
        QVERIFY(stop(service, fleet, stopSignal));
        const int stopExit = service.process.exitStatus() == QProcess::NormalExit
            ? service.process.exitCode()
            : -1;
        if (when == When::AfterTheStop)
            QVERIFY(applyEvent(service, event));
        QStringList records = service.records;

        const bool restarted = service.start();
        const int restartExit = restarted ? service.terminate() : -1;
        records += service.records;

        // Garbage over the live file may leave it set aside, with the radios in another file the
        // service names; they count as kept when that file is sound too.
        QSet<QString> lost = missingFrom(fleet, service.databasePath());
        if (event == Event::GarbageInPlace)
            for (const QString &file : namedDatabases(service, records))
                lost &= missingFrom(fleet, file);
        const int acknowledged = acknowledgedRadios(fleet);
        qInfo("figures: acknowledged %d stored %d lost %d", acknowledged,
            acknowledged - int(lost.size()), int(lost.size()));

        const QString reports = reportsIn(records);
        QVERIFY2(restarted, qPrintable("no restart:\n" + reports));
        {
            DatabaseFile db(service.databasePath());
            const QString integrity = db.scalar("PRAGMA integrity_check").toString();
            QVERIFY2(integrity == "ok", qPrintable(integrity.left(300) + "\n" + reports));
        }
        QVERIFY2(lost.isEmpty(),
            qPrintable(QString("%1 of %2 acknowledged radios lost, first: %3\n%4")
                           .arg(lost.size())
                           .arg(acknowledged)
                           .arg(lost.values().mid(0, 5).join(", "), reports)));
        if (stopSignal == SIGTERM)
            QCOMPARE(stopExit, 0);
        QCOMPARE(restartExit, 0);
    }
};

QTEST_GUILESS_MAIN(tst_FileEvents)
#include "tst_fileevents.moc"
