// The service framework in-process: the command line, the record formats, the notify and
// control protocols, the unit file, and whole runs of a recording service on the test's own
// event loop, with a thread playing the service manager and the operator.

#include "LogCapture.h"
#include "NotifySocket.h"
#include "qtservice/ControlClient.h"
#include "qtservice/ControlRequest.h"
#include "qtservice/EventLog.h"
#include "qtservice/InstanceLock.h"
#include "qtservice/QtService.h"
#include "qtservice/ServiceCommandLine.h"
#include "qtservice/ServiceNotifier.h"
#include "qtservice/UnitFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// The argument vector outlives the service base, which keeps argv.
struct ArgumentVector
{
    // Works in two passes, because the addresses may be taken only once bytes is complete: data()
    // detaches each array and returns the writable buffer this list owns, which is what an argv
    // needs. For { "-c", "5" } bytes has 3 elements and pointers has 4. Neither list may be
    // changed afterwards.
    explicit ArgumentVector(const QStringList &arguments)
    {
        // Takes the place of argv[0], so the usage text that exitCodes() expects begins with this
        // name.
        bytes.append("tst_qtservice");
        for (const QString &argument : arguments)
            bytes.append(argument.toLocal8Bit());
        for (QByteArray &argument : bytes)
            pointers.push_back(argument.data());
        // The C convention argv[argc] == nullptr. The argument count passed on is bytes.size(),
        // which leaves this entry out.
        pointers.push_back(nullptr);
    }
    QByteArrayList bytes;
    std::vector<char *> pointers;
};

// Records every hook the framework calls; runs on the test's own application object.
class RecordingService : private ArgumentVector, public QtServiceBase
{
public:
    // ArgumentVector has to stay the first base. Bases are constructed in order of declaration, so
    // bytes and pointers are filled by the time QtServiceBase receives them, and they are
    // destroyed after it. Swapping the two would hand the framework members that do not exist yet.
    explicit RecordingService(const QStringList &arguments, const QString &directory = QString())
        : ArgumentVector(arguments),
          QtServiceBase(int(bytes.size()), pointers.data(), QStringLiteral("TestService")),
          directory(directory)
    {
        // The tests rebuild these two names by hand as directory + "/tvl.ctl" and directory +
        // "/tvl.lock", so a change here has to be made there as well.
        setControlSocketName(QStringLiteral("tvl.ctl"));
        setLockFileName(QStringLiteral("tvl.lock"));
    }

    // Hooks in the order they were called. The tests compare the whole list, so a hook that is
    // missing, repeated or out of order fails them just as a wrong one does.
    QStringList calls;
    // Handed out both as the status text and as "state" in the report. The hooks change it, so a
    // test can tell from a message which hook had already run when it was sent.
    QString status = QStringLiteral("idle");
    // What startFailure() returns. Empty means that the start succeeded; a test that wants a
    // failing start sets it before exec().
    QString failure;

protected:
    void start() override
    {
        // loopLevel() is 0 until an event loop runs in this thread. A framework that called
        // start() too early would record the other text, and each comparison that expects "start"
        // would fail.
        calls << (QThread::currentThread()->loopLevel() > 0 ? "start" : "start before the loop");
    }
    void stop() override { calls << "stop"; }
    void pause() override
    {
        calls << "pause";
        status = QStringLiteral("paused");
    }
    void resume() override
    {
        calls << "resume";
        status = QStringLiteral("resumed");
    }
    void processCommand(int code) override { calls << QStringLiteral("command %1").arg(code); }
    // Two codes only, one of them negative. serviceRun() sends both and also 5, which parses well
    // but has to be answered with "error unknown command 5" and must not reach processCommand().
    bool acceptsCommand(int code) const override { return code == 7 || code == -3; }
    QString startFailure() const override { return failure; }
    // Gives just the state. The "pid" and "uptimeSeconds" that serviceRun() finds in the report
    // must therefore have been added by the framework.
    QJsonObject statusReport() const override { return { { "state", status } }; }
    void reloadConfiguration() override
    {
        calls << "reload";
        status = QStringLiteral("reloaded");
    }
    QString serviceStatus() const override { return status; }
    QString controlDirectory() const override { return directory; }
    // Left empty because the test's main function has already created the application object, and
    // Qt allows only one at a time.
    void createApplication(int &, char **) override { }
    int executeApplication() override { return QCoreApplication::exec(); }

private:
    QString directory;
};

// Sets variables for one test and takes them away again.
class ScopedEnvironment
{
public:
    ~ScopedEnvironment()
    {
        // The variables are removed, not set back to an earlier value, so a name used here should
        // be one that the surrounding environment does not need. Declare this object before the
        // service, so that the variables outlast it.
        for (const QByteArray &name : std::as_const(names))
            qunsetenv(name.constData());
    }
    void set(const QByteArray &name, const QByteArray &value)
    {
        qputenv(name.constData(), value);
        names.append(name);
    }

private:
    QByteArrayList names;
};

// Catches what the framework prints on standard output and standard error until finish().
class OutputCapture
{
public:
    OutputCapture()
    {
        // Empties the C library's buffers while the descriptors still point at the real streams.
        // Text printed earlier would otherwise be written out later, into the capture files.
        std::fflush(stdout);
        std::fflush(stderr);
        // The descriptors are 1 and 2, so fd - 1 gives index 0 for standard output and 1 for
        // standard error in both arrays.
        for (int fd : { STDOUT_FILENO, STDERR_FILENO }) {
            // A temporary file has no descriptor until it is opened, and the dup2() below needs
            // one. The real stream is duplicated before that call, which closes the old
            // descriptor.
            files[fd - 1].open();
            saved[fd - 1] = ::dup(fd);
            ::dup2(files[fd - 1].handle(), fd);
        }
    }
    ~OutputCapture() { finish(); }
    void finish()
    {
        // saved[0] is also the mark that the capture has ended, so the destructor can call this
        // again after an explicit finish() without restoring, or closing, a descriptor twice.
        if (saved[0] < 0)
            return;
        // The order matters: what is still buffered belongs to the capture and has to be flushed
        // while descriptors 1 and 2 lead to the files. Flushed after the dup2(), it would appear
        // on the real streams and be missing from the captured text.
        std::fflush(stdout);
        std::fflush(stderr);
        for (int fd : { STDOUT_FILENO, STDERR_FILENO }) {
            ::dup2(saved[fd - 1], fd);
            ::close(saved[fd - 1]);
            saved[fd - 1] = -1;
        }
    }
    QString standardOutput() { return read(files[0]); }
    QString standardError() { return read(files[1]); }

private:
    static QString read(QTemporaryFile &file)
    {
        // A duplicated descriptor shares its file offset with the original, so after the capture
        // the file stands at the end of what was written. Without the seek nothing would be read.
        // For the same reason call this after finish(), as moving the offset during a capture
        // would move the place of the next write.
        file.seek(0);
        return QString::fromLocal8Bit(file.readAll());
    }

    QTemporaryFile files[2];
    // -1 means that no stream is redirected; finish() relies on it.
    int saved[2] = { -1, -1 };
};

// Ends a run that went wrong, so that a broken framework fails the test instead of hanging it.
class RunGuard
{
public:
    // The timer fires only while an event loop runs in this thread, so the guard is created right
    // before exec() and destroyed right after it. After 60 s it asks the application to quit,
    // exec() returns, and the comparisons that follow report what is missing.
    RunGuard()
    {
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, qApp, &QCoreApplication::quit);
        timer.start(60000);
    }

private:
    QTimer timer;
};

// Reads the clock that the MONOTONIC_USEC field of a reload message refers to, in the same unit: 5
// s and 250000 ns become 5000250. serviceRun() uses a later reading as the upper bound for the
// value it received.
qint64 monotonicMicroseconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// A Unix stream socket bound at path; listening when asked, else closed again at once so that
// only a stale file is left.
int bindSocket(const QString &path, bool listening)
{
    // Zeroing the structure supplies the NUL after the path, since the copy below takes the name's
    // bytes alone. The path has to be shorter than sun_path, which holds 108 bytes on Linux; the
    // tests keep it short by using a temporary directory.
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // bind() is what creates the socket file, and closing the descriptor later does not remove it.
    // That is how a stale file comes about.
    if (::bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return -1;
    // Nobody has to accept: the kernel completes up to the backlog of connections by itself, so a
    // connect() to this path succeeds as it would with a live instance. The caller owns the
    // returned descriptor.
    if (listening && ::listen(descriptor, 4) == 0)
        return descriptor;
    ::close(descriptor);
    // Returned both for a failed bind and for the intended stale file, so a caller that asks for a
    // stale file checks that the file exists and not this result.
    return -1;
}

// The number of pings depends on how long a run takes, so they are dropped before messages are
// counted and addressed by index. Only a message that is exactly this one assignment goes; a ping
// joined with something else would stay and be noticed.
QByteArrayList withoutWatchdog(const QByteArrayList &messages)
{
    QByteArrayList result;
    for (const QByteArray &message : messages) {
        if (message != "WATCHDOG=1")
            result.append(message);
    }
    return result;
}

} // namespace

