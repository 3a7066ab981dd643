#pragma once

#include "CommandRun.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <csignal>

// The real service binary on a temporary data root whose "tvl.cfg" sets both ports to 0 (any
// free port), so that runs never collide. Standard error goes to a file, read with log().
class TavelleProcess
{
public:
    using Result = CommandResult;

    TavelleProcess()
    {
        QDir().mkpath(dataDirectory());
        QFile config(dataDirectory() + "/tvl.cfg");
        if (config.open(QIODevice::WriteOnly))
            config.write("radioRegistrationPort=0\napplicationPort=0\n");
        QFile errors(errorPath());
        if (errors.open(QIODevice::WriteOnly))
            errors.close();
        process.setProgram(QStringLiteral(TAVELLE_BINARY));
        process.setStandardErrorFile(errorPath());
    }
    ~TavelleProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }

    QString root() const { return directory.path(); }
    QString dataDirectory() const { return root() + "/Kestrane/Tavelle"; }
    QString controlPath() const { return dataDirectory() + "/tvl.ctl"; }
    QString errorPath() const { return root() + "/stderr"; }

    // The system's environment with TAVELLE_DATA_ROOT at this root and no service manager.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : { "NOTIFY_SOCKET", "JOURNAL_STREAM", "WATCHDOG_USEC",
                 "WATCHDOG_PID", "TAVELLE_UNIT_DIR" })
            environment.remove(QLatin1StringView(name));
        environment.insert("TAVELLE_DATA_ROOT", root());
        return environment;
    }
    // "device:inode" of the standard error file, as the journal names its streams.
    QByteArray errorStream() const
    {
        struct stat status;
        if (::stat(QFile::encodeName(errorPath()).constData(), &status) != 0)
            return QByteArray();
        return QByteArray::number(quint64(status.st_dev)) + ':'
            + QByteArray::number(quint64(status.st_ino));
    }

    // Starts the service with the arguments in environment (by default environment()).
    bool start(const QStringList &arguments, const QProcessEnvironment &env = {})
    {
        process.setArguments(arguments);
        process.setProcessEnvironment(env.isEmpty() ? environment() : env);
        process.start();
        return process.waitForStarted(10000);
    }
    qint64 pid() const { return process.processId(); }
    void signal(int number) const { ::kill(pid_t(process.processId()), number); }
    // What the service wrote on standard error so far.
    QString log() const
    {
        QFile file(errorPath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // Waits for the end; true when it ended by itself with exit code 0.
    bool finishedCleanly(int timeoutMs = 30000)
    {
        // An end seen while the test processed events leaves nothing to wait for.
        if (process.state() != QProcess::NotRunning && !process.waitForFinished(timeoutMs))
            return false;
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }
    bool isRunning() const { return process.state() == QProcess::Running; }

    // Runs the binary to its end, as a controlling command does, in environment().
    Result command(const QStringList &arguments, const QProcessEnvironment &env = {}) const
    {
        return runCommand(
            QStringLiteral(TAVELLE_BINARY), arguments, env.isEmpty() ? environment() : env);
    }

    QProcess process;

private:
    QTemporaryDir directory;
};
