// The controlling commands of the real binary, against no service and against a running one:
// exit codes, texts, the control socket's mode, an orderly -terminate and a second instance.

#include "TavelleProcess.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <sys/stat.h>

#include <csignal>

namespace {

// Whether the process exists and has not ended (a zombie has ended).
bool isAlive(qint64 pid)
{
    // A missing stat file means the process is gone. If it vanishes between the open and the read,
    // the line is empty, lastIndexOf() gives -1 and the answer is still false.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The line reads "pid (name) state ...", and the name may itself hold spaces and parentheses,
    // so only the last ')' reliably ends it. For "42 (a) b) S 1" the state is the character two
    // places after that parenthesis, 'S'.
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && close + 2 < line.size() && line.at(close + 2) != 'Z';
}

// Starts the service in the foreground and waits until it has started.
bool startService(TavelleProcess &service)
{
    // The wait is skipped if the process cannot be launched. Otherwise the log is polled for up to
    // 30 seconds while events are processed. The result is returned rather than verified here,
    // because a failing QVERIFY leaves only the function it stands in; callers must check it.
    return service.start({ "-e" })
        && QTest::qWaitFor([&] { return service.log().contains("Service started"); }, 30000);
}

} // namespace

// Qt Test runs the private slots as test functions and calls a slot once per row of the slot with
// the same name and the suffix _data. Each test function creates its own TavelleProcess objects,
// so no service is carried over from one row or test to the next.
class tst_Control : public QObject
{
    Q_OBJECT

private slots:
    void noServiceRunning_data();
    void noServiceRunning();
    void versionWithoutService();
    void usageErrors_data();
    void usageErrors();
    void controlRunningService();
    void secondInstanceRefusesToStart_data();
    void secondInstanceRefusesToStart();
};

void tst_Control::noServiceRunning_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("-t") << QStringList { "-t" };
    QTest::newRow("-terminate") << QStringList { "-terminate" };
    QTest::newRow("-p") << QStringList { "-p" };
    QTest::newRow("-pause") << QStringList { "-pause" };
    QTest::newRow("-r") << QStringList { "-r" };
    QTest::newRow("-resume") << QStringList { "-resume" };
    QTest::newRow("-c") << QStringList { "-c", "5" };
    // A negative code must be read as the argument of -command and not as an option: the expected
    // exit code is 1, for no service, and not 2, for a usage error.
    QTest::newRow("-command") << QStringList { "-command", "-5" };
    // The relative name lets the test look for the file in its own working directory afterwards.
    QTest::newRow("--backup") << QStringList { "--backup", "never-written.db" };
}

void tst_Control::noServiceRunning()
{
    QFETCH(QStringList, arguments);
    // This object is never started; it supplies the control path that the command tries and that
    // the message must name.
    TavelleProcess service;
    const TavelleProcess::Result result = service.command(arguments);
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.errors,
        "Tavelle is not running (nothing answers on " + service.controlPath() + ")\n");
    QCOMPARE(result.output, QString());
    // The command runs in this process's working directory.
    QVERIFY(!QFile::exists(QDir::current().filePath("never-written.db")));
}

void tst_Control::versionWithoutService()
{
    TavelleProcess service;
    // A fresh, empty directory keeps the unit line independent of what is installed on the machine
    // running the test.
    QTemporaryDir units;
    QProcessEnvironment environment = service.environment();
    environment.insert("TAVELLE_UNIT_DIR", units.path());

    // 3, as the LSB has it for a service that is not running, naming the socket tried.
    const TavelleProcess::Result result = service.command({ "-version" }, environment);
    QCOMPARE(result.exitCode, 3);
    QCOMPARE(result.output,
        "Service: Tavelle\nVersion: Tavelle 1.38.3 Build 27\nStatus: not running (nothing "
        "answers on "
            + service.controlPath() + ")\nUnit: not installed (" + units.path()
            + "/tavelle.service)\n");
}

void tst_Control::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    // The text expected between "tavelle: " and the line break before the usage, so the row "-x"
    // must begin with "tavelle: unknown option '-x'".
    QTest::addColumn<QString>("complaint");
    QTest::newRow("command without code") << QStringList { "-c" } << "-c takes one command code";
    QTest::newRow("command, not a number")
        << QStringList { "-command", "x" } << "'x' is not a decimal integer";
    QTest::newRow("command, not an integer")
        << QStringList { "-c", "1.5" } << "'1.5' is not a decimal integer";
    QTest::newRow("unknown option") << QStringList { "-x" } << "unknown option '-x'";
    QTest::newRow("double dash") << QStringList { "--terminate" } << "unknown option '--terminate'";
    QTest::newRow("json with another option")
        << QStringList { "-t", "--json" } << "-t takes no argument";
    QTest::newRow("data root without directory")
        << QStringList { "-v", "--data-root" } << "--data-root takes a directory";
    QTest::newRow("surplus argument") << QStringList { "-t", "now" } << "-t takes no argument";
}