// Qt Test calls the private slots in the order of declaration. A slot with a partner named with
// _data runs once for each row the partner adds, and QFETCH and QTEST look the columns up by name,
// so a column and its readers have to be renamed together.
class tst_QtService : public QObject
{
    Q_OBJECT

private slots:
    void commandLine_data();
    void commandLine();
    void fileArguments_data();
    void fileArguments();
    void statusAndDataRootOptions_data();
    void statusAndDataRootOptions();
    void configOption_data();
    void configOption();
    void usageNamesEveryOption();
    void exitCodes_data();
    void exitCodes();

    void foregroundRecord_data();
    void foregroundRecord();
    void journalRecord_data();
    void journalRecord();
    void journalEntry_data();
    void journalEntry();
    void journalTakesMultiLineEventsWhole_data();
    void journalTakesMultiLineEventsWhole();
    void journalStream_data();
    void journalStream();

    void notifyEncoding_data();
    void notifyEncoding();
    void notifyAddress_data();
    void notifyAddress();
    void watchdogInterval_data();
    void watchdogInterval();

    void controlRequest_data();
    void controlRequest();
    void answerPid_data();
    void answerPid();

    void unitWord_data();
    void unitWord();
    void unitFile_data();
    void unitFile();

    void serviceRun_data();
    void serviceRun();
    void controlSocketInTheWay_data();
    void controlSocketInTheWay();
    void instanceLock();
    void startFailure_data();
    void startFailure();
    void secondInstanceRefusesToStart();
    void unusableLockRefusesToStart_data();
    void unusableLockRefusesToStart();
};

void tst_QtService::commandLine_data()
{
    // The arguments are those after the program name, as parse() takes them. Rows with the action
    // Invalid still have to fill all columns, but commandLine() does not read their last three.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("account");
    QTest::addColumn<bool>("passwordGiven");
    QTest::addColumn<int>("code");

    using C = ServiceCommandLine;
    QTest::newRow("none") << QStringList() << int(C::Run) << QString() << false << 0;
    // Each entry yields two rows, one for each spelling, so eight entries give sixteen tests.
    // These actions take no value here, so the account stays empty and the code 0.
    const struct
    {
        const char *shortForm, *longForm;
        C::Action action;
    } simple[] = {
        { "-i", "-install", C::Install },
        { "-u", "-uninstall", C::Uninstall },
        { "-e", "-exec", C::Exec },
        { "-t", "-terminate", C::Terminate },
        { "-p", "-pause", C::Pause },
        { "-r", "-resume", C::Resume },
        { "-v", "-version", C::Version },
        { "-h", "-help", C::Help },
    };
    for (const auto &option : simple) {
        QTest::newRow(option.shortForm)
            << QStringList { option.shortForm } << int(option.action) << QString() << false << 0;
        QTest::newRow(option.longForm)
            << QStringList { option.longForm } << int(option.action) << QString() << false << 0;
    }
    // Help and version are also accepted with two dashes. That is not a general rule: --exec,
    // --install and --uninstall are among the invalid rows below.
    QTest::newRow("--help") << QStringList { "--help" } << int(C::Help) << QString() << false << 0;
    QTest::newRow("--version") << QStringList { "--version" } << int(C::Version) << QString()
                               << false << 0;
    QTest::newRow("-c 42") << QStringList { "-c", "42" } << int(C::Command) << QString() << false
                           << 42;
    // A word that begins with a dash is still read as the code when it follows -command, and not
    // as a further option.
    QTest::newRow("-command -7") << QStringList { "-command", "-7" } << int(C::Command) << QString()
                                 << false << -7;
    // The largest value an int can hold. One more, 2147483648, is in the invalid list, so the
    // parser has to refuse an overflow and not wrap or clamp it.
    QTest::newRow("-c largest") << QStringList { "-c", "2147483647" } << int(C::Command)
                                << QString() << false << 2147483647;
    QTest::newRow("-i account") << QStringList { "-i", "tavelle" } << int(C::Install) << "tavelle"
                                << false << 0;
    // The account shows the accepted punctuation: underscore, dash inside the name, and dot. Of
    // the password the test sees only that one was given.
    QTest::newRow("-install account password") << QStringList { "-install", "svc_tv-1.a", "secret" }
                                               << int(C::Install) << "svc_tv-1.a" << true << 0;

    // The groups are: unknown or misspelt options, codes that are not a plain decimal int, account
    // names, surplus words, and options that are repeated, lack their value or do not fit the
    // action. The account names matter most, since the name ends up in a unit file:
    // "line\nUser=root" would add a directive of its own there, and "-root" looks like an option.
    const QStringList invalid[] = {
        { "-x" },
        { "--exec" },
        { "exec" },
        { "-E" },
        { "-c" },
        { "-command", "x" },
        { "-c", "1.5" },
        { "-c", "0x10" },
        { "-c", " 5" },
        { "-c", "+5" },
        { "-c", "2147483648" },
        { "-c", "-" },
        { "-c", "5", "6" },
        { "-i", "a", "b", "c" },
        { "-i", "bad;name" },
        { "-i", "two words" },
        { "-i", "line\nUser=root" },
        { "-i", "-root" },
        { "-i", "" },
        { "-i", QString(33, u'a') },
        { "-e", "extra" },
        { "-t", "now" },
        { "-v", "x" },
        { "--version", "x" },
        { "--install" },
        { "--uninstall" },
        { "-v", "--json", "--json" },
        { "--status", "-json" },
        { "-t", "--json" },
        { "--data-root" },
        { "-v", "--data-root" },
        { "--data-root", "" },
        { "--data-root", "/a", "--data-root", "/b", "-v" },
        { "--config" },
        { "-v", "--config" },
        { "--config", "" },
        { "--config", "a.cfg", "--config", "b.cfg", "-e" },
        { "-check-config" },
    };
    for (const QStringList &arguments : invalid) {
        // The line break in one of the account rows is shown as | so that each row name stays on
        // one line of the test output.
        QTest::newRow(qPrintable("invalid: " + arguments.join(u' ').replace(u'\n', u'|')))
            << arguments << int(C::Invalid) << QString() << false << 0;
    }
}

void tst_QtService::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, action);

    const ServiceCommandLine parsed = ServiceCommandLine::parse(arguments);
    QCOMPARE(int(parsed.action), action);
    // For a usage error the parser promises only the action and a message, so nothing else is
    // compared.
    if (action == ServiceCommandLine::Invalid) {
        QVERIFY(!parsed.error.isEmpty());
        return;
    }
    QTEST(parsed.account, "account");
    QTEST(parsed.passwordGiven, "passwordGiven");
    QTEST(parsed.code, "code");
}

void tst_QtService::fileArguments_data()
{
    // The rows for options that name a file. One and two dashes are both accepted for backup and
    // restore, and the path is expected back exactly as typed: relative, with "..", or with a
    // blank in it. Nothing is resolved at this stage.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("file"); // empty for a usage error
    QTest::addColumn<bool>("dropBadRows");

    using C = ServiceCommandLine;
    QTest::newRow("--backup") << QStringList { "--backup", "copy.db" } << int(C::Backup)
                              << "copy.db" << false;
    QTest::newRow("-backup") << QStringList { "-backup", "/var/b/copy.db" } << int(C::Backup)
                             << "/var/b/copy.db" << false;
    QTest::newRow("--restore") << QStringList { "--restore", "../copy.db" } << int(C::Restore)
                               << "../copy.db" << false;
    QTest::newRow("-restore") << QStringList { "-restore", "a b.db" } << int(C::Restore) << "a b.db"
                              << false;
    QTest::newRow("--restore --drop-bad-rows")
        << QStringList { "--restore", "copy.db", "--drop-bad-rows" } << int(C::Restore) << "copy.db"
        << true;
    QTest::newRow("--check-config") << QStringList { "--check-config", "new/tvl.cfg" }
                                    << int(C::CheckConfig) << "new/tvl.cfg" << false;
    // Each file option takes exactly one nonempty name, and --drop-bad-rows goes with --restore
    // alone. A bare --check-config is not listed here because its name is optional;
    // statusAndDataRootOptions_data() has it as a valid row.
    const QStringList invalid[] = {
        { "--backup" },
        { "--backup", "" },
        { "--backup", "a", "b" },
        { "--restore" },
        { "--restore", "" },
        { "-restore", "a", "b" },
        { "--restore", "a", "--drop-bad-rows", "b" },
        { "--restore", "", "--drop-bad-rows" },
        { "--backup", "a", "--drop-bad-rows" },
        { "---backup", "a" },
        { "--check-config", "" },
        { "--check-config", "a", "b" },
    };
    for (const QStringList &arguments : invalid)
        QTest::newRow(qPrintable("invalid: " + arguments.join(u' ')))
            << arguments << int(C::Invalid) << QString() << false;
}

void tst_QtService::fileArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, action);

    const ServiceCommandLine parsed = ServiceCommandLine::parse(arguments);
    QCOMPARE(int(parsed.action), action);
    // Checks both directions at once: a usage error must carry a message, and a valid line must
    // not. The two comparisons below also run for invalid rows, so a refused line has to leave the
    // file empty and the flag unset.
    QCOMPARE(parsed.error.isEmpty(), action != ServiceCommandLine::Invalid);
    QTEST(parsed.file, "file");
    QTEST(parsed.dropBadRows, "dropBadRows");
}

