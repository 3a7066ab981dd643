// The real binary as systemd meets it: the notify protocol with this test as the service
// manager, the journal's stream and the foreground records, the unit that -install writes and
// -uninstall removes, and the Debian package.

#include "NotifySocket.h"
#include "TavelleProcess.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <csignal>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString StartHeading = QStringLiteral("Tavelle 1.38.3.27\n Service started with the "
                                            "following configuration:\n");
// The service's description runs its version line into its text; the unit reads as a sentence.
const QString Description = QStringLiteral(
    "Tavelle 1.38.3 Build 27 maintains a list of radios on the P25 system and their IP "
    "addresses");

// Runs a tool to its end; the exit code, or -1 when it did not run or end in time.
int runTool(const QString &program, const QStringList &arguments, QByteArray *output = nullptr,
    const QString &workingDirectory = QString())
{
    QProcess tool;
    // With both channels merged, a caller that prints the output shows the tool's complaints too,
    // and a caller that wants it empty also catches what went to standard error.
    tool.setProcessChannelMode(QProcess::MergedChannels);
    if (!workingDirectory.isEmpty())
        tool.setWorkingDirectory(workingDirectory);
    tool.start(program, arguments);
    // False both for a tool that could not start and for one still running after two minutes;
    // neither fills the caller's output.
    if (!tool.waitForFinished(120000)) {
        tool.kill();
        // Collects the killed child, so that the QProcess is not destroyed with its process still
        // running.
        tool.waitForFinished();
        return -1;
    }
    if (output)
        *output = tool.readAll();
    // A tool ended by a signal counts as -1, whatever its code, so a crash cannot pass for
    // success.
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

// A file that cannot be opened gives an empty list, so the failure shows up in the caller's first
// check for a line. Line feeds only separate: "A\nB\n" becomes "A", "B" and an empty last element,
// and blank lines stay, which matters where two units are compared whole.
QStringList unitLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringList();
    return QString::fromUtf8(file.readAll()).split(u'\n');
}

// The lines of a unit but those that name places, which differ by where it was made.
QStringList confinement(QStringList lines)
{
    // The list was passed by value, so the caller keeps its full copy. What remains keeps its
    // order, which makes a comparison of two results sensitive to order as well as content.
    lines.removeIf([](const QString &line) {
        // The equals sign is part of each key, so "StateDirectory=" does not cover
        // "StateDirectoryMode=0700" and the second needs its own entry.
        for (const char *key : { "ExecStart=", "Environment=", "StateDirectory=",
                 "StateDirectoryMode=", "ReadWritePaths=", "User=" }) {
            if (line.startsWith(QLatin1StringView(key)))
                return true;
        }
        return false;
    });
    return lines;
}