void tst_Control::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, complaint);
    TavelleProcess service;
    const TavelleProcess::Result result = service.command(arguments);
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.errors.startsWith("tavelle: " + complaint
                 + "\nUsage: tavelle [option] [--data-root DIR] [--config FILE]\n"),
        qPrintable(result.errors));
    // The usage must mention these options whatever the mistake was; on failure the message is the
    // option that is missing.
    for (const char *option :
        { "-install", "-uninstall", "-exec", "-terminate", "-pause", "-resume", "-command",
            "-version", "--status", "--check-config", "--data-root", "-help" })
        QVERIFY2(result.errors.contains(QLatin1StringView(option)), option);
}

void tst_Control::controlRunningService()
{
    TavelleProcess service;
    QVERIFY(startService(service));

    struct stat status;
    // lstat() does not follow a symbolic link, so a link to a socket would fail the type check
    // below.
    QCOMPARE(::lstat(QFile::encodeName(service.controlPath()).constData(), &status), 0);
    QVERIFY(S_ISSOCK(status.st_mode));
    // The mask drops the file type but keeps the set-user-ID, set-group-ID and sticky bits, so the
    // comparison demands read and write for the owner and nothing else.
    QCOMPARE(status.st_mode & 07777, mode_t(0600));

    const TavelleProcess::Result version = service.command({ "-v" });
    QCOMPARE(version.exitCode, 0);
    QVERIFY2(version.output.contains(
                 QStringLiteral("Status: running (process %1)\n").arg(service.pid())),
        qPrintable(version.output));

    // Pause goes first, so that resume is sent to a service that has just accepted a pause.
    for (const QStringList &arguments : { QStringList { "-p" }, QStringList { "-r" } }) {
        const TavelleProcess::Result result = service.command(arguments);
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.errors, QString());
        QVERIFY(service.isRunning());
    }
    // The service takes no command code: each is refused as a usage error, and it runs on.
    const TavelleProcess::Result command = service.command({ "-c", "7" });
    QCOMPARE(command.exitCode, 2);
    QCOMPARE(command.errors, "Tavelle refused the request: unknown command 7\n");
    QVERIFY(service.isRunning());

    const TavelleProcess::Result terminated = service.command({ "-terminate" });
    QCOMPARE(terminated.exitCode, 0);
    QCOMPARE(terminated.output, "Tavelle stopped\n");
    // The command returns once the process has ended, not merely asked it to.
    QVERIFY(!isAlive(service.pid()));
    QVERIFY(service.finishedCleanly());
    QCOMPARE(service.log().count("Success: Service stopped\n"), 1);
    QVERIFY(!QFile::exists(service.controlPath()));

    // A stopped service must look the same as one that never ran: the same exit code and text as
    // in noServiceRunning().
    const TavelleProcess::Result after = service.command({ "-t" });
    QCOMPARE(after.exitCode, 1);
    QCOMPARE(after.errors,
        "Tavelle is not running (nothing answers on " + service.controlPath() + ")\n");
}

void tst_Control::secondInstanceRefusesToStart_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("foreground") << QStringList { "-e" };
    // An empty list starts the binary without any option.
    QTest::newRow("service manager") << QStringList();
}

void tst_Control::secondInstanceRefusesToStart()
{
    QFETCH(QStringList, arguments);
    TavelleProcess first;
    QVERIFY(startService(first));

    TavelleProcess second;
    QProcessEnvironment environment = second.environment();
    // Both instances must share one data root to collide; the rest of the environment stays that
    // of the second.
    environment.insert("TAVELLE_DATA_ROOT", first.root());
    // Under the service manager the records go to the journal's stream: here, the file.
    environment.insert("JOURNAL_STREAM", second.errorStream());
    // Launching the process must succeed even though the service refuses to run; the refusal shows
    // only in the exit code and the log.
    QVERIFY(second.start(arguments, environment));
    QVERIFY(second.process.waitForFinished(30000));
    // QProcess gives a meaningful exit code only after a normal exit, so a crash has to be ruled
    // out first.
    QCOMPARE(second.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.process.exitCode(), 1);
    // The refusal must name the process and directory of the first instance, not those of the
    // second.
    const QString refusal = QStringLiteral("Another instance of Tavelle (process %1) holds the "
                                           "data directory %2; this one does not start")
                                .arg(first.pid())
                                .arg(first.dataDirectory());
    QVERIFY2(second.log().contains(refusal), qPrintable(second.log()));
    QVERIFY(!second.log().contains("Service started"));

    // The first instance keeps its socket and its control.
    const TavelleProcess::Result version = first.command({ "-v" });
    QVERIFY2(
        version.output.contains(QStringLiteral("Status: running (process %1)\n").arg(first.pid())),
        qPrintable(version.output));
    QCOMPARE(first.command({ "-t" }).exitCode, 0);
    QVERIFY(first.finishedCleanly());
}

// The guiless main creates a QCoreApplication, which gives the event handling that the waits need
// without requiring a display. The moc file is included below because the Q_OBJECT class is
// defined in this source and not in a header.
QTEST_GUILESS_MAIN(tst_Control)
#include "tst_control.moc"