void tst_QtService::statusAndDataRootOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("action");
    QTest::addColumn<bool>("json");
    QTest::addColumn<QString>("dataRoot");
    QTest::addColumn<int>("code");

    using C = ServiceCommandLine;
    // --status is no action of its own: it yields Version, as -v does, and --json only changes the
    // form of the answer.
    QTest::newRow("--status") << QStringList { "--status" } << int(C::Version) << false << QString()
                              << 0;
    QTest::newRow("--status --json")
        << QStringList { "--status", "--json" } << int(C::Version) << true << QString() << 0;
    QTest::newRow("-v --json") << QStringList { "-v", "--json" } << int(C::Version) << true
                               << QString() << 0;
    QTest::newRow("--check-config")
        << QStringList { "--check-config" } << int(C::CheckConfig) << false << QString() << 0;
    // The option may stand before, after or between the words of the action. The rows put it in
    // each place and check that the neighbours, such as the 9 of "-c 9", are still read correctly.
    QTest::newRow("data root first") << QStringList { "--data-root", "/srv/a", "-v", "--json" }
                                     << int(C::Version) << true << "/srv/a" << 0;
    QTest::newRow("data root last") << QStringList { "-c", "9", "--data-root", "rel/dir" }
                                    << int(C::Command) << false << "rel/dir" << 9;
    QTest::newRow("data root between") << QStringList { "-v", "--data-root", "/x", "--json" }
                                       << int(C::Version) << true << "/x" << 0;
    // The option does not choose an action, so without another word the result is the same Run
    // that an empty command line gives.
    QTest::newRow("data root alone runs the service")
        << QStringList { "--data-root", "/srv/a" } << int(C::Run) << false << "/srv/a" << 0;
    QTest::newRow("data root with -e")
        << QStringList { "-e", "--data-root", "/srv/b" } << int(C::Exec) << false << "/srv/b" << 0;
}

void tst_QtService::configOption_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("configFile");
    QTest::addColumn<QString>("file");

    using C = ServiceCommandLine;
    // Like --data-root, --config leaves the action alone: by itself it means Run, after -e it
    // means Exec.
    QTest::newRow("alone runs the service") << QStringList { "--config", "/etc/tavelle/tvl.cfg" }
                                            << int(C::Run) << "/etc/tavelle/tvl.cfg" << QString();
    QTest::newRow("after -e") << QStringList { "-e", "--config", "site.cfg" } << int(C::Exec)
                              << "site.cfg" << QString();
    QTest::newRow("with the data root") << QStringList { "--config", "a.cfg", "--data-root", "/r" }
                                        << int(C::Run) << "a.cfg" << QString();
    // --check-config's own file stays its own; --config names the service's.
    QTest::newRow("before --check-config FILE")
        << QStringList { "--config", "a.cfg", "--check-config", "b.cfg" } << int(C::CheckConfig)
        << "a.cfg"
        << "b.cfg";
    // The name after --check-config is optional. Here the next word is an option, so it must not
    // be taken as the file: file stays empty and a.cfg goes to configFile.
    QTest::newRow("after --check-config") << QStringList { "--check-config", "--config", "a.cfg" }
                                          << int(C::CheckConfig) << "a.cfg" << QString();
}

void tst_QtService::configOption()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, action);

    const ServiceCommandLine parsed = ServiceCommandLine::parse(arguments);
    // Checked before the action so that a refused line fails with the parser's own message and not
    // just with two unequal numbers.
    QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
    QCOMPARE(int(parsed.action), action);
    QTEST(parsed.configFile, "configFile");
    QTEST(parsed.file, "file");
}

void tst_QtService::statusAndDataRootOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, action);

    const ServiceCommandLine parsed = ServiceCommandLine::parse(arguments);
    QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
    QCOMPARE(int(parsed.action), action);
    QTEST(parsed.json, "json");
    QTEST(parsed.dataRoot, "dataRoot");
    QTEST(parsed.code, "code");
}

void tst_QtService::usageNamesEveryOption()
{
    const QString usage = ServiceCommandLine::usage(QStringLiteral("tavelle"));
    QVERIFY(usage.startsWith(QStringLiteral("Usage: tavelle")));
    // The texts include the value names and brackets, so the usage has to match in wording as well
    // as in options. The missing text doubles as the failure message.
    for (const char *option : { "-i, -install [account] [password]", "-u, -uninstall", "-e, -exec",
             "-t, -terminate", "-p, -pause", "-r, -resume", "-c, -command num",
             "-backup, --backup FILE", "-restore, --restore FILE [--drop-bad-rows]", "-v, -version",
             "-h, -help", "--config FILE" })
        QVERIFY2(usage.contains(QLatin1StringView(option)), option);
}

void tst_QtService::exitCodes_data()
{
    // Four exit codes are told apart: 0 for help, 1 for a request that could not be carried out, 2
    // for a usage error and 3 for a status query with no service running. The texts are fragments
    // to be found in each stream, while an empty list demands that the stream stays empty.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    // Texts that standard output and standard error hold.
    QTest::addColumn<QStringList>("output");
    QTest::addColumn<QStringList>("errors");

    const QString usage = QStringLiteral("Usage: tst_qtservice [option]");
    // Stops before the socket path, because the temporary directory has another name in each run.
    const QString notRunning = QStringLiteral("TestService is not running (nothing answers on ");
    QTest::newRow("-h") << QStringList { "-h" } << 0 << QStringList { usage } << QStringList();
    QTest::newRow("-help") << QStringList { "-help" } << 0 << QStringList { usage }
                           << QStringList();
    QTest::newRow("unknown option") << QStringList { "-bogus" } << 2 << QStringList()
                                    << QStringList { "unknown option '-bogus'", usage };
    QTest::newRow("command without code")
        << QStringList { "-command" } << 2 << QStringList()
        << QStringList { "-command takes one command code", usage };
    QTest::newRow("command with a bad code")
        << QStringList { "-c", "seven" } << 2 << QStringList()
        << QStringList { "'seven' is not a decimal integer", usage };
    QTest::newRow("-terminate, none running")
        << QStringList { "-terminate" } << 1 << QStringList() << QStringList { notRunning };
    QTest::newRow("-pause, none running")
        << QStringList { "-p" } << 1 << QStringList() << QStringList { notRunning };
    QTest::newRow("-resume, none running")
        << QStringList { "-r" } << 1 << QStringList() << QStringList { notRunning };
    QTest::newRow("-command, none running")
        << QStringList { "-c", "5" } << 1 << QStringList() << QStringList { notRunning };
    // The status commands follow the LSB: 3 when the service is not running.
    QTest::newRow("-version, none running")
        << QStringList { "-v" } << 3
        << QStringList { "Service: TestService\n", "Version: TestService 9.8.7 Build 6\n",
               "Status: not running (nothing answers on ", "/tvl.ctl)\n", "Unit: not installed (" }
        << QStringList();
    QTest::newRow("--status --json, none running")
        << QStringList { "--status", "--json" } << 3
        << QStringList { "\"running\": false", "\"service\": \"TestService\"",
               "\"version\": \"TestService 9.8.7 Build 6\"", "\"controlSocket\": \"",
               "\"problem\": \"nothing answers on " }
        << QStringList();
    // The unit's file name is the service name in lower case. The directory before it varies, so
    // the message is checked in two pieces.
    QTest::newRow("-uninstall, not installed")
        << QStringList { "-u" } << 1 << QStringList()
        << QStringList { "Not installed: there is no ", "testservice.service" };
}

void tst_QtService::exitCodes()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, output);
    QFETCH(QStringList, errors);
    // One empty directory serves as control directory and as unit directory. So there is no socket
    // to answer and no unit to find, whatever is installed on the machine that runs the tests.
    QTemporaryDir directory;
    ScopedEnvironment environment;
    environment.set("TESTSERVICE_UNIT_DIR", directory.path().toUtf8());

    RecordingService service(arguments, directory.path());
    service.setVersionLine(QStringLiteral("TestService 9.8.7 Build 6"));
    OutputCapture capture;
    const int exitCode = service.exec();
    // Restores the real streams before the first comparison. A failure reported while the capture
    // was still active would end up in the temporary file.
    capture.finish();

    QTEST(exitCode, "exitCode");
    // None of these command lines may start the service in this process, so no hook may have been
    // called, not even stop().
    QCOMPARE(service.calls, QStringList());
    const QString printed = capture.standardOutput();
    const QString complaints = capture.standardError();
    for (const QString &text : output)
        QVERIFY2(printed.contains(text), qPrintable(text + " missing from:\n" + printed));
    for (const QString &text : errors)
        QVERIFY2(complaints.contains(text), qPrintable(text + " missing from:\n" + complaints));
    // The loops above pass trivially for an empty list, so silence on a stream has to be checked
    // separately.
    if (output.isEmpty())
        QCOMPARE(printed, QString());
    if (errors.isEmpty())
        QCOMPARE(complaints, QString());
}