// The account this test runs as, which -install accepts and can hand the data directory to.
QString ownAccount()
{
    // The entry lies in storage that the C library reuses, so the name is copied out at once. An
    // account without an entry gives an empty string.
    const passwd *entry = ::getpwuid(::getuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

// Uses lstat, so a symbolic link reports its own owner and not that of the file it points to;
// installHandsTheDataDirectoryToTheAccount relies on that to tell the two apart. A path that
// cannot be read gives uid_t(-1).
uid_t ownerOf(const QString &path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_uid : uid_t(-1);
}

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data fills a
// table first, and its namesake then runs once for each row. The class has no fields: a test makes
// the temporary directories, sockets and processes it needs, so it can be run alone.
class tst_Systemd : public QObject
{
    Q_OBJECT

private slots:
    void notifyProtocol();
    void journalRecords_data();
    void journalRecords();
    void foregroundRecords();
    void installAndUninstall();
    void commandLineOutcomes_data();
    void commandLineOutcomes();
    void installHandsTheDataDirectoryToTheAccount();
    void uninstallDisablesTheUnit();
    void packageUnitIsSeenAndLeftAlone();
    void unitPassesSystemdVerify();
    void debianPackage();
    void upgradeKeepsTheSitesConfiguration_data();
    void upgradeKeepsTheSitesConfiguration();
};

// Walks one process through its whole life by signals and reads each step from the messages it
// sends: ready, watchdog, reloading, ready again, stopping. The order of the steps matters, since
// later checks search only behind the messages of earlier ones.
void tst_Systemd::notifyProtocol()
{
    TavelleProcess service;
    // The socket has to exist before the service starts, because its path is handed over in the
    // environment.
    NotifySocket notify(service.root() + "/notify");
    QVERIFY(notify.isValid());
    QProcessEnvironment environment = service.environment();
    environment.insert("NOTIFY_SOCKET", notify.path());
    // In microseconds, so 0.4 seconds: short enough that a keep-alive is due many times within the
    // 30 seconds allowed for it below.
    environment.insert("WATCHDOG_USEC", "400000");
    QVERIFY(service.start({}, environment));

    QTRY_VERIFY_WITH_TIMEOUT(notify.hasLine("READY=1"), 30000);
    QVERIFY2(!notify.value("STATUS").isEmpty(), notify.messages().join(" | "));
    QTRY_VERIFY_WITH_TIMEOUT(notify.hasLine("WATCHDOG=1"), 30000);

    // A reload keeps the process and reports it is ready again.
    const qsizetype before = notify.messages().size();
    // The message count was taken ahead of the signal, so the searches below skip what the start
    // sent. With 3 messages received by then, they begin at index 3.
    service.signal(SIGHUP);
    QTRY_VERIFY_WITH_TIMEOUT(notify.indexOf("RELOADING=1", before) >= 0, 30000);
    const qsizetype reloading = notify.indexOf("RELOADING=1", before);
    // The notify protocol has the time of the reload travel in the same message as RELOADING=1.
    // The leading line feed makes sure it is a field of its own there and not the tail of another.
    QVERIFY(notify.messages().at(reloading).contains("\nMONOTONIC_USEC="));
    // Starting one past the reload message rules out the READY=1 of the start, which would satisfy
    // hasLine at once.
    QTRY_VERIFY_WITH_TIMEOUT(notify.indexOf("READY=1", reloading + 1) >= 0, 30000);
    QVERIFY(service.isRunning());
    // A reload must not pass through a shutdown; checked before SIGTERM, after which the message
    // is expected.
    QVERIFY(!notify.hasLine("STOPPING=1"));

    // The signal systemd itself sends by default to stop a unit.
    service.signal(SIGTERM);
    QTRY_VERIFY_WITH_TIMEOUT(notify.hasLine("STOPPING=1"), 30000);
    QVERIFY(service.finishedCleanly());
}

void tst_Systemd::journalRecords_data()
{
    QTest::addColumn<bool>("streamMatches");
    QTest::newRow("standard error is the journal") << true;
    QTest::newRow("standard error is something else") << false;
}

// JOURNAL_STREAM carries the device and inode of the stream that systemd connected, and a program
// compares them with its own standard error to learn whether it writes to the journal. One row
// passes the true pair; the other appends a digit, so that 8:1234 would become 8:12341 and match
// nothing.
void tst_Systemd::journalRecords()
{
    QFETCH(bool, streamMatches);
    TavelleProcess service;
    NotifySocket notify(service.root() + "/notify");
    QVERIFY(notify.isValid());
    // The journal's native socket, played by this test.
    NotifySocket journal(service.root() + "/journal");
    QVERIFY(journal.isValid());
    QProcessEnvironment environment = service.environment();
    environment.insert("NOTIFY_SOCKET", notify.path());
    environment.insert("TAVELLE_JOURNAL_SOCKET", journal.path());
    // A stream of another inode: the events go to syslog instead.
    environment.insert(
        "JOURNAL_STREAM", streamMatches ? service.errorStream() : service.errorStream() + "1");
    QVERIFY(service.start({}, environment));
    QTRY_VERIFY_WITH_TIMEOUT(notify.hasLine("READY=1"), 30000);
    service.signal(SIGTERM);
    // The log and the journal's messages are read only after the process has ended, so nothing can
    // still be added to them.
    QVERIFY(service.finishedCleanly());

    const QString log = service.log();
    if (!streamMatches) {
        // The shortened text catches both "Service started" and "Service stopped".
        QVERIFY2(!log.contains("Service st"), qPrintable(log));
        QCOMPARE(journal.messages(), QByteArrayList());
        return;
    }
    // The start message is one entry, its lines in one MESSAGE; the stream has none of them.
    const QByteArrayList entries = journal.messages();
    // Only the start message goes to the native socket. The stop message is a single line and
    // stays on standard error with a priority prefix, as checked further down.
    QCOMPARE(entries.size(), 1);
    const QByteArray start("Tavelle 1.38.3.27\n Service started with the following "
                           "configuration:\nMinimum Discovery Period: 30 (seconds)\n");
    // In the journal's native protocol a field name followed by a line feed instead of an equals
    // sign announces a value with an explicit length. The start message needs that form because a
    // NAME=value field ends at its first line feed. Priority 5 is syslog's notice.
    QVERIFY2(entries[0].startsWith("PRIORITY=5\nSYSLOG_IDENTIFIER=tavelle\nMESSAGE\n"),
        entries[0].constData());
    // "MESSAGE\n" is 8 bytes long, so header is the index of the first byte of the length.
    const qsizetype header = entries[0].indexOf("MESSAGE\n") + 8;
    quint64 length = 0;
    // The length is 64 bits with the lowest byte first: bytes 0x2C, 0x01 and six zeros give 44 +
    // 256 = 300. The cast to quint8 keeps a byte of 0x80 or more from being extended as a negative
    // number.
    for (int i = 0; i < 8; ++i)
        length |= quint64(quint8(entries[0][header + i])) << (8 * i);
    const QByteArray message = entries[0].mid(header + 8);
    // The protocol closes the value with a line feed that the length leaves out, so a length of
    // 300 leaves 301 bytes here. Equality also shows that no further field follows.
    QCOMPARE(quint64(message.size()), length + 1);
    QVERIFY2(message.startsWith(start), message.constData());
    // The line feed matched here is the one that closes the field. The value itself therefore ends
    // with the directory; if it kept a line feed of its own, the text would end in two.
    QVERIFY2(
        message.endsWith(QFile::encodeName(service.dataDirectory()) + '\n'), message.constData());
    QVERIFY2(!log.contains("Service started"), qPrintable(log));
    // The journal reads a leading <5> on a stream's line as its priority, here the same notice
    // level as the start entry has.
    QVERIFY2(log.endsWith("<5>Service stopped\n"), qPrintable(log));
    // Every line keeps a priority, so the journal files each under its event's level.
    static const QRegularExpression prefixed(QStringLiteral("^<[3-6]>"));
    // Skipping empty parts drops the empty piece behind the last line feed, which has no prefix to
    // match.
    for (const QString &line : log.split(u'\n', Qt::SkipEmptyParts))
        QVERIFY2(prefixed.match(line).hasMatch(), qPrintable(line));
}

// Without a notify socket the log is the only sign of readiness, so the test waits for the start
// message there and then sends SIGINT, as Ctrl+C in a terminal does.
void tst_Systemd::foregroundRecords()
{
    TavelleProcess service;
    QVERIFY(service.start({ "-exec" }));
    QTRY_VERIFY_WITH_TIMEOUT(service.log().contains("Service started"), 30000);
    service.signal(SIGINT);
    QVERIFY(service.finishedCleanly());

    const QString log = service.log();
    // The record may follow others, hence the choice between the start of the log and a line feed:
    // without the multiline option ^ matches only at the very start.
    static const QRegularExpression started(
        QStringLiteral("(^|\n)\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3} Success: ")
        + QRegularExpression::escape(StartHeading));
    QVERIFY2(started.match(log).hasMatch(), qPrintable(log));
    // The start message ends with a line feed of its own, and the record adds one.
    QVERIFY2(log.contains(QStringLiteral("Config Path: %1\n\n").arg(service.dataDirectory())),
        qPrintable(log));
    // The closing $ makes the stop message the last record of the log.
    static const QRegularExpression stopped(QStringLiteral(
        "\n\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3} Success: Service stopped\n$"));
    QVERIFY2(stopped.match(log).hasMatch(), qPrintable(log));
}

// Takes one unit through install, status, removal of a running service and a second removal. The
// same environment goes to every command, so all of them look in the same temporary unit folder
// instead of the machine's.
void tst_Systemd::installAndUninstall()
{
    TavelleProcess service;
    QTemporaryDir units;
    QProcessEnvironment environment = service.environment();
    environment.insert("TAVELLE_UNIT_DIR", units.path());
    const QString unitPath = units.path() + "/tavelle.service";
    // Distinctive enough that a plain search of the output, the errors and the unit shows whether
    // it was written anywhere.
    const QString password = QStringLiteral("hunter2-Xq9");

    const QString account = ownAccount();
    QVERIFY(!account.isEmpty());
    const TavelleProcess::Result installed
        = service.command({ "-install", account, password }, environment);
    // A password is still accepted as a third argument: it brings a notice, not a failure.
    QCOMPARE(installed.exitCode, 0);
    QVERIFY2(
        installed.output.contains("Installed " + unitPath + "\n"), qPrintable(installed.output));
    QVERIFY(installed.output.contains("systemctl start tavelle"));
    QVERIFY(installed.output.contains("systemctl enable tavelle"));
    QVERIFY(installed.output.contains("password was ignored"));
    QVERIFY(!installed.output.contains(password));
    QVERIFY(!installed.errors.contains(password));

    QFile file(unitPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY(!text.contains(password.toUtf8()));
    const QStringList lines = QString::fromUtf8(text).split(u'\n');
    // Resolves symbolic links, so the unit is expected to name the real file even if the build's
    // path leads through a link.
    const QString binary = QFileInfo(QStringLiteral(TAVELLE_BINARY)).canonicalFilePath();
    // The list's contains compares whole lines, so "Type=notify" would not be satisfied by a
    // longer value such as "Type=notify-reload".
    for (const QString &line : { "Description=" + Description, QStringLiteral("Type=notify"),
             "ExecStart=" + binary, QStringLiteral("ExecReload=/bin/kill -HUP $MAINPID"),
             QStringLiteral("Restart=on-failure"), "User=" + account,
             "Environment=TAVELLE_DATA_ROOT=" + service.root(),
             "ReadWritePaths=" + service.dataDirectory(), QStringLiteral("WatchdogSec=30"),
             QStringLiteral("WantedBy=multi-user.target") })
        QVERIFY2(lines.contains(line), qPrintable(line + " missing from:\n" + text));
    // The data root is not systemd's state folder, so systemd must not make one.
    QVERIFY(!text.contains("StateDirectory="));

    const TavelleProcess::Result version = service.command({ "-v" }, environment);
    QCOMPARE(version.exitCode, 3); // installed, not running
    QVERIFY2(
        version.output.contains("Unit: installed (" + unitPath + ")"), qPrintable(version.output));

    // Uninstalling stops a running service first, in order.
    QVERIFY(service.start({ "-e" }, environment));
    QTRY_VERIFY_WITH_TIMEOUT(service.log().contains("Service started"), 30000);
    const TavelleProcess::Result removed = service.command({ "-uninstall" }, environment);
    QCOMPARE(removed.exitCode, 0);
    QVERIFY(!QFile::exists(unitPath));
    // The test sends no signal here, so a clean end can only come from -uninstall.
    QVERIFY(service.finishedCleanly());
    // The stop must be recorded once: neither lost nor repeated.
    QCOMPARE(service.log().count("Success: Service stopped\n"), 1);

    // With the unit gone, a second removal is an error with code 1 and leaves its message on
    // standard error.
    const TavelleProcess::Result again = service.command({ "-u" }, environment);
    QCOMPARE(again.exitCode, 1);
    QVERIFY2(again.errors.contains("Not installed"), qPrintable(again.errors));
}

// The codes follow one scheme: 0 for an answer, 1 for a request that is well formed but cannot be
// met, 2 for arguments that are refused, and 3 for a status with no service running.
void tst_Systemd::commandLineOutcomes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expected");
    // The account ends up in the unit's User= line, where a line feed would begin a second
    // directive.
    QTest::newRow("-i a second line")
        << QStringList { "-i", "root\nExecStartPre=/bin/sh" } << 2 << "not a valid account name";
    QTest::newRow("-i a leading dash")
        << QStringList { "-i", "-nobody" } << 2 << "not a valid account name";
    // The form of this name is valid, so it gets as far as the account lookup and fails with 1
    // instead of 2.
    QTest::newRow("-i no such account") << QStringList { "-i", "tvl-no-such-user" } << 1
                                        << "There is no account 'tvl-no-such-user'";
    for (const char *option : { "-h", "-help", "--help" })
        QTest::newRow(option) << QStringList { option } << 0 << "--version";
    // With no service running: the status's code, 3; the GNU --version prints the version
    // line alone and exits 0.
    for (const char *option : { "-v", "-version" })
        QTest::newRow(option) << QStringList { option } << 3
                              << "Version: Tavelle 1.38.3 Build 27\n";
    QTest::newRow("--version") << QStringList { "--version" } << 0 << "Tavelle 1.38.3 Build 27\n";
    QTest::newRow("--version --json")
        << QStringList { "--version", "--json" } << 2 << "--version takes no argument";
    QTest::newRow("---help") << QStringList { "---help" } << 2 << "unknown option '---help'";
    // Only some options have a form with two dashes: --help and --version are accepted, while
    // -exec has to be written with one.
    QTest::newRow("--exec") << QStringList { "--exec" } << 2 << "unknown option '--exec'";
}

// What the command line answers and its exit code; none of these writes a unit.
void tst_Systemd::commandLineOutcomes()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, expected);
    TavelleProcess service;
    QTemporaryDir units;
    QProcessEnvironment environment = service.environment();
    environment.insert("TAVELLE_UNIT_DIR", units.path());

    const TavelleProcess::Result result = service.command(arguments, environment);
    QCOMPARE(result.exitCode, exitCode);
    // Codes 0 and 3 are answers and go to standard output; 1 and 2 are failures and go to standard
    // error.
    const QString text = exitCode == 0 || exitCode == 3 ? result.output : result.errors;
    QVERIFY2(text.contains(expected), qPrintable(text));
    QVERIFY(!QFile::exists(units.path() + "/tavelle.service"));
}

