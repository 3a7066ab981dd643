// -backup and -restore of the real binary: a backup taken during a stream of registrations
// holds every registration acknowledged before it and opens with the sqlite3 tool; a restore
// keeps the file it replaces, drops the old write-ahead log and the service then starts with
// the copy's radios; --copy-database copies a running service's radios row for row, and a
// second run changes nothing; and every refusal of any of them exits non-zero, says what was
// wrong and leaves every file as it was.

#include "AcknowledgedStream.h"
#include "FleetSocket.h"
#include "ServiceProcess.h"
#include "TestRadio.h"

#include <QCryptographicHash>
#include <QDir>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QThread>

#include <sys/stat.h>

#include <csignal>

namespace {

// The binary run as a controlling command on the service's data root, from workingDirectory.
QProcess *commandProcess(
    const ServiceProcess &service, const QStringList &arguments, const QString &workingDirectory)
{
    auto *process = new QProcess;
    process->setProcessEnvironment(service.process.processEnvironment());
    process->setWorkingDirectory(workingDirectory);
    process->start(TAVELLE_BINARY, arguments);
    return process;
}

CommandResult finish(QProcess *process)
{
    const CommandResult result = finishCommand(*process, 60000);
    delete process;
    return result;
}

// The sqlite3 tool's output for one statement on a file, trimmed; "<failed: ...>" when it fails.
QString sqliteTool(const QString &file, const QString &sql)
{
    QProcess tool;
    tool.start("sqlite3", { "-batch", file, sql });
    if (!tool.waitForFinished(60000) || tool.exitCode() != 0)
        return "<failed: " + QString::fromUtf8(tool.readAllStandardError()) + ">";
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

QSet<QString> storedEsns(const QString &file)
{
    const QStringList lines
        = sqliteTool(file, "SELECT hex(esn) FROM subscribers").split('\n', Qt::SkipEmptyParts);
    return QSet<QString>(lines.begin(), lines.end());
}

// Every stored radio, one line each in ESN order, with every column but the row id and its
// services in order: two files whose dumps match hold the same radios.
QString storedRows(const QString &file)
{
    return sqliteTool(file,
        "SELECT hex(s.esn) || '|' || hex(s.suid) || '|' || s.ip_address || '|' || s.availability "
        "|| '|' || s.last_contact_time || '|' || s.num_discovery_attempts || '|' || "
        "s.last_discovery_attempt || '|' || s.protocol_version || '|' || ifnull((SELECT "
        "group_concat(service) FROM (SELECT service FROM supported_services WHERE subscriber_id "
        "= s.id ORDER BY service)), '') FROM subscribers s ORDER BY s.esn");
}

// What a directory holds: each name with a hash of its content, so that a test sees any file
// made, removed or changed. Of the instance lock only the name: it holds the process id of its
// last holder, and a restore takes it too.
QMap<QString, QByteArray> snapshot(const QString &directory)
{
    QMap<QString, QByteArray> entries;
    const QDir dir(directory);
    for (const QFileInfo &entry :
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        QFile file(entry.filePath());
        QByteArray hash = entry.isDir() ? QByteArray("<dir>") : QByteArray("<unreadable>");
        if (entry.fileName() == "tvl.lock")
            hash = "<lock>";
        else if (!entry.isDir() && file.open(QIODevice::ReadOnly))
            hash = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
        entries.insert(entry.fileName(), hash);
    }
    return entries;
}

// A running service whose tvl.db holds radios 0..count-1.
bool startWithRadios(ServiceProcess &service, Stream &stream, int count)
{
    return service.start() && stream.registerRadios(0, count);
}

// A running service with radios 0..radios-1 and a backup of them in a directory of its own.
struct BackedUp
{
    explicit BackedUp(int radios)
    {
        ready = startWithRadios(service, stream, radios)
            && service.command({ "--backup", copy }).exitCode == 0;
        inCopy = stream.acknowledged;
    }

    ServiceProcess service;
    Stream stream { service.port };
    QTemporaryDir directory;
    const QString copy = directory.filePath("copy.db");
    // The radios the copy holds.
    QSet<QString> inCopy;
    bool ready = false;
};

// A stopped service with a database of about 40 MB, large enough that a backup is caught at it.
bool fillDatabase(ServiceProcess &service, Stream &stream)
{
    return startWithRadios(service, stream, 10) && service.terminate() == 0
        && sqliteTool(service.databasePath(),
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
               "300000) INSERT INTO subscribers (esn, suid, ip_address, availability, "
               "last_contact_time) SELECT randomblob(8), randomblob(7), i, 1, 1700000000 FROM n")
        == QString();
}

// The temporary copies in directory: the service's snapshot in its data directory, or the
// command's file beside its target.
QStringList temporaries(const QString &directory)
{
    return QDir(directory).entryList({ ".*.tmp-*" }, QDir::Files | QDir::Hidden);
}

// Waits until directory holds a temporary copy of at least minimumSize bytes; its path.
QString waitForTemporary(const QString &directory, qint64 minimumSize)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 20000) {
        for (const QString &name : temporaries(directory)) {
            const QString path = directory + u'/' + name;
            if (QFileInfo(path).size() >= minimumSize)
                return path;
        }
        QThread::usleep(200);
    }
    return QString();
}

