#pragma once

// A program a test runs to its end or alongside it, a tool of the build directory or one of
// the system, its output gathered as it comes.

#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

#include <csignal>

class ToolProcess
{
public:
    // program is found on the PATH unless it is a path.
    explicit ToolProcess(const QString &program) : program(program)
    {
        QObject::connect(&process, &QProcess::readyReadStandardOutput,
            [this] { out += QString::fromUtf8(process.readAllStandardOutput()); });
        QObject::connect(&process, &QProcess::readyReadStandardError,
            [this] { err += QString::fromUtf8(process.readAllStandardError()); });
    }
    ~ToolProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // The path of one of the tools built beside the service binary.
    static QString tool(const QString &name)
    {
        return QStringLiteral(TAVELLE_BUILD_DIR "/") + name;
    }

    void start(const QStringList &arguments) { process.start(program, arguments); }
    // Runs the program inside a network namespace.
    void startIn(const QString &ns, const QStringList &arguments)
    {
        process.start("ip", QStringList { "netns", "exec", ns, program } + arguments);
    }

    // Waits, serving the event loop, until the output holds text or the program has ended.
    bool waitForOut(const QString &text, int timeout = 20000)
    {
        return waitFor(out, text, timeout);
    }
    bool waitForErr(const QString &text, int timeout = 20000)
    {
        return waitFor(err, text, timeout);
    }

    // Waits for the end, serving the event loop; the exit code, or -1 for a crash or a
    // time-out.
    int finish(int timeout = 20000)
    {
        QElapsedTimer timer;
        timer.start();
        while (process.state() != QProcess::NotRunning && timer.elapsed() < timeout)
            QTest::qWait(10);
        if (process.state() != QProcess::NotRunning)
            return -1;
        out += QString::fromUtf8(process.readAllStandardOutput());
        err += QString::fromUtf8(process.readAllStandardError());
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    int stop(int signal = SIGTERM)
    {
        ::kill(pid_t(process.processId()), signal);
        return finish();
    }

    // Runs the program to its end.
    int run(const QStringList &arguments)
    {
        start(arguments);
        return finish();
    }

    QString program;
    QProcess process;
    QString out;
    QString err;

private:
    bool waitFor(const QString &stream, const QString &text, int timeout)
    {
        QElapsedTimer timer;
        timer.start();
        while (!stream.contains(text)) {
            if (timer.elapsed() > timeout || process.state() == QProcess::NotRunning) {
                QTest::qWait(50); // the last output of an ended program
                return stream.contains(text);
            }
            QTest::qWait(10);
        }
        return true;
    }
};