// Installs for another account and compares owners afterwards, for the directory, a file in it,
// and a link in it with its target outside. Changing owners takes root, so the test is skipped for
// others.
void tst_Systemd::installHandsTheDataDirectoryToTheAccount()
{
    if (::geteuid() != 0)
        QSKIP("only root can give a directory to another account");
    const passwd *nobody = ::getpwnam("nobody");
    if (!nobody)
        QSKIP("this system has no account 'nobody'");
    // Copied now because a later account lookup may overwrite the entry behind the pointer.
    const uid_t uid = nobody->pw_uid;

    TavelleProcess service;
    QTemporaryDir units;
    QProcessEnvironment environment = service.environment();
    environment.insert("TAVELLE_UNIT_DIR", units.path());
    // A database an earlier run as root left behind, and a link that must not be followed.
    QFile database(service.dataDirectory() + "/tvl.db");
    // Only the owner is compared, so an empty file will do.
    QVERIFY(database.open(QIODevice::WriteOnly));
    database.close();
    QTemporaryDir outside;
    const QString target = outside.path() + "/elsewhere";
    // The temporary QFile creates the file and closes it again at the end of the statement.
    QFile(target).open(QIODevice::WriteOnly);
    QVERIFY(QFile::link(target, service.dataDirectory() + "/link"));

    const TavelleProcess::Result result = service.command({ "-i", "nobody" }, environment);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(ownerOf(service.dataDirectory()), uid);
    QCOMPARE(ownerOf(database.fileName()), uid);
    QCOMPARE(ownerOf(service.dataDirectory() + "/link"), uid);
    // A change of owner that followed the link would have reached this file, which lies outside
    // the data directory.
    QCOMPARE(ownerOf(target), ::getuid());
}