void tst_QtService::foregroundRecord_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("record");

    QTest::newRow("success") << int(QtServiceBase::Success) << "Service stopped"
                             << QByteArray("2024-03-09T07:05:03.042 Success: Service stopped\n");
    QTest::newRow("error") << int(QtServiceBase::Error) << "Failed"
                           << QByteArray("2024-03-09T07:05:03.042 Error: Failed\n");
    // The foreground format ends each record with one line feed of its own and leaves the text
    // alone. Text that already ends in one therefore gives two, and its inner lines get no prefix,
    // unlike in journalRecord().
    QTest::newRow("warning, lines kept") << int(QtServiceBase::Warning) << "two\nlines\n"
                                         << QByteArray("2024-03-09T07:05:03.042 Warning: "
                                                       "two\nlines\n\n");
    // The expected bytes are split before the e because a hexadecimal escape takes in as many hex
    // digits as follow: "\x9fe" would be read as one escape and not as \x9f and the letter.
    QTest::newRow("information, UTF-8") << int(QtServiceBase::Information) << "Gr\u00fc\u00dfe"
                                        << QByteArray("2024-03-09T07:05:03.042 Information: "
                                                      "Gr\xc3\xbc\xc3\x9f"
                                                      "e\n");
}

void tst_QtService::foregroundRecord()
{
    QFETCH(int, type);
    QFETCH(QString, text);
    // The millisecond is 42 and has to appear as .042, and the single digits of the date and time
    // have to be padded in the same way.
    const QDateTime time(QDate(2024, 3, 9), QTime(7, 5, 3, 42));
    QTEST(EventLog::foregroundRecord(time, QtServiceBase::MessageType(type), text), "record");
}

void tst_QtService::journalRecord_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<int>("priority");

    // The number in angle brackets is the syslog priority that the journal reads at the start of a
    // line. The last column holds the same priority as a constant, so that the prefix and
    // syslogPriority() cannot drift apart.
    QTest::newRow("error") << int(QtServiceBase::Error) << "Failed" << QByteArray("<3>Failed\n")
                           << LOG_ERR;
    QTest::newRow("warning") << int(QtServiceBase::Warning) << "Odd" << QByteArray("<4>Odd\n")
                             << LOG_WARNING;
    QTest::newRow("success") << int(QtServiceBase::Success) << "Service stopped"
                             << QByteArray("<5>Service stopped\n") << LOG_NOTICE;
    QTest::newRow("information") << int(QtServiceBase::Information) << "Note"
                                 << QByteArray("<6>Note\n") << LOG_INFO;
    // The journal takes each line of the stream as a record, so a prefix on the first line alone
    // would leave the others without their priority. The line feed at the end of the text closes
    // the last line and must not yield a fourth, empty record.
    QTest::newRow("every line prefixed, no empty line after the last")
        << int(QtServiceBase::Success) << "Tavelle 1.38.3.27\n Service started\nConfig Path: /x\n"
        << QByteArray("<5>Tavelle 1.38.3.27\n<5> Service started\n<5>Config Path: /x\n")
        << LOG_NOTICE;
    QTest::newRow("inner empty line kept")
        << int(QtServiceBase::Error) << "a\n\nb" << QByteArray("<3>a\n<3>\n<3>b\n") << LOG_ERR;
    // An empty text still gives one record that consists of the prefix alone, so the event is not
    // lost.
    QTest::newRow("empty text") << int(QtServiceBase::Warning) << "" << QByteArray("<4>\n")
                                << LOG_WARNING;
}

void tst_QtService::journalRecord()
{
    QFETCH(int, type);
    QFETCH(QString, text);
    QTEST(EventLog::journalRecord(QtServiceBase::MessageType(type), text), "record");
    QTEST(EventLog::syslogPriority(QtServiceBase::MessageType(type)), "priority");
}

void tst_QtService::journalEntry_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("entry");

    // Builds the expected datagram of the journal's native protocol. MESSAGE is written in the
    // binary form, also for a single line: the name, a line feed, the length in 8 bytes, the data
    // and a final line feed. The UTF-8 row shows why bytes matter: its text has 6 characters but 9
    // bytes.
    const auto entry = [](const char *priority, const QByteArray &message) {
        QByteArray length(8, '\0');
        // Lowest byte first, whatever the byte order of the machine. A message of 300 bytes,
        // 0x12c, would give 2c 01 and six zero bytes.
        for (int i = 0; i < 8; ++i)
            length[i] = char(quint64(message.size()) >> (8 * i));
        return QByteArray("PRIORITY=") + priority + "\nSYSLOG_IDENTIFIER=tavelle\nMESSAGE\n"
            + length + message + '\n';
    };
    QTest::newRow("one line") << int(QtServiceBase::Error) << "Failed" << entry("3", "Failed");
    // All line feeds at the end are dropped, here two, while the blank that begins the second line
    // stays.
    QTest::newRow("the start message, whole, without its last line feeds")
        << int(QtServiceBase::Success) << "Tavelle 1.38.3.27\n Service started\nConfig Path: /x\n\n"
        << entry("5", "Tavelle 1.38.3.27\n Service started\nConfig Path: /x");
    QTest::newRow("inner empty line kept")
        << int(QtServiceBase::Warning) << "a\n\nb" << entry("4", "a\n\nb");
    // The length counts bytes, not characters.
    QTest::newRow("UTF-8") << int(QtServiceBase::Information)
                           << QString::fromUtf8("caf\xc3\xa9\n\xe2\x82\xac")
                           << entry("6", "caf\xc3\xa9\n\xe2\x82\xac");
}

void tst_QtService::journalEntry()
{
    QFETCH(int, type);
    QFETCH(QString, text);
    QTEST(EventLog::journalEntry(QtServiceBase::MessageType(type), text, "tavelle"), "entry");
}

void tst_QtService::journalTakesMultiLineEventsWhole_data()
{
    QTest::addColumn<bool>("socketThere");
    QTest::newRow("native socket") << true;
    QTest::newRow("no native socket: the stream, line by line") << false;
}

void tst_QtService::journalTakesMultiLineEventsWhole()
{
    QFETCH(bool, socketThere);
    QTemporaryDir directory;
    // Plays the journal's native socket and keeps each datagram it receives. Where the row says
    // that there is no native socket, the log is given another path, and this one has to remain
    // without messages.
    NotifySocket journal(directory.path() + "/journal");
    QVERIFY(journal.isValid());
    QTemporaryFile stream;
    QVERIFY(stream.open());
    // Standard error is the stream the records go to, so it is led into a file for the duration of
    // the writes. No check that can leave the function may stand between here and the restoring
    // dup2(), or later output would still go to that file.
    const int savedError = ::dup(STDERR_FILENO);
    QVERIFY(savedError >= 0);
    ::dup2(stream.handle(), STDERR_FILENO);
    EventLog::setDestination(
        EventLog::Journal, "Tavelle", socketThere ? journal.path() : directory.path() + "/nothing");
    // Opens the file anew for each reading. The new descriptor has its own offset, whereas reading
    // through stream would move the offset it shares with standard error and so the place of the
    // next write.
    const auto written = [&] {
        QFile file(stream.fileName());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("unreadable");
    };
    // One event before and one after the entry of several lines. Both have a single line and go to
    // the stream in either row, so the test shows where the entry goes and that the order around
    // it holds.
    EventLog::write(QtServiceBase::Information, "before");
    EventLog::write(QtServiceBase::Success, "Tavelle 1.38.3.27\n Service started\n");
    // The records before the entry were written out before it was sent.
    const QByteArray beforeEntry = written();
    EventLog::write(QtServiceBase::Error, "after");
    // Writes out what the log may still hold, while standard error is still the file. beforeEntry
    // was read without this call on purpose, to see what sending the entry wrote by itself.
    EventLog::flush();
    ::dup2(savedError, STDERR_FILENO);
    ::close(savedError);
    // The destination belongs to the whole process, so it is set back for the tests that follow.
    // This happens before the comparisons, because a failing one leaves the function at once.
    EventLog::setDestination(EventLog::StandardError, "Tavelle", "/run/systemd/journal/socket");

    const QByteArray lines = written();
    // With the socket present the middle event arrives there whole and leaves no trace in the
    // stream. Without it the same event appears between the other two, split into lines that each
    // bear the prefix <5>.
    if (socketThere) {
        QCOMPARE(beforeEntry, QByteArray("<6>before\n"));
        QCOMPARE(journal.messages(),
            QByteArrayList { EventLog::journalEntry(QtServiceBase::Success,
                "Tavelle 1.38.3.27\n Service started", program_invocation_short_name) });
        QCOMPARE(lines, QByteArray("<6>before\n<3>after\n"));
    } else {
        QCOMPARE(journal.messages(), QByteArrayList());
        QCOMPARE(
            lines, QByteArray("<6>before\n<5>Tavelle 1.38.3.27\n<5> Service started\n<3>after\n"));
    }
}

