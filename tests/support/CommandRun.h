#pragma once

// A program run to its end as a command, the service binary's controlling commands above all:
// its exit code and what it printed.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

struct CommandResult
{
    int exitCode = -1; // also for a crash or a time-out
    QString output;
    QString errors;
};

// Waits for a started process to end, killing it after timeout milliseconds; what it printed
// until then is kept either way.
inline CommandResult finishCommand(QProcess &process, int timeout = 120000)
{
    if (!process.waitForFinished(timeout))
        process.kill();
    process.waitForFinished();
    CommandResult result;
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = QString::fromUtf8(process.readAllStandardOutput());
    result.errors = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// Runs program to its end in environment, from workingDirectory when one is given.
inline CommandResult runCommand(const QString &program, const QStringList &arguments,
    const QProcessEnvironment &environment, const QString &workingDirectory = QString())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    process.start(program, arguments);
    return finishCommand(process);
}