// The links that systemctl would make are made by hand, so the test needs neither a running
// systemd nor the right to enable units.
void tst_Systemd::uninstallDisablesTheUnit()
{
    TavelleProcess service;
    QTemporaryDir units;
    QProcessEnvironment environment = service.environment();
    environment.insert("TAVELLE_UNIT_DIR", units.path());
    QCOMPARE(service.command({ "-i" }, environment).exitCode, 0);
    // What "systemctl enable" makes of WantedBy=, and a link of another unit that stays.
    QVERIFY(QDir().mkpath(units.path() + "/multi-user.target.wants"));
    const QString wanted = units.path() + "/multi-user.target.wants/tavelle.service";
    const QString other = units.path() + "/multi-user.target.wants/other.service";
    QVERIFY(QFile::link(units.path() + "/tavelle.service", wanted));
    // This link dangles, as no other.service is ever created; removal must go by the link's name
    // and not clear out everything in the folder.
    QVERIFY(QFile::link(units.path() + "/other.service", other));

    const TavelleProcess::Result removed = service.command({ "-u" }, environment);
    QCOMPARE(removed.exitCode, 0);
    QVERIFY2(removed.output.contains("Disabled: removed " + wanted), qPrintable(removed.output));
    // isSymLink looks at the link itself. An exists check follows it and would report false as
    // soon as the unit is deleted, even with the link left behind.
    QVERIFY(!QFileInfo(wanted).isSymLink());
    QVERIFY(QFileInfo(other).isSymLink());
    QVERIFY(!QFile::exists(units.path() + "/tavelle.service"));
}