void tst_QtService::journalStream_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<bool>("matches");

    // The variable has the form device:inode, compared with 2049 and 123456789012. The mismatching
    // rows change one part each, by one, so that a comparison of just one half would be found out.
    QTest::newRow("same") << QByteArray("2049:123456789012") << true;
    QTest::newRow("other inode") << QByteArray("2049:123456789013") << false;
    QTest::newRow("other device") << QByteArray("2050:123456789012") << false;
    QTest::newRow("unset") << QByteArray() << false;
    QTest::newRow("no colon") << QByteArray("2049123456789012") << false;
    QTest::newRow("no device") << QByteArray(":123456789012") << false;
    QTest::newRow("no inode") << QByteArray("2049:") << false;
    QTest::newRow("not numbers") << QByteArray("dev:ino") << false;
    QTest::newRow("trailing text") << QByteArray("2049:123456789012x") << false;
}

void tst_QtService::journalStream()
{
    QFETCH(QByteArray, variable);
    // The inode number does not fit in 32 bits, so a parser that cut it down would fail the
    // matching row.
    QTEST(EventLog::matchesJournalStream(variable, 2049, 123456789012ULL), "matches");
}

void tst_QtService::notifyEncoding_data()
{
    using Assignments = QList<ServiceNotifier::Assignment>;
    QTest::addColumn<Assignments>("assignments");
    QTest::addColumn<QByteArray>("message");

    QTest::newRow("ready") << Assignments { { "READY", "1" } } << QByteArray("READY=1");
    QTest::newRow("ready with status")
        << Assignments { { "READY", "1" }, { "STATUS", "Serving 3 radios" } }
        << QByteArray("READY=1\nSTATUS=Serving 3 radios");
    // Assignments are separated by line feeds, so one inside a value would be read as the start of
    // another. Both \n and \r become blanks: the text stays legible as part of STATUS and
    // WATCHDOG=trigger has no effect.
    QTest::newRow("a line break cannot start an assignment")
        << Assignments { { "STATUS", "two\nWATCHDOG=trigger\r" } }
        << QByteArray("STATUS=two WATCHDOG=trigger ");
    // An empty value must still be sent, since leaving the assignment out would keep the old
    // status text on display.
    QTest::newRow("empty status clears it")
        << Assignments { { "STATUS", "" } } << QByteArray("STATUS=");
    QTest::newRow("UTF-8") << Assignments { { "STATUS", "\u00e9" } }
                           << QByteArray("STATUS=\xc3\xa9");
}

void tst_QtService::notifyEncoding()
{
    using Assignments = QList<ServiceNotifier::Assignment>;
    QFETCH(Assignments, assignments);
    QTEST(ServiceNotifier::encode(assignments), "message");
}

void tst_QtService::notifyAddress_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("address");

    QTest::newRow("path") << QByteArray("/run/systemd/notify") << QByteArray("/run/systemd/notify");
    // The @ stands for the leading NUL of an abstract socket name. The expected value starts with
    // that NUL, so its length has to be given: 1 + 35 characters make 36. Without the length the
    // array would be empty.
    QTest::newRow("abstract") << QByteArray("@/org/freedesktop/systemd1/notify/42")
                              << QByteArray("\0/org/freedesktop/systemd1/notify/42", 36);
    QTest::newRow("unset") << QByteArray() << QByteArray();
    QTest::newRow("relative") << QByteArray("run/notify") << QByteArray();
    QTest::newRow("bare at") << QByteArray("@") << QByteArray();
    // The limits come from the 108 bytes of sun_path. A file path needs room for its closing NUL,
    // so 1 + 106 = 107 bytes is the longest; an abstract name is measured by its length and may
    // fill all 108. One byte more gives an empty address, as does a variable that is unset or
    // malformed.
    QTest::newRow("longest path") << '/' + QByteArray(106, 'p') << '/' + QByteArray(106, 'p');
    QTest::newRow("path too long") << '/' + QByteArray(107, 'p') << QByteArray();
    QTest::newRow("longest abstract") << '@' + QByteArray(107, 'a') << '\0' + QByteArray(107, 'a');
    QTest::newRow("abstract too long") << '@' + QByteArray(108, 'a') << QByteArray();
}

void tst_QtService::notifyAddress()
{
    QFETCH(QByteArray, variable);
    QTEST(ServiceNotifier::socketAddress(variable), "address");
}

void tst_QtService::watchdogInterval_data()
{
    QTest::addColumn<QByteArray>("usec");
    QTest::addColumn<QByteArray>("pid");
    QTest::addColumn<int>("interval");

    // The variable is in microseconds and the result in milliseconds, halved so that a ping comes
    // well before the deadline: 30000000 us are 30000 ms, half of which is 15000.
    QTest::newRow("half of 30 s") << QByteArray("30000000") << QByteArray() << 15000;
    // The process number says for whom the watchdog is meant. The test passes 4242 as its own
    // number, so this row matches; an empty variable means no restriction, and another or
    // unreadable number switches the pings off.
    QTest::newRow("for this process") << QByteArray("30000000") << QByteArray("4242") << 15000;
    QTest::newRow("for another process") << QByteArray("30000000") << QByteArray("4243") << 0;
    QTest::newRow("bad pid") << QByteArray("30000000") << QByteArray("x") << 0;
    QTest::newRow("unset") << QByteArray() << QByteArray() << 0;
    QTest::newRow("zero") << QByteArray("0") << QByteArray() << 0;
    QTest::newRow("negative") << QByteArray("-5") << QByteArray() << 0;
    QTest::newRow("not a number") << QByteArray("30s") << QByteArray() << 0;
    // Half of 1 ms would round down to 0, which is the value for no watchdog. The result is raised
    // to 1 so that a very short deadline does not turn the pings off.
    QTest::newRow("under a millisecond still pings") << QByteArray("1000") << QByteArray() << 1;
}

void tst_QtService::watchdogInterval()
{
    QFETCH(QByteArray, usec);
    QFETCH(QByteArray, pid);
    QTEST(ServiceNotifier::watchdogInterval(usec, pid, 4242), "interval");
}

void tst_QtService::controlRequest_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("code");

    QTest::newRow("status") << QByteArray("status") << true << int(ControlRequest::Status) << 0;
    QTest::newRow("terminate") << QByteArray("terminate") << true << int(ControlRequest::Terminate)
                               << 0;
    QTest::newRow("pause") << QByteArray("pause") << true << int(ControlRequest::Pause) << 0;
    QTest::newRow("resume") << QByteArray("resume") << true << int(ControlRequest::Resume) << 0;
    QTest::newRow("command") << QByteArray("command 128") << true << int(ControlRequest::Command)
                             << 128;
    // The smallest int. In C++ the minus is applied to the literal 2147483648, which does not fit
    // an int, hence the LL and the cast.
    QTest::newRow("negative command") << QByteArray("command -2147483648") << true
                                      << int(ControlRequest::Command) << int(-2147483648LL);
    // Requests are matched exactly: case counts, one blank separates the word from its number, and
    // nothing may precede or follow. The eleven-digit row has the value 1 and is refused all the
    // same.
    const char *invalid[] = { "", "Status", " status", "status ", "status\r", "stop", "command",
        "command ", "command  5", "command x", "command 5 6", "command 2147483648",
        "command 00000000001", "command +5" };
    for (const char *line : invalid)
        QTest::newRow(qPrintable(QStringLiteral("invalid '%1'").arg(QLatin1StringView(line))))
            << QByteArray(line) << false << 0 << 0;
    // The explicit length of 7 keeps the bytes after the NUL. The parser has to look at the whole
    // array, as a comparison that stopped at the NUL would take this for a valid pause.
    QTest::newRow("invalid: embedded NUL") << QByteArray("pause\0x", 7) << false << 0 << 0;

    QTest::newRow("backup") << QByteArray("backup /var/backups/tvl copy.db") << true
                            << int(ControlRequest::Backup) << 0;
    // The slash and MaximumPathLength - 1 letters make exactly the permitted length. The last
    // entry of invalidBackups is one byte longer and has to be refused.
    QTest::newRow("backup, longest path")
        << "backup /" + QByteArray(ControlRequest::MaximumPathLength - 1, 'p') << true
        << int(ControlRequest::Backup) << 0;
    // The queries: a lookup's key is the rest of the line; a list's fields are one word each.
    QTest::newRow("lookup") << QByteArray("lookup 1122334455667788") << true
                            << int(ControlRequest::Lookup) << 0;
    QTest::newRow("lookup with blanks") << QByteArray("lookup {WACN: 0x1, System: 0x2, Unit: 0x3}")
                                        << true << int(ControlRequest::Lookup) << 0;
    // The fields are the number of entries, a state and the key to continue after, with a dash for
    // a field that is not used. All three have to be present, since "list 100" alone is invalid.
    QTest::newRow("list, first page")
        << QByteArray("list 100 - -") << true << int(ControlRequest::List) << 0;
    QTest::newRow("list, by state after a key")
        << QByteArray("list 1000 lost 0102030405060708") << true << int(ControlRequest::List) << 0;
    QTest::newRow("reload") << QByteArray("reload") << true << int(ControlRequest::Reload) << 0;
    // Together with the valid rows these fix the range of the count: 1000 is accepted, while 0,
    // 1001 and negative numbers are not. "list 5  -" and "list 5 - " each have an empty field
    // where a word is required.
    const char *invalidQueries[] = { "lookup", "lookup ", "lookup  ", "list", "list 100",
        "list 100 - - -", "list 0 - -", "list 1001 - -", "list -1 - -", "list x - -", "list 5  -",
        "list 5 - ", "reload now", "Reload" };
    for (const char *line : invalidQueries)
        QTest::newRow(qPrintable(QStringLiteral("invalid '%1'").arg(QLatin1StringView(line))))
            << QByteArray(line) << false << 0 << 0;
    QTest::newRow("invalid: lookup with a line break")
        << QByteArray("lookup a\rb") << false << 0 << 0;

    // A backup path has to be absolute, so a relative one and one that begins with ~ are refused.
    // Line breaks and NUL bytes are refused too; the length 11 keeps the NUL and the letter after
    // it in the array.
    const QByteArray invalidBackups[] = { "backup", "backup ", "backup copy.db", "backup ./copy.db",
        "backup ~/copy.db", "backup /a\rb", QByteArray("backup /a\0b", 11),
        "backup /" + QByteArray(ControlRequest::MaximumPathLength, 'p') };
    // The row name is cut to 40 characters, because the last line is longer than the longest
    // permitted path.
    for (const QByteArray &line : invalidBackups)
        QTest::newRow(
            qPrintable(QStringLiteral("invalid '%1'").arg(QString::fromLatin1(line.left(40)))))
            << line << false << 0 << 0;
}

