// What a packaged site runs with, through the real binary: the configuration file named by
// --config (and the package's copy of it, every key at its default), which registration
// records reach the log and how the rest are counted, the bound on the copies of replaced
// databases, the daily copy's rotation against a running service's backups, and the service
// under an unprivileged account in the layout systemd's StateDirectory= makes.

#include "DatabaseFile.h"
#include "ServiceProcess.h"
#include "TavelleProcess.h"
#include "TestRadio.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace {

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(content) == content.size();
}

// The value of one metric line ("name{labels} value") of the running service, or -1.
double metric(const ServiceProcess &service, const QString &series)
{
    const CommandResult result = service.command({ "--metrics" });
    for (const QString &line : result.output.split(u'\n')) {
        if (line.startsWith(series + u' '))
            return line.mid(series.size() + 1).toDouble();
    }
    return -1;
}

// The "key=value" lines --check-config prints, without their units.
QMap<QString, QString> effectiveValues(const QString &output)
{
    QMap<QString, QString> values;
    static const QRegularExpression line(
        QStringLiteral("^(\\w+)=(.*)$"), QRegularExpression::MultilineOption);
    for (auto it = line.globalMatch(output); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        values.insert(match.captured(1), match.captured(2));
    }
    return values;
}

// A tvl.db of an unknown layout that holds a radio: the start copies it aside and rebuilds it.
bool makeFileToRebuild(ServiceProcess &service)
{
    if (!service.start() || service.terminate() != 0)
        return false;
    DatabaseFile db(service.databasePath(), DatabaseFile::ReadWrite, "fixture");
    return db.exec("INSERT INTO subscribers (esn, suid, ip_address, availability, "
                   "last_contact_time) VALUES (x'C100000000000001', x'00000000000000', "
                   "2130706434, 3, 1)")
        && db.exec("UPDATE config SET database_version = 7");
}

} // namespace

class tst_SiteSettings : public QObject
{
    Q_OBJECT

private slots:
    void configOption_data();
    void configOption();
    void packagedFileHoldsEveryDefault();
    void registrationRecords_data();
    void registrationRecords();
    void databaseCopiesAreBounded();
    void dailyCopyRotation();
    void dailyCopyRefusals_data();
    void dailyCopyRefusals();
    void runsUnderAnUnprivilegedAccount();
};

void tst_SiteSettings::configOption_data()
{
    QTest::addColumn<bool>("foreground");
    QTest::addColumn<bool>("fileThere");
    QTest::newRow("foreground, file there") << true << true;
    QTest::newRow("service manager, file there") << false << true;
    QTest::newRow("foreground, file missing") << true << false;
    QTest::newRow("service manager, file missing") << false << false;
}