// Where a backup is caught part-way: while the service makes its snapshot, or with the copy
// flowing to the command (which is then stopped, so that it stays part-way).
enum class Phase { Snapshot, Streaming };

// Waits for the backup process to reach phase; the command's temporary file, or empty.
QString reach(Phase phase, const ServiceProcess &service, QProcess *backup, const QString &target)
{
    if (phase == Phase::Snapshot)
        return waitForTemporary(service.directory(), 1).isEmpty() ? QString()
                                                                  : waitForTemporary(target, 0);
    const QString receiving = waitForTemporary(target, 1);
    if (!receiving.isEmpty())
        ::kill(pid_t(backup->processId()), SIGSTOP);
    return receiving;
}

} // namespace

class tst_Backup : public QObject
{
    Q_OBJECT

private slots:
    void backupDuringRegistrations();
    void backupWhereOnlyTheCallerWrites();
    void commandKilledPartWay_data();
    void commandKilledPartWay();
    void serviceStoppedPartWay_data();
    void serviceStoppedPartWay();
    void backupRefused_data();
    void backupRefused();
    void restoreRefusedWhileRunning_data();
    void restoreRefusedWhileRunning();
    void restoreDropsBadRowsWhenTold();
    void badRowsAtStartAreKeptUntilTheRadioRegisters();
    void restore_data();
    void restore();
    void restoreRefused_data();
    void restoreRefused();
    void backupRefusedForPostgresql();
    void copyDatabase();
    void copyDatabaseReplaces();
    void copyDatabaseRefused_data();
    void copyDatabaseRefused();
};

void tst_Backup::backupDuringRegistrations()
{
    ServiceProcess service;
    Stream stream(service.port);
    QVERIFY(startWithRadios(service, stream, 2000));

    // The target is relative: the command resolves it against its own working directory.
    QTemporaryDir target;
    const QSet<QString> before = stream.acknowledged;
    QProcess *backup = commandProcess(service, { "--backup", "copy.db" }, target.path());
    // Registrations go on while the backup runs and after it has answered.
    QVERIFY(stream.registerRadios(2000, 3000));
    const CommandResult result = finish(backup);
    QCOMPARE(result.exitCode, 0);
    const QString copy = target.path() + "/copy.db";
    QVERIFY2(result.output.contains("backed up to " + copy), qPrintable(result.output));
    QVERIFY(service.waitForLog("Backup of the database sent for " + copy));

    // One file, private, that stands alone and is sound.
    QCOMPARE(QDir(target.path()).entryList(QDir::Files | QDir::Hidden), QStringList { "copy.db" });
    struct stat status;
    QCOMPARE(::stat(QFile::encodeName(copy).constData(), &status), 0);
    QCOMPARE(int(status.st_mode & 0777), 0600);
    QCOMPARE(sqliteTool(copy, "PRAGMA integrity_check"), QString("ok"));
    QCOMPARE(sqliteTool(copy, "PRAGMA journal_mode"), QString("delete"));
    QCOMPARE(sqliteTool(copy, "SELECT database_version FROM config"), QString("3"));
    const QSet<QString> stored = storedEsns(copy);
    QVERIFY(stored.contains(before));
    QCOMPARE(sqliteTool(copy,
                 "SELECT group_concat(service) FROM supported_services WHERE subscriber_id = "
                 "(SELECT id FROM subscribers WHERE esn = x'"
                     + QString::fromLatin1(esnOf(1999).toHex()) + "')"),
        QString("1,3"));
    QCOMPARE(service.terminate(), 0);
}