// Uses two folders, one for local units and one for the package's. First only the package's unit
// is there, then a local one is added on top, and the removal is tried in both states.
void tst_Systemd::packageUnitIsSeenAndLeftAlone()
{
    TavelleProcess service;
    QTemporaryDir units;
    QTemporaryDir package;
    QProcessEnvironment environment = service.environment();
    environment.insert("TAVELLE_UNIT_DIR", units.path());
    environment.insert("TAVELLE_PACKAGE_UNIT_DIR", package.path());
    const QString packaged = package.path() + "/tavelle.service";
    QFile unit(packaged);
    QVERIFY(unit.open(QIODevice::WriteOnly));
    unit.write("[Service]\nExecStart=/usr/sbin/tavelle\n");
    unit.close();
    QVERIFY(QDir().mkpath(units.path() + "/multi-user.target.wants"));
    const QString wanted = units.path() + "/multi-user.target.wants/tavelle.service";
    // The enabling link sits in the local folder but points into the package's, so it can be
    // removed without touching the packaged unit.
    QVERIFY(QFile::link(packaged, wanted));

    const TavelleProcess::Result version = service.command({ "-v" }, environment);
    QCOMPARE(version.exitCode, 3); // installed, not running
    QVERIFY2(
        version.output.contains("Unit: installed (" + packaged + ")"), qPrintable(version.output));

    const TavelleProcess::Result removed = service.command({ "-u" }, environment);
    // Leaving the package's unit in place is no failure: -u disables it, says whose it is and
    // returns 0.
    QCOMPARE(removed.exitCode, 0);
    QVERIFY2(
        removed.output.contains(packaged + " belongs to its package"), qPrintable(removed.output));
    QVERIFY(!QFileInfo(wanted).isSymLink());
    QVERIFY(QFile::exists(packaged));

    // A local unit overrides the package's, and -u removes the local one only.
    QCOMPARE(service.command({ "-i" }, environment).exitCode, 0);
    // With a unit in both folders the status names the local one.
    QVERIFY(service.command({ "-v" }, environment)
                .output.contains("Unit: installed (" + units.path() + "/tavelle.service)"));
    QCOMPARE(service.command({ "-u" }, environment).exitCode, 0);
    QVERIFY(QFile::exists(packaged));
    QVERIFY(!QFile::exists(units.path() + "/tavelle.service"));
}

// Feeds the unit that -i writes to systemd's own parser, which finds misspelt directives and
// values that a comparison of lines would miss.
void tst_Systemd::unitPassesSystemdVerify()
{
    const QString analyze = QStandardPaths::findExecutable("systemd-analyze");
    if (analyze.isEmpty())
        QSKIP("systemd-analyze is not installed here; the unit's syntax goes unchecked");

    TavelleProcess service;
    QTemporaryDir units;
    QProcessEnvironment environment = service.environment();
    environment.insert("TAVELLE_UNIT_DIR", units.path());
    QCOMPARE(service.command({ "-i", ownAccount() }, environment).exitCode, 0);

    // The manual page Documentation= names is the package's; this machine need not have it.
    QByteArray complaints;
    const int code = runTool(
        analyze, { "verify", "--man=no", units.path() + "/tavelle.service" }, &complaints);
    // The output has to be empty as well, because the verifier can print a warning and still
    // return 0.
    QVERIFY2(code == 0 && complaints.trimmed().isEmpty(), complaints.constData());
}