// The file --config names is read instead of the data directory's; a named file that is not
// there fails a start under the service manager and is said so in the foreground.
void tst_SiteSettings::configOption()
{
    QFETCH(bool, foreground);
    QFETCH(bool, fileThere);
    TavelleProcess service;
    // The data directory's own file gives the period 11; the named one gives 17.
    QVERIFY(writeFile(service.dataDirectory() + "/tvl.cfg",
        "radioRegistrationPort=0\napplicationPort=0\nminimumDiscoveryPeriod=11\n"));
    QTemporaryDir etc;
    const QString named = etc.path() + "/site.cfg";
    if (fileThere)
        QVERIFY(writeFile(
            named, "radioRegistrationPort=0\napplicationPort=0\nminimumDiscoveryPeriod=17\n"));
    QProcessEnvironment environment = service.environment();
    // Under the service manager the records go to the journal's stream: here, the file.
    if (!foreground)
        environment.insert("JOURNAL_STREAM", service.errorStream());
    QStringList arguments = { "--config", named };
    if (foreground)
        arguments.prepend("-e");
    QVERIFY(service.start(arguments, environment));

    const QString refusal = "Configuration file " + named + ", named by --config, does not exist";
    if (fileThere) {
        QTRY_VERIFY_WITH_TIMEOUT(service.log().contains("Configuration read from " + named), 30000);
        // --check-config without a file of its own checks what --config names.
        const TavelleProcess::Result checked
            = service.command({ "--check-config", "--config", named });
        QCOMPARE(checked.exitCode, 0);
        QVERIFY2(checked.output.contains("minimumDiscoveryPeriod=17 (seconds)"),
            qPrintable(checked.output));
        const TavelleProcess::Result status = service.command({ "--status", "--json" });
        // The running service took the named file's period.
        QVERIFY2(QRegularExpression("\"minimumDiscoveryPeriodSeconds\":\\s*17\\b")
                     .match(status.output)
                     .hasMatch(),
            qPrintable(status.output));
        service.signal(SIGTERM);
        QVERIFY(service.finishedCleanly());
        return;
    }
    if (foreground) {
        QTRY_VERIFY_WITH_TIMEOUT(service.log().contains("Service started"), 30000);
        QVERIFY2(service.log().contains("Warning: " + refusal + ": the defaults apply"),
            qPrintable(service.log()));
        service.signal(SIGTERM);
        QVERIFY(service.finishedCleanly());
    } else {
        QVERIFY(service.process.waitForFinished(30000));
        QCOMPARE(service.process.exitCode(), 1);
        QVERIFY2(service.log().contains("Start failed, the process ends: " + refusal),
            qPrintable(service.log()));
        QVERIFY(!QFile::exists(service.controlPath()));
    }
    const TavelleProcess::Result checked = service.command({ "--config", named, "--check-config" });
    QCOMPARE(checked.exitCode, 1);
    QVERIFY2(checked.output.contains("Error: The file " + named + " does not exist"),
        qPrintable(checked.output));
}

// The package's /etc/tavelle/tvl.cfg sets every key the service knows to its default, with a
// comment over each: read, it gives what no file at all gives, and nothing is wrong with it.
void tst_SiteSettings::packagedFileHoldsEveryDefault()
{
    const QString packaged = QStringLiteral(TAVELLE_SOURCE_DIR "/packaging/tvl.cfg");
    ServiceProcess service;
    QVERIFY(QDir().mkpath(service.directory()));
    QTemporaryDir empty;
    const CommandResult defaults
        = service.command({ "--check-config", empty.path() + "/none.cfg" });
    const CommandResult read = service.command({ "--check-config", packaged });
    QCOMPARE(read.exitCode, 0);
    QVERIFY2(read.output.contains("No problems found"), qPrintable(read.output));
    const QMap<QString, QString> expected = effectiveValues(defaults.output);
    QVERIFY(expected.size() >= 15);
    QCOMPARE(effectiveValues(read.output), expected);

    QFile file(packaged);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    for (const QString &key : expected.keys()) {
        // Set, or shown commented out where the default is to have none.
        qsizetype at = lines.indexOf(QRegularExpression("^;?" + key + "=.*$"));
        QVERIFY2(at > 0, qPrintable(key + " is missing from " + packaged));
        QVERIFY2(lines.at(at - 1).startsWith(u';') && lines.at(at - 1).size() > 2,
            qPrintable(key + " has no comment"));
    }
}

void tst_SiteSettings::registrationRecords_data()
{
    QTest::addColumn<QByteArray>("setting");
    QTest::addColumn<int>("registeredRecords");
    QTest::addColumn<int>("deregisteredRecords");
    // Four records in all: a registration, its renewal as it was, one with other services, and
    // the deregistration.
    QTest::newRow("default") << QByteArray() << 3 << 1;
    QTest::newRow("all") << QByteArray("all") << 3 << 1;
    QTest::newRow("changes") << QByteArray("changes") << 2 << 1;
    QTest::newRow("none") << QByteArray("none") << 0 << 0;
}