// A backup to a folder that only the command's process sees: its own mount namespace, with a
// file system of its own on the target's folder, as the packaged unit's private /tmp and
// read-only system keep the service out of the operator's folders. The file is made there,
// whole and the command's; in the service's view the folder stays empty.
void tst_Backup::backupWhereOnlyTheCallerWrites()
{
    if (::geteuid() != 0)
        QSKIP("needs root for a mount namespace of its own");
    ServiceProcess service;
    Stream stream(service.port);
    QVERIFY(startWithRadios(service, stream, 100));
    QTemporaryDir target;
    QProcess backup;
    backup.setProcessEnvironment(service.process.processEnvironment());
    backup.start("unshare",
        { "--mount", "--propagation", "private", "sh", "-ec",
            "mount -t tmpfs -o mode=0700 tavelle-test \"$1\"; \"$2\" --backup \"$1/copy.db\"; "
            "test -f \"$1/copy.db\"; stat -c '%u %a' \"$1/copy.db\"; "
            "sqlite3 -batch \"$1/copy.db\" 'SELECT count(*) FROM subscribers'",
            "sh", target.path(), TAVELLE_BINARY });
    QVERIFY(backup.waitForFinished(60000));
    const QString errors = QString::fromUtf8(backup.readAllStandardError());
    // In a chroot the root is no mount point, and a namespace whose mounts stay its own cannot
    // be made; one whose mounts reached the service's view would prove nothing.
    if (backup.exitCode() != 0 && errors.contains("cannot change root filesystem propagation"))
        QSKIP("the root is no mount point here (a chroot): no private mount namespace");
    QVERIFY2(backup.exitCode() == 0, qPrintable(errors));
    QCOMPARE(QString::fromUtf8(backup.readAllStandardOutput()).split('\n').mid(1),
        QStringList({ "0 600", "100", "" }));
    QCOMPARE(QDir(target.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList());
    QVERIFY(service.waitForLog("Backup of the database sent for " + target.path() + "/copy.db"));
    QCOMPARE(service.terminate(), 0);
}

void tst_Backup::commandKilledPartWay_data()
{
    QTest::addColumn<Phase>("phase");
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGKILL during the snapshot") << Phase::Snapshot << SIGKILL;
    QTest::newRow("SIGKILL while the copy flows") << Phase::Streaming << SIGKILL;
    QTest::newRow("SIGINT while the copy flows") << Phase::Streaming << SIGINT;
}

// A command killed or interrupted part-way leaves no file at its target, and its temporary file is
// removed by the next backup into that folder; the service stops the copy at once, removes its
// snapshot and goes on acknowledging.
void tst_Backup::commandKilledPartWay()
{
    QFETCH(Phase, phase);
    QFETCH(int, signal);
    ServiceProcess service;
    Stream stream(service.port);
    QVERIFY(fillDatabase(service, stream));
    QVERIFY(service.start());

    QTemporaryDir target;
    const QString copy = target.filePath("copy.db");
    QProcess *backup = commandProcess(service, { "--backup", "copy.db" }, target.path());
    const QString left = reach(phase, service, backup, target.path());
    QVERIFY(!left.isEmpty());
    // A stopped process takes any signal but SIGKILL only once it goes on.
    ::kill(pid_t(backup->processId()), signal);
    ::kill(pid_t(backup->processId()), SIGCONT);
    QCOMPARE(finish(backup).exitCode, -1);
    QVERIFY(service.waitForLog("Backup of the database for " + copy
        + " failed: the client closed the connection before the copy was complete"));
    QVERIFY(!QFile::exists(copy));
    QCOMPARE(temporaries(service.directory()), QStringList());
    QVERIFY(stream.registerRadios(0, 100));

    const CommandResult next = service.command({ "--backup", "next.db" }, target.path());
    QCOMPARE(next.exitCode, 0);
    QVERIFY2(next.output.contains("Removed " + left + ", left by a backup that did not finish"),
        qPrintable(next.output));
    QCOMPARE(QDir(target.path()).entryList(QDir::Files | QDir::Hidden), QStringList { "next.db" });
    QCOMPARE(service.terminate(), 0);
}

void tst_Backup::serviceStoppedPartWay_data()
{
    QTest::addColumn<Phase>("phase");
    QTest::addColumn<bool>("killed"); // else terminated
    QTest::addColumn<QString>("message");
    QTest::newRow("terminated during the snapshot")
        << Phase::Snapshot << false << "the service stopped before the copy was complete";
    QTest::newRow("killed during the snapshot")
        << Phase::Snapshot << true << "the service closed the connection without sending a copy";
    QTest::newRow("killed while the copy flows")
        << Phase::Streaming << true << "the service closed the connection after ";
}

// A service that stops part-way makes the command fail, saying why, with nothing at its target
// and no temporary file beside it.
void tst_Backup::serviceStoppedPartWay()
{
    QFETCH(Phase, phase);
    QFETCH(bool, killed);
    QFETCH(QString, message);
    ServiceProcess service;
    Stream stream(service.port);
    QVERIFY(fillDatabase(service, stream));
    QVERIFY(service.start());

    QTemporaryDir target;
    QProcess *backup = commandProcess(service, { "--backup", "copy.db" }, target.path());
    QVERIFY(!reach(phase, service, backup, target.path()).isEmpty());
    if (killed) {
        service.process.kill();
        QVERIFY(service.process.waitForFinished(10000));
    } else {
        QCOMPARE(service.terminate(), 0);
    }
    ::kill(pid_t(backup->processId()), SIGCONT);
    const CommandResult result = finish(backup);
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(
        result.errors.startsWith("Backup to " + target.filePath("copy.db") + " failed: " + message),
        qPrintable(result.errors));
    QCOMPARE(QDir(target.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

void tst_Backup::backupRefused_data()
{
    QTest::addColumn<QString>("target"); // under a temporary directory "<dir>"
    QTest::addColumn<QString>("message");

    QTest::newRow("existing file") << "<dir>/copy.db"
                                   << "already exists; it was left as it was";
    QTest::newRow("dangling link") << "<dir>/link.db"
                                   << "already exists; it was left as it was";
    QTest::newRow("existing directory") << "<dir>/sub"
                                        << "already exists";
    QTest::newRow("missing directory") << "<dir>/missing/copy.db"
                                       << "does not exist";
    // No file can be made in /proc, whoever runs the test.
    QTest::newRow("directory without room for files") << "/proc/tvl-copy.db"
                                                      << "/proc";
    QTest::newRow("path too long") << "<dir>/" + QString(4100, 'p') << "longer than 4095 bytes";
}

void tst_Backup::backupRefused()
{
    QFETCH(QString, target);
    QFETCH(QString, message);

    ServiceProcess service;
    Stream stream(service.port);
    QVERIFY(startWithRadios(service, stream, 50));

    QTemporaryDir directory;
    QFile existing(directory.filePath("copy.db"));
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write("an operator's file\n");
    existing.close();
    QVERIFY(QFile::link(directory.filePath("nowhere"), directory.filePath("link.db")));
    QVERIFY(QDir(directory.path()).mkdir("sub"));
    target.replace("<dir>", directory.path());
    const auto before = snapshot(directory.path());
    const auto databaseBefore = snapshot(service.directory());

    const CommandResult result = service.command({ "--backup", target });
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.errors.contains(message), qPrintable(result.errors));
    QVERIFY2(result.errors.startsWith("Backup to") || result.errors.startsWith("Cannot back up"),
        qPrintable(result.errors));
    QCOMPARE(snapshot(directory.path()), before);
    QVERIFY(!QFile::exists("/proc/tvl-copy.db"));
    // The service is unharmed and goes on acknowledging.
    QVERIFY(stream.registerRadios(50, 50));
    const auto databaseAfter = snapshot(service.directory());
    QCOMPARE(databaseAfter.keys(), databaseBefore.keys());
    QCOMPARE(service.terminate(), 0);
}

void tst_Backup::restoreRefusedWhileRunning_data()
{
    QTest::addColumn<bool>("socketRemoved");
    QTest::newRow("answering on its socket") << false;
    // Nothing answers on tvl.ctl, but the process still holds the data directory's lock.
    QTest::newRow("with its socket removed") << true;
}

void tst_Backup::restoreRefusedWhileRunning()
{
    QFETCH(bool, socketRemoved);
    BackedUp fixture(100);
    QVERIFY(fixture.ready);
    auto &[service, stream, directory, copy, inCopy, ready] = fixture;
    // The copy holds a radio the live file does not: a restore would show.
    QCOMPARE(sqliteTool(copy, "UPDATE subscribers SET esn = x'C0FFEE0000000001' WHERE id = 1"),
        QString());
    if (socketRemoved)
        QVERIFY(QFile::remove(service.directory() + "/tvl.ctl"));
    const auto before = snapshot(service.directory());

    const CommandResult result = service.command({ "--restore", copy });
    QCOMPARE(result.exitCode, 1);
    const QString holder = socketRemoved ? QString("is running (process %1 holds %2/tvl.lock)")
                                               .arg(service.process.processId())
                                               .arg(service.directory())
                                         : QString("is running");
    QVERIFY2(result.errors.contains(holder), qPrintable(result.errors));
    QVERIFY2(result.errors.contains("nothing was changed"), qPrintable(result.errors));
    const auto after = snapshot(service.directory());
    QCOMPARE(after.keys(), before.keys());
    QVERIFY(stream.registerRadios(100, 10));
    QCOMPARE(service.terminate(), 0);
    QCOMPARE(storedEsns(service.databasePath()), stream.acknowledged);
}

// A copy with radios whose values the service cannot take: refused, naming them (above), or
// installed without them when told; the copy itself stays as it was.
void tst_Backup::restoreDropsBadRowsWhenTold()
{
    BackedUp fixture(100);
    QVERIFY(fixture.ready);
    auto &[service, stream, directory, copy, inCopy, ready] = fixture;
    QCOMPARE(service.terminate(), 0);
    const QString many = QString::fromLatin1(esnOf(5).toHex().toUpper());
    const QString late = QString::fromLatin1(esnOf(7).toHex().toUpper());
    QCOMPARE(sqliteTool(copy,
                 QString("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i "
                         "< 300) INSERT INTO supported_services SELECT id, 2 FROM subscribers, n "
                         "WHERE esn = x'%1'; UPDATE subscribers SET last_contact_time = "
                         "9223372036854775807 WHERE esn = x'%2'")
                     .arg(many, late)),
        QString());
    const auto copyBefore = snapshot(directory.path());
    const auto before = snapshot(service.directory());

    const CommandResult refused = service.command({ "--restore", copy });
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.errors.contains(
                 "Cannot load: radio " + many + ": supported_services holds 302 services for it"),
        qPrintable(refused.errors));
    QVERIFY2(refused.errors.contains(
                 "Cannot load: radio " + late + ": last_contact_time holds 9223372036854775807"),
        qPrintable(refused.errors));
    QVERIFY2(refused.errors.contains("holds radios that the service cannot load (2, each named "
                                     "above); --drop-bad-rows installs it without them; nothing "
                                     "was changed"),
        qPrintable(refused.errors));
    QCOMPARE(snapshot(service.directory()), before);

    const CommandResult dropped = service.command({ "--restore", copy, "--drop-bad-rows" });
    QCOMPARE(dropped.exitCode, 0);
    QVERIFY2(dropped.output.contains("Left out: radio " + many + ": "), qPrintable(dropped.output));
    QVERIFY2(dropped.output.contains("Left out: radio " + late + ": "), qPrintable(dropped.output));
    QCOMPARE(snapshot(directory.path()), copyBefore);
    QSet<QString> expected = inCopy;
    expected.remove(many);
    expected.remove(late);
    QCOMPARE(storedEsns(service.databasePath()), expected);
    QCOMPARE(sqliteTool(service.databasePath(),
                 "SELECT count(*) FROM supported_services WHERE subscriber_id NOT IN (SELECT id "
                 "FROM subscribers)"),
        QString("0"));
    QVERIFY(service.start());
    QVERIFY(!service.hasLogged("not loaded"));
    QCOMPARE(service.terminate(), 0);
}

// Bad rows found at the start: each is named and left in the file, the other radios load, and
// a registration of the radio stores it again.
void tst_Backup::badRowsAtStartAreKeptUntilTheRadioRegisters()
{
    ServiceProcess service;
    Stream stream(service.port);
    QVERIFY(startWithRadios(service, stream, 50));
    QCOMPARE(service.terminate(), 0);
    const QString bad = QString::fromLatin1(esnOf(9).toHex().toUpper());
    QCOMPARE(sqliteTool(service.databasePath(),
                 "UPDATE subscribers SET last_discovery_attempt = -9223372036854775808 WHERE "
                 "esn = x'"
                     + bad + "'"),
        QString());

    QVERIFY(service.start());
    QVERIFY2(service.hasLogged("Error: Stored radio " + bad
                 + " not loaded: last_discovery_attempt holds -9223372036854775808"),
        qPrintable(service.texts().join('\n')));
    QVERIFY(service.hasLogged("Loaded 49 radios"));
    QCOMPARE(sqliteTool(service.databasePath(),
                 "SELECT last_discovery_attempt FROM subscribers WHERE esn = x'" + bad + "'"),
        QString("-9223372036854775808"));

    stream.acknowledged.clear();
    QVERIFY(stream.registerRadios(9, 1));
    QCOMPARE(service.terminate(), 0);
    // The insert meets the row and falls back to rewriting it, once.
    QCOMPARE(service.countLogged("Database insert error (1)"), 1);
    QCOMPARE(sqliteTool(service.databasePath(),
                 "SELECT last_discovery_attempt, group_concat(service) FROM subscribers JOIN "
                 "supported_services ON subscriber_id = id WHERE esn = x'"
                     + bad + "'"),
        QString("0|1,3"));
    QVERIFY(service.start());
    QVERIFY(!service.hasLogged("not loaded"));
    QVERIFY(service.hasLogged("Loaded 50 radios"));
    QCOMPARE(service.terminate(), 0);
}

void tst_Backup::restore_data()
{
    QTest::addColumn<QByteArray>("current"); // what tvl.db is when the copy is restored

    // Killed with registrations after the copy committed only in tvl.db-wal.
    QTest::newRow("after a crash") << QByteArray("crashed");
    QTest::newRow("over a file that is no database") << QByteArray("garbage");
    QTest::newRow("without a current database") << QByteArray("none");
}

void tst_Backup::restore()
{
    QFETCH(QByteArray, current);

    BackedUp fixture(300);
    QVERIFY(fixture.ready);
    auto &[service, stream, directory, copy, inCopy, ready] = fixture;
    QVERIFY(stream.registerRadios(300, 200));
    service.process.kill();
    QVERIFY(service.process.waitForFinished(10000));
    QVERIFY(QFileInfo(service.databasePath() + "-wal").size() > 0);
    const QByteArray garbage(20000, '\x5A');
    if (current == "garbage" || current == "none") {
        for (const char *suffix : { "", "-wal", "-shm" })
            QFile::remove(service.databasePath() + suffix);
    }
    if (current == "garbage") {
        QFile file(service.databasePath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(garbage);
    }

    // As a restore killed while it copied leaves it.
    const QString stale = service.directory() + "/.tvl.db.tmp-Xy12Zw";
    QVERIFY(QFile::copy(copy, stale));
    QVERIFY(QFile::setPermissions(stale, QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    // The command resolves the relative name against its own working directory.
    const CommandResult result = service.command({ "--restore", "copy.db" }, directory.path());
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.output.contains("Restored " + copy), qPrintable(result.output));
    QVERIFY2(result.output.contains("Removed " + stale + ", left by a restore that did not finish"),
        qPrintable(result.output));
    QCOMPARE(QDir(service.directory()).entryList({ ".*.tmp*" }, QDir::Files | QDir::Hidden),
        QStringList());

    // The replaced file is kept: a database with what its log had committed, anything else
    // byte for byte.
    const QStringList kept = QDir(service.directory()).entryList({ "tvl.db.*.bak" }, QDir::Files);
    QCOMPARE(kept.size(), current == "none" ? 0 : 1);
    if (current == "crashed") {
        QVERIFY(
            QRegularExpression(R"(^tvl\.db\.\d{8}-\d{6}\.bak$)").match(kept.first()).hasMatch());
        const QString keptPath = service.directory() + '/' + kept.first();
        QVERIFY2(result.output.contains("kept as " + keptPath), qPrintable(result.output));
        QCOMPARE(sqliteTool(keptPath, "PRAGMA integrity_check"), QString("ok"));
        QCOMPARE(storedEsns(keptPath), stream.acknowledged);
    } else if (current == "garbage") {
        QFile keptFile(service.directory() + '/' + kept.first());
        QVERIFY(keptFile.open(QIODevice::ReadOnly));
        QCOMPARE(keptFile.readAll(), garbage);
    }
    QVERIFY(!QFile::exists(service.databasePath() + "-wal"));
    QVERIFY(!QFile::exists(service.databasePath() + "-shm"));
    QCOMPARE(storedEsns(service.databasePath()), inCopy);

    // The service starts on the copy's radios, and only those.
    QVERIFY(service.start());
    QVERIFY(!service.hasLogged("Unable to update database"));
    QCOMPARE(sqliteTool(service.databasePath(), "PRAGMA integrity_check"), QString("ok"));
    QCOMPARE(storedEsns(service.databasePath()), inCopy);
    QCOMPARE(service.terminate(), 0);
}

void tst_Backup::restoreRefused_data()
{
    QTest::addColumn<QByteArray>("make"); // how the candidate file is made
    QTest::addColumn<QString>("message");

    QTest::newRow("missing file") << QByteArray("missing") << "does not exist";
    QTest::newRow("directory") << QByteArray("directory") << "is not a regular file";
    QTest::newRow("garbage") << QByteArray("garbage") << "is not a usable database";
    QTest::newRow("empty file") << QByteArray("empty") << "is not a Tavelle database";
    QTest::newRow("damaged copy") << QByteArray("damaged") << "copy.db";
    QTest::newRow("version 4") << QByteArray("version 4") << "has database version 4";
    QTest::newRow("version 3 without its columns")
        << QByteArray("old columns")
        << "does not have the schema of database version 3 as the service makes it: it holds a "
           "table subscribers without the column protocol_version";
    QTest::newRow("no version") << QByteArray("no version") << "has no database version";
    // SQL of the file's own would run in the service: the file is refused, naming it.
    QTest::newRow("trigger") << QByteArray("trigger") << "it holds trigger wipe on subscribers";
    QTest::newRow("view in the place of a table")
        << QByteArray("view") << "it holds view supported_services";
    // Values that no record or RadioStatus can carry.
    QTest::newRow("302 services") << QByteArray("302 services")
                                  << "holds radios that the service cannot load (1, each named "
                                     "above); --drop-bad-rows installs it without them";
    QTest::newRow("contact time 2^63-1")
        << QByteArray("late contact") << "holds radios that the service cannot load (1, each";
}

void tst_Backup::restoreRefused()
{
    QFETCH(QByteArray, make);
    QFETCH(QString, message);

    BackedUp fixture(300);
    QVERIFY(fixture.ready);
    auto &[service, stream, directory, copy, inCopy, ready] = fixture;
    QVERIFY(stream.registerRadios(300, 50));
    service.process.kill();
    QVERIFY(service.process.waitForFinished(10000));

    if (make == "missing") {
        QVERIFY(QFile::remove(copy));
    } else if (make == "directory") {
        QVERIFY(QFile::remove(copy));
        QVERIFY(QDir().mkdir(copy));
    } else if (make == "garbage" || make == "empty") {
        QFile file(copy);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        if (make == "garbage")
            file.write(QByteArray(8192, '\x5A'));
    } else if (make == "damaged") {
        // Pages in the middle of the file overwritten, as a disk or a careless copy does.
        QFile file(copy);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.size() > 8 * 4096);
        QVERIFY(file.seek(file.size() / 2 / 4096 * 4096));
        file.write(QByteArray(2 * 4096, '\xA5'));
    } else if (make == "version 4") {
        QCOMPARE(sqliteTool(copy, "UPDATE config SET database_version = 4"), QString());
    } else if (make == "no version") {
        QCOMPARE(sqliteTool(copy, "DELETE FROM config"), QString());
    } else if (make == "trigger") {
        QCOMPARE(sqliteTool(copy,
                     "CREATE TRIGGER wipe AFTER UPDATE ON subscribers BEGIN DELETE FROM "
                     "subscribers; END"),
            QString());
    } else if (make == "view") {
        QCOMPARE(sqliteTool(copy,
                     "DROP TABLE supported_services; CREATE VIEW supported_services AS SELECT id "
                     "AS subscriber_id, 1 AS service FROM subscribers"),
            QString());
    } else if (make == "302 services") {
        QCOMPARE(sqliteTool(copy,
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                     "300) INSERT INTO supported_services SELECT 1, 2 FROM n"),
            QString());
    } else if (make == "late contact") {
        QCOMPARE(sqliteTool(copy,
                     "UPDATE subscribers SET last_contact_time = 9223372036854775807 WHERE id = 2"),
            QString());
    } else if (make == "old columns") {
        QCOMPARE(
            sqliteTool(copy, "ALTER TABLE subscribers DROP COLUMN protocol_version"), QString());
    }
    const auto before = snapshot(service.directory());
    const auto copiesBefore = snapshot(directory.path());

    const CommandResult result = service.command({ "--restore", copy });
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.errors.contains(message), qPrintable(result.errors));
    // After the radios it cannot load, if any, one line each.
    QVERIFY2(result.errors.trimmed().section('\n', -1).startsWith("Cannot restore " + copy + ": "),
        qPrintable(result.errors));
    QVERIFY2(result.errors.contains("nothing was changed"), qPrintable(result.errors));
    QCOMPARE(snapshot(service.directory()), before);
    QCOMPARE(snapshot(directory.path()).keys(), copiesBefore.keys());

    // The service starts on its own database with every acknowledged radio.
    QVERIFY(service.start());
    QCOMPARE(storedEsns(service.databasePath()), stream.acknowledged);
    QCOMPARE(service.terminate(), 0);
}

// A store the service does not keep in a file is backed up with that server's tools: the
// command says so before it looks for the service at all.
void tst_Backup::backupRefusedForPostgresql()
{
    ServiceProcess service;
    service.configure("database=postgresql://tavelle@127.0.0.1:1/tavelle\n");
    QTemporaryDir directory;
    const CommandResult result = service.command({ "--backup", directory.filePath("copy.db") });
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.errors.contains("tvl.cfg keeps the radios in PostgreSQL "
                                    "(database=postgresql://tavelle@127.0.0.1:1/tavelle), which is "
                                    "backed up with PostgreSQL's own tools (pg_dump, "
                                    "pg_basebackup)"),
        qPrintable(result.errors));
    QCOMPARE(QDir(directory.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

// From a running service's file while registrations go on: the copy holds at least every
// radio acknowledged before it, row for row as the file held them; once the service has
// stopped, --replace brings in what came after, and a further run changes nothing.
void tst_Backup::copyDatabase()
{
    ServiceProcess service;
    Stream stream(service.port);
    QVERIFY(startWithRadios(service, stream, 300));
    QTemporaryDir target;
    const QString copy = target.filePath("copy.db");
    const QSet<QString> before = stream.acknowledged;
    QProcess *copying = commandProcess(
        service, { "--copy-database", service.databasePath(), copy }, QDir::tempPath());
    QVERIFY(stream.registerRadios(300, 500));
    const CommandResult first = finish(copying);
    QCOMPARE(first.exitCode, 0);
    const QRegularExpression counts("(\\d+) copied, (\\d+) unchanged, (\\d+) replaced, (\\d+) "
                                    "removed\n$");
    QRegularExpressionMatch match = counts.match(first.output);
    QVERIFY2(match.hasMatch(), qPrintable(first.output));
    const int copied = match.captured(1).toInt();
    QVERIFY(copied >= 300);
    QCOMPARE(match.captured(2) + match.captured(3) + match.captured(4), QString("000"));
    const QSet<QString> stored = storedEsns(copy);
    QVERIFY(stored.contains(before));
    QCOMPARE(stored.size(), copied);
    QCOMPARE(sqliteTool(copy, "PRAGMA integrity_check"), QString("ok"));
    QCOMPARE(sqliteTool(copy, "SELECT database_version FROM config"), QString("3"));
    QCOMPARE(service.terminate(), 0);

    // The target holds radios now: without --replace it is left alone.
    const QString rows = storedRows(copy);
    const CommandResult refused
        = service.command({ "--copy-database", service.databasePath(), copy });
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.errors.contains(QString("the target holds %1 radios already; --replace "
                                             "makes it hold the source's instead; nothing was "
                                             "changed")
                                         .arg(copied)),
        qPrintable(refused.errors));
    QCOMPARE(storedRows(copy), rows);

    const CommandResult second
        = service.command({ "--copy-database", service.databasePath(), copy, "--replace" });
    QCOMPARE(second.exitCode, 0);
    QVERIFY2(second.output.endsWith(QString("%1 copied, %2 unchanged, 0 replaced, 0 removed\n")
                                        .arg(800 - copied)
                                        .arg(copied)),
        qPrintable(second.output));
    QCOMPARE(storedRows(copy), storedRows(service.databasePath()));
    QCOMPARE(storedEsns(copy).size(), 800);

    // Nothing to change is nothing written: the file is byte for byte as it was (beside it, the
    // record of the file's identity is the opening's, as at every start).
    const QByteArray written = snapshot(target.path()).value("copy.db");
    const CommandResult third
        = service.command({ "--copy-database", service.databasePath(), copy, "--replace" });
    QCOMPARE(third.exitCode, 0);
    QVERIFY2(third.output.endsWith("0 copied, 800 unchanged, 0 replaced, 0 removed\n"),
        qPrintable(third.output));
    QCOMPARE(snapshot(target.path()).value("copy.db"), written);
}

// A target that holds radios of its own and other values of the source's: with --replace it
// ends holding exactly the source's rows, and the counts say which were rewritten and removed.
void tst_Backup::copyDatabaseReplaces()
{
    ServiceProcess service;
    Stream stream(service.port);
    QVERIFY(startWithRadios(service, stream, 20));
    QCOMPARE(service.terminate(), 0);
    QTemporaryDir target;
    const QString copy = target.filePath("copy.db");
    QCOMPARE(service.command({ "--copy-database", service.databasePath(), copy }).exitCode, 0);
    const QString changed = QString::fromLatin1(esnOf(3).toHex());
    QCOMPARE(sqliteTool(copy,
                 "UPDATE subscribers SET availability = 1, ip_address = 7 WHERE esn = x'" + changed
                     + "'; DELETE FROM supported_services WHERE subscriber_id = (SELECT id FROM "
                       "subscribers WHERE esn = x'"
                     + QString::fromLatin1(esnOf(4).toHex())
                     + "'); INSERT INTO subscribers (esn, suid, ip_address, availability, "
                       "last_contact_time) VALUES (x'0102030405060708', x'01020304050607', 9, 1, "
                       "1700000000)"),
        QString());

    const CommandResult result
        = service.command({ "--copy-database", service.databasePath(), copy, "--replace" });
    QVERIFY2(result.exitCode == 0, qPrintable(result.errors));
    QVERIFY2(result.output.endsWith("0 copied, 18 unchanged, 2 replaced, 1 removed\n"),
        qPrintable(result.output));
    QCOMPARE(storedRows(copy), storedRows(service.databasePath()));
}

void tst_Backup::copyDatabaseRefused_data()
{
    QTest::addColumn<QStringList>("arguments"); // "<db>" the service's file, "<dir>" a directory
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("missing source") << QStringList { "<dir>/none.db", "<dir>/copy.db" } << 1
                                    << "<dir>/none.db is not a file; nothing was changed";
    QTest::newRow("missing target directory")
        << QStringList { "<db>", "<dir>/missing/copy.db" } << 1
        << "the directory <dir>/missing does not exist; nothing was changed";
    QTest::newRow("target is a directory")
        << QStringList { "<db>", "<dir>" } << 1 << "<dir> is not a file; nothing was changed";
    QTest::newRow("same file") << QStringList { "<db>", "<db>" } << 1
                               << "the two are the same file; nothing was changed";
    QTest::newRow("source not a database") << QStringList { "<dir>/text.db", "<dir>/copy.db" } << 1
                                           << "<dir>/text.db cannot be read: ";
    QTest::newRow("running service's file")
        << QStringList { "<dir>/other.db", "<db>" } << 1
        << "<db> is the database of the service, which is running (or its lock cannot be taken): "
           "stop it first; nothing was changed";
    // The password is never repeated, not even in the refusal.
    QTest::newRow("connection text")
        << QStringList { "<db>", "postgresql://a:secret@127.0.0.1/t" } << 1
        << "the connection text postgresql://a:********@127.0.0.1/t holds a password, which "
           "whoever reads tvl.cfg or the process list would read too: give it in a passfile "
           "(~/.pgpass of the service's account, mode 0600) or use a client certificate; "
           "nothing was changed";
    QTest::newRow("one store") << QStringList { "<db>" } << 2
                               << "--copy-database takes two stores, FROM and TO, and at most "
                                  "--replace";
    QTest::newRow("three stores") << QStringList { "<db>", "<dir>/a.db", "<dir>/b.db" } << 2
                                  << "--copy-database takes two stores";
}

void tst_Backup::copyDatabaseRefused()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    ServiceProcess service;
    Stream stream(service.port);
    QVERIFY(startWithRadios(service, stream, 10));
    QTemporaryDir directory;
    QFile text(directory.filePath("text.db"));
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write(QByteArray(8192, 'x'));
    text.close();
    // A sound database of radios, to be refused as a target only because the service runs on it.
    QCOMPARE(
        service
            .command({ "--copy-database", service.databasePath(), directory.filePath("other.db") })
            .exitCode,
        0);
    const QString dir = QFileInfo(directory.path()).canonicalFilePath();
    const QString db = QFileInfo(service.databasePath()).canonicalFilePath();
    for (QString &argument : arguments)
        argument.replace("<dir>", dir).replace("<db>", db);
    message.replace("<dir>", dir).replace("<db>", db);
    const auto before = snapshot(directory.path());
    const QString rowsBefore = storedRows(service.databasePath());

    const CommandResult result = service.command(QStringList { "--copy-database" } + arguments);
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.errors.contains(message), qPrintable(result.errors));
    QVERIFY(!result.errors.contains("secret"));
    QCOMPARE(snapshot(directory.path()), before);
    // The service is unharmed and goes on acknowledging, with its rows as they were.
    QCOMPARE(storedRows(service.databasePath()), rowsBefore);
    QVERIFY(stream.registerRadios(10, 10));
    QCOMPARE(service.terminate(), 0);
}

QTEST_GUILESS_MAIN(tst_Backup)
#include "tst_backup.moc"