void tst_QtService::controlRequest()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, valid);

    const std::optional<ControlRequest> request = ControlRequest::parse(line);
    QCOMPARE(request.has_value(), valid);
    if (!valid)
        return;
    QTEST(int(request->kind), "kind");
    QTEST(request->code, "code");
    // Both "backup " and "lookup " are 7 bytes long, so sliced(7) is the argument as it was sent.
    // It has to survive the parsing unchanged, blanks included.
    if (request->kind == ControlRequest::Backup)
        QCOMPARE(QFile::encodeName(request->path), line.sliced(7));
    if (request->kind == ControlRequest::Lookup)
        QCOMPARE(request->key.toUtf8(), line.sliced(7));
    // What the controlling side sends is what the service reads.
    QCOMPARE(request->line(), line + '\n');
}

void tst_QtService::answerPid_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<qint64>("pid");

    QTest::newRow("running") << QByteArray("running 4242") << qint64(4242);
    QTest::newRow("other word") << QByteArray("stopping 4242") << qint64(0);
    QTest::newRow("no pid") << QByteArray("running ") << qint64(0);
    QTest::newRow("no blank") << QByteArray("running4242") << qint64(0);
    QTest::newRow("not a number") << QByteArray("running 42x") << qint64(0);
    // 0 is the result for an answer without a usable process number, so "running 0" cannot be told
    // from an error, and need not be: no service has that number.
    QTest::newRow("zero") << QByteArray("running 0") << qint64(0);
    QTest::newRow("error") << QByteArray("error unknown request") << qint64(0);
}

void tst_QtService::answerPid()
{
    QFETCH(QByteArray, answer);
    QTEST(ControlRequest::pidInAnswer(answer, "running"), "pid");
}

void tst_QtService::unitWord_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("dollarExpands");
    QTest::addColumn<QString>("word");

    QTest::newRow("plain path") << "/usr/sbin/tavelle" << true << "/usr/sbin/tavelle";
    QTest::newRow("assignment") << "TAVELLE_DATA_ROOT=/srv/x" << false
                                << "TAVELLE_DATA_ROOT=/srv/x";
    // A word that holds more than plain characters is put in double quotes as a whole; without
    // them systemd would split this path at the blank.
    QTest::newRow("blank") << "/opt/my app" << true << "\"/opt/my app\"";
    QTest::newRow("quote and backslash") << "/a\"b\\c" << false << "\"/a\\\"b\\\\c\"";
    // The percent sign begins a specifier in unit files, so it is doubled whatever the second
    // column says. The dollar sign is expanded in command lines only, so it is doubled in the next
    // row and left alone in the one after.
    QTest::newRow("specifier") << "/data/100%n" << false << "\"/data/100%%n\"";
    QTest::newRow("dollar in a command") << "/opt/$HOME/x" << true << "\"/opt/$$HOME/x\"";
    QTest::newRow("dollar elsewhere") << "/opt/$HOME/x" << false << "\"/opt/$HOME/x\"";
    // A real line break would end the directive and make User=root one of its own. Written as \x0a
    // it stays inside the quotes.
    QTest::newRow("line break") << "/a\nUser=root" << false << "\"/a\\x0aUser=root\"";
    QTest::newRow("semicolon") << "/a;b" << true << "\"/a;b\"";
    // Two quotes keep an empty value as a word; written bare it would vanish.
    QTest::newRow("empty") << "" << false << "\"\"";
}

void tst_QtService::unitWord()
{
    QFETCH(QString, value);
    QFETCH(bool, dollarExpands);
    QTEST(UnitFile::word(value, dollarExpands), "word");
}

void tst_QtService::unitFile_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("dataRoot");
    QTest::addColumn<QString>("dataDirectory");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");

    // StateDirectory is relative to /var/lib, so it can express the default directory and nothing
    // else. The next row has a data root of its own, and there the directive must be absent.
    // ReadWritePaths appears in both, since ProtectSystem=strict leaves the file system read-only
    // apart from what is exempted.
    QTest::newRow("defaults") << QString() << QString() << "/var/lib/Kestrane/Tavelle"
                              << QStringList { "StateDirectory=Kestrane/Tavelle",
                                     "StateDirectoryMode=0700",
                                     "ReadWritePaths=/var/lib/Kestrane/Tavelle" }
                              << QStringList { "User=", "Environment=" };
    QTest::newRow("account and data root")
        << "tavelle"
        << "/srv/data"
        << "/srv/data/Kestrane/Tavelle"
        << QStringList { "User=tavelle", "Environment=TAVELLE_DATA_ROOT=/srv/data",
               "ReadWritePaths=/srv/data/Kestrane/Tavelle" }
        << QStringList { "StateDirectory=", "StateDirectoryMode=" };
    // One path with a blank, a percent sign, a quote and a dollar sign. The quotes enclose the
    // whole assignment and not just the value, and the dollar stays single because it is not
    // expanded in Environment.
    QTest::newRow("awkward data root")
        << QString() << "/srv/my data/50%\"$x"
        << "/srv/my data/50%\"$x/Kestrane/Tavelle"
        << QStringList { "Environment=\"TAVELLE_DATA_ROOT=/srv/my data/50%%\\\"$x\"",
               "ReadWritePaths=\"/srv/my data/50%%\\\"$x/Kestrane/Tavelle\"" }
        << QStringList { "StateDirectory=", "User=" };
    QTest::newRow("no data directory") << QString() << QString() << QString() << QStringList()
                                       << QStringList { "ReadWritePaths=", "StateDirectory=" };
}

void tst_QtService::unitFile()
{
    QFETCH(QString, account);
    QFETCH(QString, dataRoot);
    QFETCH(QString, dataDirectory);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);

    UnitFile unit;
    // The line break has to become a blank and the percent sign has to be doubled, or the text
    // would spill onto a line of its own and "% " would be read as a specifier.
    unit.description = QStringLiteral("Tavelle 1.38.3 Build 27Maintains\n100% of it");
    // The blank forces quotes and the dollar sign has to be doubled, as this goes into ExecStart.
    // In ExecReload, by contrast, $MAINPID keeps its single dollar because systemd is meant to
    // replace it.
    unit.executable = QStringLiteral("/opt/tv $1/tavelle");
    unit.account = account;
    unit.dataRootVariable = QStringLiteral("TAVELLE_DATA_ROOT");
    unit.dataRoot = dataRoot;
    unit.dataDirectory = dataDirectory;
    const QString text = unit.text();
    const QStringList lines = text.split(u'\n');

    QVERIFY(text.endsWith(QStringLiteral("\nWantedBy=multi-user.target\n")));
    // Added to the row's own list, so these lines are demanded in each row. They are compared as
    // whole lines, which catches a stray blank or a value with something after it.
    present << "[Unit]"
            << "Description=Tavelle 1.38.3 Build 27Maintains 100%% of it"
            << "[Service]"
            << "Type=notify"
            << "ExecStart=\"/opt/tv $$1/tavelle\""
            << "ExecReload=/bin/kill -HUP $MAINPID"
            << "Restart=on-failure"
            << "WatchdogSec=30"
            << "LimitNOFILE=65536"
            << "NoNewPrivileges=yes"
            << "ProtectSystem=strict"
            << "ProtectHome=yes"
            << "PrivateTmp=yes"
            << "PrivateDevices=yes"
            << "RestrictAddressFamilies=AF_INET AF_UNIX"
            << "[Install]";
    for (const QString &line : std::as_const(present))
        QVERIFY2(lines.contains(line), qPrintable(line + " missing from:\n" + text));
    // These are beginnings of lines, so "User=" excludes the directive with whatever value.
    for (const QString &start : std::as_const(absent)) {
        for (const QString &line : lines)
            QVERIFY2(!line.startsWith(start), qPrintable(line));
    }
    // Each directive once, and every line inside a section; a comment stands on a line of its
    // own.
    QStringList keys;
    for (const QString &line : lines) {
        if (line.isEmpty() || line.startsWith(u'[') || line.startsWith(u'#'))
            continue;
        // A line that is neither empty nor a heading nor a comment has to be a directive. The
        // remains of a broken description would be caught here.
        QVERIFY2(line.contains(u'='), qPrintable(line));
        keys << line.section(u'=', 0, 0);
    }
    // removeDuplicates() returns how many entries it removed, so 0 means that no key occurred
    // twice in the file.
    QCOMPARE(keys.removeDuplicates(), 0);
}