void tst_SiteSettings::registrationRecords()
{
    QFETCH(QByteArray, setting);
    QFETCH(int, registeredRecords);
    QFETCH(int, deregisteredRecords);
    ServiceProcess service;
    service.configure("metricsPort=0\n"
        + (setting.isEmpty() ? QByteArray() : "logRegistrations=" + setting + "\n"));
    QVERIFY(service.start());
    TestRadio radio("127.0.0.7", service.port);
    const QByteArray esn("\xC7\x00\x00\x00\x00\x00\x00\x31", 8);
    for (const std::vector<quint8> &services :
        { std::vector<quint8> { 1 }, std::vector<quint8> { 1 }, std::vector<quint8> { 1, 2 } }) {
        radio.send(TestRadio::registration(esn, services));
        QVERIFY(!radio.receive().data().isEmpty());
    }
    radio.send(TestRadio::deregistration(esn));
    QTRY_COMPARE_WITH_TIMEOUT(metric(service, "tavelle_deregistrations_total"), 1.0, 20000);

    // Every registration is handled and counted whatever is logged of it.
    QCOMPARE(metric(service, "tavelle_registrations_total{registration=\"primary\"}"), 3.0);
    QCOMPARE(metric(service, "tavelle_log_records_skipped_total"),
        double(4 - registeredRecords - deregisteredRecords));
    QCOMPARE(service.terminate(), 0);
    QCOMPARE(service.texts()
                 .filter(QRegularExpression("^Information: Radio \\S+ with SUID .* "
                                            "registered with address 127\\.0\\.0\\.7$"))
                 .size(),
        registeredRecords);
    QCOMPARE(service.texts()
                 .filter(QRegularExpression("^Information: Radio \\S+ with SUID .* "
                                            "deregistered from address 127\\.0\\.0\\.7$"))
                 .size(),
        deregisteredRecords);
}

// A start keeps the newest maximumDatabaseCopies copies of replaced files, the one its own
// rebuild made among them, and says which it removed; other files are left alone.
void tst_SiteSettings::databaseCopiesAreBounded()
{
    ServiceProcess service;
    QVERIFY(makeFileToRebuild(service));
    service.configure("maximumDatabaseCopies=3\n");
    const QString directory = service.directory();
    const QStringList old = { "tvl.db.20200101-000000.bak", "tvl.db.20210101-000000.bak",
        "tvl.db.20220101-000000.bak", "tvl.db.20230101-000000.bak" };
    for (const QString &name : old)
        QVERIFY(writeFile(directory + '/' + name, "old copy"));
    QVERIFY(writeFile(directory + "/tvl.db.operator.bak", "someone's own"));
    QTemporaryDir elsewhere;
    QVERIFY(writeFile(elsewhere.path() + "/target", "not the service's"));
    QVERIFY(QFile::link(elsewhere.path() + "/target", directory + "/tvl.db.20190101-000000.bak"));

    QVERIFY(service.start());
    QCOMPARE(service.terminate(), 0);
    QStringList copies = QDir(directory).entryList({ "tvl.db.*.bak" }, QDir::Files | QDir::System);
    copies.removeAll("tvl.db.operator.bak");
    copies.removeAll("tvl.db.20190101-000000.bak");
    QCOMPARE(copies.size(), 3);
    QCOMPARE(copies.mid(0, 2), old.mid(2));
    // The rebuild's copy, of this start, holds the radio the rebuild dropped.
    DatabaseFile rebuilt(directory + '/' + copies.last(), DatabaseFile::ReadOnly, "copy");
    QCOMPARE(rebuilt.scalar("SELECT COUNT(*) FROM subscribers").toInt(), 1);
    for (const QString &name : old.mid(0, 2))
        QVERIFY2(service.hasLogged("Information: Old database copy " + directory + '/' + name
                     + " removed: the newest 3 are kept"),
            qPrintable(service.texts().join('\n')));
    QVERIFY(QFile::exists(directory + "/tvl.db.operator.bak"));
    QVERIFY(QFileInfo(directory + "/tvl.db.20190101-000000.bak").isSymLink());
    QVERIFY(QFile::exists(elsewhere.path() + "/target"));
}