// Builds the package once in a temporary folder and then checks it layer by layer: control fields,
// file list, extracted tree, units, debug symbols, and last the tools of systemd and Debian. Later
// steps reuse the captured paths and the tree extracted under root, so the extraction has to stay
// ahead of them.
void tst_Systemd::debianPackage()
{
    const QString cpack = QStandardPaths::findExecutable("cpack");
    const QString dpkgDeb = QStandardPaths::findExecutable("dpkg-deb");
    const QString config = QStringLiteral(TAVELLE_BUILD_DIR) + "/CPackConfig.cmake";
    // Only these two tools decide whether the test is skipped. Once the package can be built, a
    // missing readelf, systemd-analyze or lintian is a failure.
    if (cpack.isEmpty() || dpkgDeb.isEmpty())
        QSKIP("cpack or dpkg-deb is not installed here; the package goes unchecked");
    QVERIFY2(QFile::exists(config), qPrintable(config));

    QTemporaryDir work;
    QByteArray output;
    // The output folder and the working folder are both the temporary one, so packing leaves its
    // results out of the source tree.
    const int packed
        = runTool(cpack, { "--config", config, "-B", work.path() }, &output, work.path());
    QVERIFY2(packed == 0, output.constData());
    // The pattern needs a dot right before "deb", so it passes over the debug package, whose name
    // ends in ".ddeb".
    QDirIterator debs(work.path(), { "*.deb" });
    QVERIFY2(debs.hasNext(), output.constData());
    const QString deb = debs.next();

    // Asked for a single field, dpkg-deb prints the value without its name; trimming removes the
    // closing line feed.
    const auto field = [&](const char *name) {
        QByteArray value;
        runTool(dpkgDeb, { "--field", deb, QLatin1StringView(name) }, &value);
        return QString::fromUtf8(value.trimmed());
    };
    QCOMPARE(field("Package"), "tavelle");
    QCOMPARE(field("Version"), "1.38.3");
    QCOMPARE(field("Section"), "net");
    QVERIFY(field("Maintainer").contains(u'@'));
    QVERIFY(field("Description")
                .startsWith("Maintains a list of radios on the P25 system and their IP addresses"));
    QStringList depends;
    // Keeps the bare package name of each entry: " libqt6core6 (>= N)" is trimmed and then cut at
    // its first space to "libqt6core6".
    for (const QString &entry : field("Depends").split(u','))
        depends << entry.trimmed().section(u' ', 0, 0);
    // The SQLite driver is a plugin that Qt loads at run time. The program does not link to it, so
    // a dependency scan of the binary would not find it and it has to be declared.
    for (const char *package :
        { "libqt6core6", "libqt6network6", "libqt6sql6", "libqt6sql6-sqlite" })
        QVERIFY2(depends.contains(QLatin1StringView(package)), qPrintable(depends.join(", ")));

    QByteArray listing;
    QCOMPARE(runTool(dpkgDeb, { "--contents", deb }, &listing), 0);
    // The listing shows paths as "./usr/sbin/tavelle"; the capture starts after the dot and gives
    // "/usr/sbin/tavelle". The line feed at the end keeps longer names out.
    static const QRegularExpression program(QStringLiteral(" \\.(/\\S*/sbin/tavelle)\n"));
    const QRegularExpressionMatch installed = program.match(QString::fromUtf8(listing));
    QVERIFY2(installed.hasMatch(), listing.constData());
    // Fits both /lib and /usr/lib, and the folder found here is used for the rest of the test.
    static const QRegularExpression unitEntry(
        QStringLiteral(" \\.(/\\S*lib/systemd/system/tavelle\\.service)\n"));
    const QRegularExpressionMatch unit = unitEntry.match(QString::fromUtf8(listing));
    QVERIFY2(unit.hasMatch(), listing.constData());

    // The packaged unit runs the packaged program, and is confined as -install confines.
    QCOMPARE(runTool(dpkgDeb, { "--extract", deb, work.path() + "/root" }), 0);
    const QStringList packaged = unitLines(work.path() + "/root" + unit.captured(1));
    // It reads the package's configuration, as the account the package makes, in the data
    // directory systemd makes for that account.
    QVERIFY(
        packaged.contains("ExecStart=" + installed.captured(1) + " --config /etc/tavelle/tvl.cfg"));
    QVERIFY(packaged.contains("Description=" + Description));
    QVERIFY(packaged.contains("User=tavelle"));
    // systemd takes this path relative to /var/lib, so it names the same directory as the
    // ReadWritePaths= line below. The two have to change together.
    QVERIFY(packaged.contains("StateDirectory=Kestrane/Tavelle"));
    QVERIFY(packaged.contains("StateDirectoryMode=0700"));
    QVERIFY(packaged.contains("ReadWritePaths=/var/lib/Kestrane/Tavelle"));
    // dpkg keeps an administrator's changes to a file listed here when it upgrades. The comparison
    // is exact, so a second configuration file needs this line changed too.
    QByteArray conffiles;
    QCOMPARE(runTool(dpkgDeb, { "--info", deb, "conffiles" }, &conffiles), 0);
    QCOMPARE(conffiles.trimmed(), QByteArray("/etc/tavelle/tvl.cfg"));
    QFile packagedConfig(work.path() + "/root/etc/tavelle/tvl.cfg");
    QFile sourceConfig(QStringLiteral(TAVELLE_SOURCE_DIR "/packaging/tvl.cfg"));
    QVERIFY(packagedConfig.open(QIODevice::ReadOnly) && sourceConfig.open(QIODevice::ReadOnly));
    QCOMPARE(packagedConfig.readAll(), sourceConfig.readAll());
    QByteArray postinst;
    QCOMPARE(runTool(dpkgDeb, { "--info", deb, "postinst" }, &postinst), 0);
    QVERIFY2(postinst.contains("adduser --quiet --system --group"), postinst.constData());

    // The daily copy: off until enabled (no unit enables it), its job as the account.
    const QString unitFolder = work.path() + "/root" + QFileInfo(unit.captured(1)).path();
    const QStringList timer = unitLines(unitFolder + "/tavelle-backup.timer");
    QVERIFY(timer.contains("OnCalendar=daily"));
    QVERIFY(timer.contains("WantedBy=timers.target"));
    const QStringList job = unitLines(unitFolder + "/tavelle-backup.service");
    QVERIFY(job.contains("User=tavelle"));
    QVERIFY(job.contains("ExecStart=/usr/lib/tavelle/tavelle-backup /var/backups/tavelle"));
    QVERIFY(QFileInfo(work.path() + "/root/usr/lib/tavelle/tavelle-backup").isExecutable());

    TavelleProcess service;
    QTemporaryDir units;
    QProcessEnvironment environment = service.environment();
    environment.insert("TAVELLE_UNIT_DIR", units.path());
    QCOMPARE(service.command({ "-i" }, environment).exitCode, 0);
    // The lists are compared whole and in order, blank lines and comments included. A directive
    // added to one unit therefore has to be added to the other at the same place, unless it is one
    // of the keys that confinement drops.
    QCOMPARE(confinement(packaged), confinement(unitLines(units.path() + "/tavelle.service")));

    // The documents, and the dissector in the folder where tshark loads global Lua plugins.
    QString luaFolder = QStringLiteral("/usr/lib/x86_64-linux-gnu/wireshark/plugins");
    // An installed tshark is asked for its folder and its answer replaces the default, which holds
    // for 64-bit x86 Debian systems only.
    if (const QString tshark = QStandardPaths::findExecutable("tshark"); !tshark.isEmpty()) {
        QByteArray folders;
        QCOMPARE(runTool(tshark, { "-G", "folders" }, &folders), 0);
        static const QRegularExpression global(QStringLiteral("Global Lua Plugins:\\s*(\\S+)"));
        const QRegularExpressionMatch found = global.match(QString::fromUtf8(folders));
        QVERIFY2(found.hasMatch(), folders.constData());
        luaFolder = found.captured(1);
    }
    // The space and dot in front and the line feed behind tie each check to a complete path in the
    // listing.
    for (const QString &path :
        { luaFolder + "/tavelle.lua", QStringLiteral("/usr/share/doc/tavelle/copyright"),
            QStringLiteral("/usr/share/doc/tavelle/changelog.gz"),
            QStringLiteral("/usr/share/doc/tavelle/protocol.md"),
            QStringLiteral("/usr/share/doc/tavelle/examples/tvl.cfg"),
            QStringLiteral("/usr/share/doc/tavelle/prometheus/tavelle-rules.yml"),
            QStringLiteral("/usr/share/doc/tavelle/prometheus/tavelle-rules.test.yml"),
            QStringLiteral("/usr/share/doc/tavelle/grafana/tavelle-dashboard.json"),
            QStringLiteral("/usr/share/man/man8/tavelle.8.gz") })
        QVERIFY2(listing.contains(" ." + path.toUtf8() + "\n"), qPrintable(path));
    // The pattern above accepted any sbin folder; the steps below spell this path out, so it is
    // fixed here.
    QCOMPARE(installed.captured(1), QStringLiteral("/usr/sbin/tavelle"));

    // Stripped programs; the symbols are in the debug package, under the program's build id.
    const QString readelf = QStandardPaths::findExecutable("readelf");
    QVERIFY(!readelf.isEmpty());
    QByteArray sections;
    // One run prints both the sections and the notes, so the same text serves the check for debug
    // data and the search for the build id.
    QCOMPARE(
        runTool(readelf, { "-S", "-n", work.path() + "/root/usr/sbin/tavelle" }, &sections), 0);
    QVERIFY2(!sections.contains(".debug_info"), sections.constData());
    // Debug files are stored by build id, with the first two digits as the folder and the rest as
    // the file name: abcdef12 would give ab/cdef12.debug. The two groups make that split.
    static const QRegularExpression buildIdNote(
        QStringLiteral("Build ID: ([0-9a-f]{2})([0-9a-f]+)"));
    const QRegularExpressionMatch buildId = buildIdNote.match(QString::fromUtf8(sections));
    QVERIFY2(buildId.hasMatch(), sections.constData());
    QDirIterator debugPackages(work.path(), { "tavelle-dbgsym_*.ddeb" });
    QVERIFY2(debugPackages.hasNext(), output.constData());
    const QString debugPackage = debugPackages.next();
    QByteArray debugListing;
    QCOMPARE(runTool(dpkgDeb, { "--contents", debugPackage }, &debugListing), 0);
    const QString symbols = QStringLiteral("./usr/lib/debug/.build-id/%1/%2.debug")
                                .arg(buildId.captured(1), buildId.captured(2));
    QVERIFY2(debugListing.contains(symbols.toUtf8()), debugListing.constData());

    // systemd's own checks of the three units: their syntax and programs (those of the
    // package's tree, in the places the units name), and the exposure of each service.
    const QString analyze = QStandardPaths::findExecutable("systemd-analyze");
    QVERIFY2(!analyze.isEmpty(), "systemd-analyze is missing: it comes with systemd");
    const QString verifyFolder = work.path() + "/units";
    QVERIFY(QDir().mkpath(verifyFolder));
    QStringList packagedUnits;
    for (const char *name :
        { "tavelle.service", "tavelle-backup.service", "tavelle-backup.timer" }) {
        QFile source(unitFolder + '/' + QLatin1StringView(name));
        QVERIFY(source.open(QIODevice::ReadOnly));
        QByteArray text = source.readAll();
        // The verifier checks that the programs exist, so their paths are led into the extracted
        // tree. The equals sign limits this to a program that begins a directive's value:
        // "=/usr/sbin/tavelle" becomes "=", the work folder, "/root/usr/sbin/tavelle". Arguments
        // such as the --config path stay as they are.
        for (const char *program : { "/usr/sbin/tavelle", "/usr/lib/tavelle/tavelle-backup" })
            text.replace(QByteArray("=") + program,
                "=" + QFile::encodeName(work.path()) + "/root" + program);
        QFile copy(verifyFolder + '/' + QLatin1StringView(name));
        // The size check catches a short write. The file is closed when copy leaves scope at the
        // end of the pass, so its text is on disk before the verifier reads it.
        QVERIFY(copy.open(QIODevice::WriteOnly) && copy.write(text) == text.size());
        packagedUnits << copy.fileName();
    }
    QByteArray verified;
    // All three go into one call, so the timer is checked together with the service it starts.
    const int verifyCode
        = runTool(analyze, QStringList { "verify", "--man=no" } + packagedUnits, &verified);
    QVERIFY2(verifyCode == 0 && verified.trimmed().isEmpty(), verified.constData());
    for (const QString &service :
        { unitFolder + "/tavelle.service", unitFolder + "/tavelle-backup.service" }) {
        QByteArray security;
        // The offline mode rates the unit files themselves and asks no running service manager.
        QCOMPARE(
            runTool(analyze, { "security", "--offline=yes", service }, &security, unitFolder), 0);
        static const QRegularExpression level(
            QStringLiteral("Overall exposure level for \\S+: ([0-9.]+) (\\w+)"));
        const QRegularExpressionMatch score = level.match(QString::fromUtf8(security));
        QVERIFY2(score.hasMatch(), security.constData());
        qInfo("systemd-analyze security %s: %s %s", qPrintable(QFileInfo(service).fileName()),
            qPrintable(score.captured(1)), qPrintable(score.captured(2)));
        QVERIFY2(!security.contains("Service runs as root user"), security.constData());
        // 2.3 as root; what the account and the tighter confinement took off must stay off.
        bool number = false;
        QVERIFY2(score.captured(1).toDouble(&number) < 2.0 && number, security.constData());
    }

    // Debian's own checker: no error; what it warns of is shown, and listed in the
    // packaging notes.
    const QString lintian = QStandardPaths::findExecutable("lintian");
    QVERIFY2(!lintian.isEmpty(), "lintian is missing: scripts/install-deps.sh installs it");
    QByteArray report;
    const int checked = runTool(lintian, { "--fail-on", "error", deb, debugPackage }, &report);
    // Printed before the check, so warnings stay visible in the test's output even when it passes.
    qInfo("lintian: %s", report.trimmed().isEmpty() ? "nothing to report" : report.constData());
    QVERIFY2(checked == 0, report.constData());
    // An error on the first line has no line feed in front of it, hence the second test.
    QVERIFY2(!report.contains("\nE: ") && !report.startsWith("E: "), report.constData());
    // A build with Debian's hardening flags (neither Debug nor a sanitizer build) leaves lintian
    // nothing to say of its programs' hardening.
    QByteArray informed;
    // -I adds the informational tags, and a display limit of 0 lifts the cap on repeats of one
    // tag. The exit code is left aside, since the test looks for particular tags in the text.
    runTool(lintian, { "-I", "--tag-display-limit", "0", deb }, &informed);
    qInfo("lintian -I: %s",
        informed.trimmed().isEmpty() ? "nothing to report" : informed.constData());
    QByteArrayList gone = { "systemd-service-file-missing-documentation-key" };
    if (TAVELLE_HARDENED)
        gone << "hardening-no-bindnow"
             << "hardening-no-fortify-functions"
             << "hardening-no-relro";
    for (const QByteArray &tag : std::as_const(gone))
        QVERIFY2(!informed.contains(tag), informed.constData());
}