void tst_QtService::serviceRun_data()
{
    QTest::addColumn<QString>("ending");
    QTest::newRow("SIGTERM") << "SIGTERM";
    QTest::newRow("SIGINT") << "SIGINT";
    QTest::newRow("terminate request") << "terminate";
}

void tst_QtService::serviceRun()
{
    QFETCH(QString, ending);
    QTemporaryDir root;
    // Neither of the two levels exists yet, so the framework has to create them before it can
    // place its socket there.
    const QString directory = root.path() + "/control/dir";
    const QString socketPath = directory + "/tvl.ctl";
    NotifySocket notify(root.path() + "/notify");
    QVERIFY(notify.isValid());
    ScopedEnvironment environment;
    environment.set("NOTIFY_SOCKET", notify.path().toUtf8());
    // 100000 us are 100 ms, which by the rule of watchdogInterval() means a ping about every 50
    // ms, so one turns up early in the run.
    environment.set("WATCHDOG_USEC", "100000");
    LogCapture log;

    // Paired by position with expectedAnswers below, so a request and its answer are added
    // together. "command 5" is well formed but refused by the service, whereas "Pause" and the two
    // after it do not parse. The last line is one byte over the limit and gets an answer of its
    // own.
    const QByteArrayList requests = {
        "status\n",
        "pause\n",
        "resume\n",
        "command 7\n",
        "command -3\n",
        "command 5\n",
        "Pause\n",
        "command\n",
        "command 2147483648\n",
        QByteArray(ControlRequest::MaximumLength + 1, 'x') + '\n',
    };
    const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid());
    const QByteArrayList expectedAnswers = {
        "running " + pid,
        "ok",
        "ok",
        "ok",
        "ok",
        "error unknown command 5",
        "error unknown request",
        "error unknown request",
        "error unknown request",
        "error request too long",
    };

    // Written by the manager thread, read here once it has been joined.
    QByteArrayList answers;
    // Stays -1 if no socket is found at the path, which makes the comparison with 0600 fail.
    int socketMode = -1;
    QByteArray terminateAnswer;
    QByteArray reportAnswer;
    bool reloaded = false, watchdog = false, stopping = false;

    // Runs beside the service, whose event loop occupies the test's own thread. It starts before
    // the service exists and is held back by the wait for READY=1. It makes no comparisons itself,
    // since a Qt Test macro would only leave the lambda; it fills variables that are checked
    // later.
    std::thread manager([&] {
        const qsizetype ready = notify.waitForLine("READY=1", 20000);
        struct stat status;
        // lstat() looks at the entry itself, so a symbolic link to a socket would not pass for
        // one. The mask keeps the permission bits along with set-id and sticky.
        if (ready >= 0 && ::lstat(QFile::encodeName(socketPath).constData(), &status) == 0
            && S_ISSOCK(status.st_mode))
            socketMode = int(status.st_mode & 07777);
        // The requests and SIGHUP are sent only after READY=1, as a SIGHUP without a handler would
        // end the whole test program. If readiness never comes, this part is skipped but the
        // ending below is still sent, so that exec() can return.
        if (ready >= 0) {
            for (const QByteArray &request : requests)
                answers << ControlClient::send(socketPath, request).answer;
            // Taken before the reload, so the report has to show "resumed", the status left by the
            // last hook that changed it.
            reportAnswer = ControlClient::send(socketPath, "report\n").answer;
            ::kill(::getpid(), SIGHUP);
            // The search begins after the first READY=1. From the start of the list it would find
            // that one again and claim a reload that had not finished.
            reloaded = notify.waitForLine("READY=1", 20000, ready + 1) >= 0;
            watchdog = notify.waitForLine("WATCHDOG=1", 20000) >= 0;
        }
        if (ending == "terminate")
            terminateAnswer = ControlClient::send(socketPath, "terminate\n").answer;
        else
            ::kill(::getpid(), ending == "SIGINT" ? SIGINT : SIGTERM);
        stopping = notify.waitForLine("STOPPING=1", 20000) >= 0;
    });

    RecordingService service({ "-e" }, directory);
    int exitCode = -1;
    {
        RunGuard guard;
        exitCode = service.exec();
    }
    // Has to come before the first comparison. A failing one returns from the function, and
    // destroying a thread that has not been joined ends the program. The join also makes the
    // thread's variables visible here.
    manager.join();

    QCOMPARE(exitCode, 0);
    // The refused requests, the status query and the report leave no entry: only accepted work
    // reaches the hooks.
    QCOMPARE(service.calls,
        QStringList({ "start", "pause", "resume", "command 7", "command -3", "reload", "stop" }));
    QCOMPARE(answers, expectedAnswers);
    // The service's own report, with the framework's fields added.
    QVERIFY2(reportAnswer.startsWith("report {"), reportAnswer.constData());
    // "report " is 7 bytes long; what follows has to be one JSON object.
    const QJsonObject report = QJsonDocument::fromJson(reportAnswer.mid(7)).object();
    QCOMPARE(report.value("pid").toInteger(), QCoreApplication::applicationPid());
    QCOMPARE(report.value("state").toString(), "resumed");
    QVERIFY(report.value("uptimeSeconds").toInteger() >= 0);
    if (ending == "terminate")
        QCOMPARE(terminateAnswer, "stopping " + pid);
    // Read and write for the owner alone, because whoever can connect to the socket can stop the
    // service.
    QCOMPARE(socketMode, 0600);
    QVERIFY2(!QFile::exists(socketPath), "the control socket outlived the service");

    QVERIFY(reloaded);
    QVERIFY(watchdog);
    QVERIFY(stopping);
    // Without the pings the sequence is fixed: ready, paused, resumed, reloading, ready again, the
    // new status, stopping. Each index below depends on it.
    const QByteArrayList messages = withoutWatchdog(notify.messages());
    QCOMPARE(messages.size(), 7);
    QCOMPARE(messages.at(0), "READY=1\nSTATUS=idle");
    // A pause and a resume show at once, not at the next poll.
    QCOMPARE(messages.at(1), "STATUS=paused");
    QCOMPARE(messages.at(2), "STATUS=resumed");
    // Both assignments have to arrive in one message, as systemd expects the time stamp together
    // with RELOADING=1.
    const QByteArrayList reloading = messages.at(3).split('\n');
    QCOMPARE(reloading.size(), 2);
    QCOMPARE(reloading.at(0), "RELOADING=1");
    QVERIFY2(reloading.at(1).startsWith("MONOTONIC_USEC="), reloading.at(1));
    // 15 is the length of "MONOTONIC_USEC=". Text that is not a number gives 0, which the next
    // check refuses.
    const qint64 usec = reloading.at(1).mid(15).toLongLong();
    QVERIFY(usec > 0 && usec <= monotonicMicroseconds());
    QCOMPARE(messages.at(4), "READY=1");
    QCOMPARE(messages.at(5), "STATUS=reloaded");
    QCOMPARE(messages.at(6), "STOPPING=1");
    QCOMPARE(log.entries.size(), 0);
}

void tst_QtService::controlSocketInTheWay_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::addColumn<bool>("controlled");
    QTest::addColumn<int>("logType");
    QTest::addColumn<QString>("logText");

    // A log type of -1 means that nothing may be logged. The %1 in the expected texts is filled
    // with the socket path, which is known only once the test has made its directory.
    QTest::newRow("nothing") << "nothing" << true << -1 << QString();
    QTest::newRow("stale socket") << "stale socket" << true << -1 << QString();
    QTest::newRow("regular file") << "regular file" << false << int(QtServiceBase::Warning)
                                  << "Control socket not started: %1 is in the way";
    QTest::newRow("another instance")
        << "another instance" << false << int(QtServiceBase::Error)
        << "Another instance of TestService is running (control socket %1); this one runs "
           "without control";
}