// The timer's job writes a dated copy with --backup and keeps the newest TAVELLE_BACKUP_KEEP.
void tst_SiteSettings::dailyCopyRotation()
{
    ServiceProcess service;
    QVERIFY(service.start());
    TestRadio radio("127.0.0.8", service.port);
    radio.send(TestRadio::registration(QByteArray("\xC8\x00\x00\x00\x00\x00\x00\x01", 8), { 1 }));
    QVERIFY(!radio.receive().data().isEmpty());

    QTemporaryDir backups;
    const QStringList old
        = { "tvl-20240101T010101Z.db", "tvl-20240102T010101Z.db", "tvl-20240103T010101Z.db" };
    for (const QString &name : old)
        QVERIFY(writeFile(backups.path() + '/' + name, "old"));
    QVERIFY(writeFile(backups.path() + "/notes.txt", "kept"));

    // The script finds the program on the PATH, as the unit's job does.
    QTemporaryDir bin;
    QVERIFY(QFile::link(QStringLiteral(TAVELLE_BINARY), bin.path() + "/tavelle"));
    QProcessEnvironment environment = service.process.processEnvironment();
    environment.insert("PATH", bin.path() + ':' + environment.value("PATH"));
    environment.insert("TAVELLE_BACKUP_KEEP", "2");
    const CommandResult result
        = runCommand(QStringLiteral(TAVELLE_SOURCE_DIR "/packaging/tavelle-backup"),
            { backups.path() }, environment);
    QVERIFY2(result.exitCode == 0, qPrintable(result.output + result.errors));

    QStringList kept = QDir(backups.path()).entryList(QDir::Files, QDir::Name);
    QVERIFY(kept.removeOne("notes.txt"));
    QCOMPARE(kept.size(), 2);
    QCOMPARE(kept.first(), old.last());
    QVERIFY2(QRegularExpression("^tvl-\\d{8}T\\d{6}Z\\.db$").match(kept.last()).hasMatch(),
        qPrintable(kept.last()));
    DatabaseFile copy(backups.path() + '/' + kept.last(), DatabaseFile::ReadOnly, "copy");
    QCOMPARE(copy.scalar("SELECT COUNT(*) FROM subscribers").toInt(), 1);
    for (const QString &name : old.mid(0, 2))
        QVERIFY2(result.output.contains("Removed the old copy " + backups.path() + '/' + name),
            qPrintable(result.output));
    QCOMPARE(service.terminate(), 0);
}

void tst_SiteSettings::dailyCopyRefusals_data()
{
    QTest::addColumn<QString>("keep");
    QTest::addColumn<bool>("serviceRuns");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expected");
    QTest::newRow("service stopped") << "1" << false << 1 << QString();
    QTest::newRow("keep 0") << "0" << true << 2 << "not a positive number";
    QTest::newRow("keep a word") << "all" << true << 2 << "not a positive number";
}

// A job that cannot copy, or is told to keep nothing, removes nothing.
void tst_SiteSettings::dailyCopyRefusals()
{
    QFETCH(QString, keep);
    QFETCH(bool, serviceRuns);
    QFETCH(int, exitCode);
    QFETCH(QString, expected);
    ServiceProcess service;
    service.configure();
    if (serviceRuns)
        QVERIFY(service.start());
    QTemporaryDir backups;
    QVERIFY(writeFile(backups.path() + "/tvl-20240101T010101Z.db", "old"));
    QTemporaryDir bin;
    QVERIFY(QFile::link(QStringLiteral(TAVELLE_BINARY), bin.path() + "/tavelle"));
    QProcessEnvironment environment = service.process.processEnvironment();
    environment.insert("PATH", bin.path() + ':' + environment.value("PATH"));
    environment.insert("TAVELLE_BACKUP_KEEP", keep);
    const CommandResult result
        = runCommand(QStringLiteral(TAVELLE_SOURCE_DIR "/packaging/tavelle-backup"),
            { backups.path() }, environment);
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.errors.contains(expected), qPrintable(result.errors));
    QCOMPARE(
        QDir(backups.path()).entryList(QDir::Files), QStringList { "tvl-20240101T010101Z.db" });
    if (serviceRuns)
        QCOMPARE(service.terminate(), 0);
}