// In every row the data directory holds a site's file; taken says whether it is expected in /etc
// afterwards. That happens only on an upgrade with no file there yet.
void tst_Systemd::upgradeKeepsTheSitesConfiguration_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("etcFileThere");
    QTest::addColumn<bool>("taken");
    QTest::newRow("upgrade") << "upgrade" << false << true;
    QTest::newRow("upgrade, /etc file there") << "upgrade" << true << false;
    QTest::newRow("first installation") << "install" << false << false;
}

// Before the unit named /etc/tavelle/tvl.cfg the service read the data directory's file: an
// upgrade takes a site's file to /etc before dpkg unpacks the package's, readable by the
// account, and never replaces one that is there.
void tst_Systemd::upgradeKeepsTheSitesConfiguration()
{
    QFETCH(QString, action);
    QFETCH(bool, etcFileThere);
    QFETCH(bool, taken);
    QTemporaryDir root;
    QVERIFY(QDir().mkpath(root.path() + "/var/lib/Kestrane/Tavelle"));
    const QByteArray site = "radioRegistrationPort=4000\n";
    QFile own(root.path() + "/var/lib/Kestrane/Tavelle/tvl.cfg");
    QVERIFY(own.open(QIODevice::WriteOnly) && own.write(site) == site.size());
    // Closing writes the buffered text out before the script reads the file.
    own.close();
    // Only the owner can read the original, so a copy that keeps its mode would fail the check for
    // reading by others at the end.
    QVERIFY(own.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const QString etc = root.path() + "/etc/tavelle/tvl.cfg";
    if (etcFileThere) {
        QVERIFY(QDir().mkpath(root.path() + "/etc/tavelle"));
        QFile file(etc);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("; the operator's\n") > 0);
    }

    QProcess preinst;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // dpkg tells maintainer scripts through this variable which tree they work on; here it is the
    // temporary one, so the machine's own /etc and /var stay untouched.
    environment.insert("DPKG_ROOT", root.path());
    preinst.setProcessEnvironment(environment);
    // Called with the arguments dpkg uses, the action and then the version that was there before.
    preinst.start(
        QStringLiteral(TAVELLE_SOURCE_DIR "/packaging/debian/preinst"), { action, "1.38.2" });
    QVERIFY(preinst.waitForFinished(30000));
    QCOMPARE(preinst.exitCode(), 0);

    QFile result(etc);
    if (!taken) {
        // Without a takeover the file exists only if the test put it there; the first installation
        // must leave the place empty for the package's own file.
        QCOMPARE(result.exists(), etcFileThere);
        if (etcFileThere) {
            QVERIFY(result.open(QIODevice::ReadOnly));
            QCOMPARE(result.readAll(), QByteArray("; the operator's\n"));
        }
        return;
    }
    QVERIFY(result.open(QIODevice::ReadOnly));
    QCOMPARE(result.readAll(), site);
    QVERIFY(result.permissions().testFlag(QFileDevice::ReadOther));
    QVERIFY(!result.permissions().testFlag(QFileDevice::WriteOther));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_Systemd)
#include "tst_systemd.moc"