void tst_QtService::controlSocketInTheWay()
{
    QFETCH(QString, obstacle);
    QFETCH(bool, controlled);
    QFETCH(int, logType);
    QFETCH(QString, logText);

    QTemporaryDir root;
    const QString socketPath = root.path() + "/tvl.ctl";
    int listener = -1;
    if (obstacle == "regular file") {
        QFile file(socketPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("keep me");
    } else if (obstacle == "stale socket") {
        // The result is -1 here even on success, so the check that follows looks for the file.
        bindSocket(socketPath, false);
        QVERIFY(QFile::exists(socketPath));
    } else if (obstacle == "another instance") {
        listener = bindSocket(socketPath, true);
        QVERIFY(listener >= 0);
    }
    // Remembers the inode of the obstacle. A file that was deleted and created anew would normally
    // have another one, so the comparison at the end shows whether it was left in place.
    struct stat before;
    const bool existed = ::lstat(QFile::encodeName(socketPath).constData(), &before) == 0;

    NotifySocket notify(root.path() + "/notify");
    QVERIFY(notify.isValid());
    ScopedEnvironment environment;
    environment.set("NOTIFY_SOCKET", notify.path().toUtf8());
    LogCapture log;

    QByteArray answer;
    std::thread manager([&] {
        // Asks for the status only where the service owns the socket; in the row with another
        // instance the listener of this test never accepts, so no answer would come. The SIGTERM
        // that follows is sent in each row.
        if (notify.waitForLine("READY=1", 20000) >= 0 && controlled)
            answer = ControlClient::send(socketPath, "status\n").answer;
        ::kill(::getpid(), SIGTERM);
    });
    RecordingService service({ "-e" }, root.path());
    int exitCode = -1;
    {
        RunGuard guard;
        exitCode = service.exec();
    }
    manager.join();
    if (listener >= 0)
        ::close(listener);

    // A missing control socket is no reason to fail: the service starts, stops and ends with 0 in
    // all four rows.
    QCOMPARE(exitCode, 0);
    QCOMPARE(service.calls, QStringList({ "start", "stop" }));
    if (controlled)
        QCOMPARE(answer, "running " + QByteArray::number(QCoreApplication::applicationPid()));
    if (logType < 0) {
        QCOMPARE(log.entries.size(), 0);
        // Covers the stale file too: the service replaced it with its own socket and removed that
        // one at the end.
        QVERIFY(!QFile::exists(socketPath));
    } else {
        QCOMPARE(log.entries.size(), 1);
        QCOMPARE(int(log.entries.first().first), logType);
        QCOMPARE(log.entries.first().second, logText.arg(socketPath));
        // What was in the way is left as it was.
        struct stat after;
        QVERIFY(existed);
        QVERIFY(::lstat(QFile::encodeName(socketPath).constData(), &after) == 0);
        QCOMPARE(after.st_ino, before.st_ino);
    }
}

void tst_QtService::instanceLock()
{
    QTemporaryDir directory;
    const QString path = directory.path() + "/tvl.lock";
    InstanceLock first;
    QCOMPARE(first.acquire(path), InstanceLock::Acquired);
    // A lock belongs to its open file, so a second one in this very process is refused too.
    InstanceLock second;
    QCOMPARE(second.acquire(path), InstanceLock::HeldByAnother);
    // The holder is this very process, so the expected number is its own.
    QCOMPARE(second.holder(), QCoreApplication::applicationPid());
    first.release();
    // The same object can try again after a refusal, and a released lock is free at once.
    QCOMPARE(second.acquire(path), InstanceLock::Acquired);

    InstanceLock nowhere;
    // The directory is missing and is not created. This has to be Failed and not HeldByAnother,
    // since the two lead to different messages at a start.
    QCOMPARE(nowhere.acquire(directory.path() + "/missing/tvl.lock"), InstanceLock::Failed);
    QVERIFY2(nowhere.problem().contains(directory.path() + "/missing/tvl.lock: "),
        qPrintable(nowhere.problem()));
}

void tst_QtService::startFailure_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("calls");
    // stop() is expected after a failed start as well, so a service has to cope with being stopped
    // when its start got only part of the way.
    QTest::newRow("failed") << "Database file /d/tvl.db cannot be opened: Permission denied" << 1
                            << QStringList { "start", "stop" };
    QTest::newRow("started") << QString() << 0 << QStringList { "start", "stop" };
}

// Under the service manager a start that cannot do its job ends the process, so that the
// manager marks the unit failed; one that can runs until it is stopped.
void tst_QtService::startFailure()
{
    QFETCH(QString, failure);
    QTemporaryDir root;
    NotifySocket notify(root.path() + "/notify");
    QVERIFY(notify.isValid());
    ScopedEnvironment environment;
    environment.set("NOTIFY_SOCKET", notify.path().toUtf8());
    LogCapture log;

    // No arguments means the action Run, the way the service manager starts it, and not the
    // foreground run that -e asks for.
    RecordingService service({}, root.path() + "/data");
    service.failure = failure;
    std::thread manager;
    // Only the successful start needs someone to end it. In the other row READY=1 never comes, so
    // a thread would wait out its 20 s and then send SIGTERM to a test program that no longer has
    // a service running.
    if (failure.isEmpty())
        manager = std::thread([&] {
            notify.waitForLine("READY=1", 20000);
            ::kill(::getpid(), SIGTERM);
        });
    int exitCode = -1;
    {
        RunGuard guard;
        exitCode = service.exec();
    }
    // A thread object that was never given a function is not joinable, and join() on it would
    // throw.
    if (manager.joinable())
        manager.join();

    QTEST(exitCode, "exitCode");
    QTEST(service.calls, "calls");
    // A failed start must never have reported readiness. Instead its reason goes out twice in the
    // same words, in the log and as the status the manager shows.
    QCOMPARE(notify.hasLine("READY=1"), failure.isEmpty());
    if (!failure.isEmpty()) {
        const QString ending = "Start failed, the process ends: " + failure;
        QCOMPARE(log.texts(QtServiceBase::Error), QStringList { ending });
        QCOMPARE(notify.value("STATUS"), ending.toUtf8());
    }
}

void tst_QtService::secondInstanceRefusesToStart()
{
    QTemporaryDir root;
    const QString directory = root.path() + "/data";
    // Taking a lock does not create directories, so this one has to exist first.
    QVERIFY(QDir().mkpath(directory));
    // Held in this same process, which works because the lock belongs to the open file. The
    // process number in the expected message is therefore the test's own.
    InstanceLock holder;
    QCOMPARE(holder.acquire(directory + "/tvl.lock"), InstanceLock::Acquired);
    LogCapture log;

    // In the foreground too: two processes must never share one database.
    RecordingService service({ "-e" }, directory);
    int exitCode = -1;
    {
        RunGuard guard;
        exitCode = service.exec();
    }
    QCOMPARE(exitCode, 1);
    // The refusal comes before start(), so stop() is not called either, in contrast to a start
    // that fails on its own account.
    QCOMPARE(service.calls, QStringList());
    QCOMPARE(log.texts(QtServiceBase::Error),
        QStringList { QStringLiteral("Another instance of TestService (process %1) holds the data "
                                     "directory %2; this one does not start")
                          .arg(QCoreApplication::applicationPid())
                          .arg(directory) });
    QVERIFY(!QFile::exists(directory + "/tvl.ctl"));
}

// What the test puts at the path of the lock file before the service starts.
enum class LockInTheWay { Link, Directory };

void tst_QtService::unusableLockRefusesToStart_data()
{
    QTest::addColumn<LockInTheWay>("inTheWay");
    QTest::addColumn<bool>("foreground");
    // %1 the lock file, %2 the link's target.
    QTest::addColumn<QString>("reason");
    // Two obstacles in two ways of starting give four rows. The reason is the same in both modes,
    // as the foreground run gets no milder treatment.
    for (const bool foreground : { false, true }) {
        const char *mode = foreground ? "foreground" : "service manager";
        QTest::addRow("link, %s", mode)
            << LockInTheWay::Link << foreground
            << "%1 is a symbolic link to %2, and the service opens none of its files through one";
        QTest::addRow("directory, %s", mode)
            << LockInTheWay::Directory << foreground << "%1: Is a directory";
    }
}

// A lock that cannot be taken would let another instance, or a restore, work on the same
// database unseen: the start goes no further, whoever started it.
void tst_QtService::unusableLockRefusesToStart()
{
    QFETCH(LockInTheWay, inTheWay);
    QFETCH(bool, foreground);
    QFETCH(QString, reason);
    QTemporaryDir root;
    const QString directory = root.path() + "/data";
    const QString lockPath = directory + "/tvl.lock";
    // Never created, so the link points to nothing. Opening the lock file through the link with
    // permission to create would bring this file into being, which the last check would notice.
    const QString target = root.path() + "/victim";
    QVERIFY(QDir().mkpath(directory));
    if (inTheWay == LockInTheWay::Link)
        QVERIFY(QFile::link(target, lockPath));
    else
        QVERIFY(QDir().mkdir(lockPath));
    LogCapture log;

    RecordingService service(foreground ? QStringList { "-e" } : QStringList(), directory);
    int exitCode = -1;
    {
        RunGuard guard;
        exitCode = service.exec();
    }
    QCOMPARE(exitCode, 1);
    QCOMPARE(service.calls, QStringList());
    // The placeholders are filled with replace() because the directory row has no %2, and
    // replacing what is not there simply does nothing.
    QCOMPARE(log.texts(QtServiceBase::Error),
        QStringList { "Start failed, the process ends: The instance lock cannot be taken ("
            + reason.replace("%1", lockPath).replace("%2", target)
            + "); without it another instance, or a restore, could not tell that this one runs" });
    // The problem must be logged as an error that ends the start, and not also as a warning after
    // which the service might have gone on.
    QVERIFY(log.texts(QtServiceBase::Warning).isEmpty());
    QVERIFY(!QFile::exists(directory + "/tvl.ctl"));
    QVERIFY(!QFileInfo::exists(target));
}

// Supplies main() with a QCoreApplication, the object that RecordingService runs on. The generated
// file is included below because a class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(tst_QtService)
#include "tst_qtservice.moc"