// As the package runs it: an account of its own, the data root and the folder above the data
// directory root's, the data directory the account's (mode 0700, as StateDirectory= makes it)
// and the configuration a file of root's elsewhere. The checks of the data directory pass, and
// the control socket, the lock and a backup work for that account.
void tst_SiteSettings::runsUnderAnUnprivilegedAccount()
{
    if (::geteuid() != 0)
        QSKIP("only root can run the service as another account");
    const passwd *nobody = ::getpwnam("nobody");
    if (!nobody)
        QSKIP("this system has no account 'nobody'");
    const QString setpriv = QStandardPaths::findExecutable("setpriv");
    if (setpriv.isEmpty())
        QSKIP("setpriv is not installed here");
    // The binary must be reachable by the account: a build below a private folder is not.
    if (::access(TAVELLE_BINARY, X_OK) != 0)
        QSKIP("the binary cannot be run");

    ServiceProcess service;
    const QString root = service.root.path();
    const QString organisation = root + "/Kestrane";
    QVERIFY(QDir().mkpath(service.directory()));
    for (const QString &folder : { root, organisation })
        QVERIFY(QFile::setPermissions(folder,
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                | QFileDevice::ExeOther));
    QVERIFY(
        ::chown(QFile::encodeName(service.directory()).constData(), nobody->pw_uid, nobody->pw_gid)
        == 0);
    QVERIFY(QFile::setPermissions(service.directory(),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QString config = root + "/tvl.cfg";
    QVERIFY(writeFile(config,
        QStringLiteral("radioRegistrationPort=%1\napplicationPort=%1\n")
            .arg(service.port)
            .toUtf8()));
    QVERIFY(QFile::setPermissions(config,
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
            | QFileDevice::ReadOther));
    const QString backups = root + "/backups";
    QVERIFY(QDir().mkpath(backups));
    QVERIFY(::chown(QFile::encodeName(backups).constData(), nobody->pw_uid, nobody->pw_gid) == 0);

    const QStringList asAccount = { "--reuid", QString::number(nobody->pw_uid), "--regid",
        QString::number(nobody->pw_gid), "--clear-groups", TAVELLE_BINARY };
    service.process.start(setpriv, asAccount + QStringList { "-e", "--config", config });
    QVERIFY(service.process.waitForStarted(10000));
    QVERIFY2(service.waitForLog("Service started with the following configuration"),
        qPrintable(service.texts().join('\n')));
    QVERIFY(service.hasLogged("Configuration read from " + config));
    TestRadio radio("127.0.0.9", service.port);
    radio.send(TestRadio::registration(QByteArray("\xC9\x00\x00\x00\x00\x00\x00\x01", 8), { 1 }));
    QVERIFY(!radio.receive().data().isEmpty());

    const QProcessEnvironment environment = service.process.processEnvironment();
    const CommandResult status
        = runCommand(setpriv, asAccount + QStringList { "--status" }, environment);
    QCOMPARE(status.exitCode, 0);
    const CommandResult copied = runCommand(
        setpriv, asAccount + QStringList { "--backup", backups + "/copy.db" }, environment);
    QVERIFY2(copied.exitCode == 0, qPrintable(copied.output + copied.errors));
    DatabaseFile copy(backups + "/copy.db", DatabaseFile::ReadOnly, "copy");
    QCOMPARE(copy.scalar("SELECT COUNT(*) FROM subscribers").toInt(), 1);
    // A second service on the directory is refused by the lock.
    const CommandResult second
        = runCommand(setpriv, asAccount + QStringList { "-e", "--config", config }, environment);
    QCOMPARE(second.exitCode, 1);
    QVERIFY2(second.errors.contains("holds the data directory " + service.directory()),
        qPrintable(second.errors));

    QCOMPARE(service.terminate(), 0);
    QVERIFY(!service.hasLogged("Error: "));
    // What the service made is the account's.
    for (const char *name : { "tvl.db", "tvl.lock" }) {
        const QFileInfo made(service.directory() + '/' + name);
        QVERIFY2(made.exists(), qPrintable(name));
        QCOMPARE(made.ownerId(), nobody->pw_uid);
    }
}

QTEST_GUILESS_MAIN(tst_SiteSettings)
#include "tst_sitesettings.moc"
