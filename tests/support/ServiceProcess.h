#pragma once

// The real binary on a temporary data root, run in the foreground (-e) with ports chosen free on
// loopback, its standard error read line by line into log records.

#include "CommandRun.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <csignal>

class ServiceProcess
{
public:
    ServiceProcess()
    {
        port = freePort();
        process.setProcessChannelMode(QProcess::SeparateChannels);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TAVELLE_DATA_ROOT", root.path());
        env.remove("NOTIFY_SOCKET");
        env.remove("JOURNAL_STREAM");
        process.setProcessEnvironment(env);
        QObject::connect(&process, &QProcess::readyReadStandardError, [this] { readErrors(); });
    }
    ~ServiceProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    QString directory() const { return root.path() + "/Kestrane/Tavelle"; }
    QString databasePath() const { return directory() + "/tvl.db"; }

    // Runs the binary to its end as a controlling command on this data root, from
    // workingDirectory, in the service's own environment.
    CommandResult command(
        const QStringList &arguments, const QString &workingDirectory = QDir::tempPath()) const
    {
        return runCommand(QStringLiteral(TAVELLE_BINARY), arguments, process.processEnvironment(),
            workingDirectory);
    }

    // Writes tvl.cfg with both ports and any further lines.
    void configure(
        const QByteArray &extra = QByteArray(), quint16 radioPort = 0, quint16 applicationPort = 0)
    {
        QDir().mkpath(directory());
        QFile config(directory() + "/tvl.cfg");
        QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
        config.write(QByteArray("radioRegistrationPort=")
            + QByteArray::number(radioPort ? radioPort : port) + "\napplicationPort="
            + QByteArray::number(applicationPort ? applicationPort : port) + "\n" + extra);
    }

    // Starts the binary and waits for its start message.
    bool start(const QStringList &arguments = { "-e" })
    {
        if (!QFile::exists(directory() + "/tvl.cfg"))
            configure();
        records.clear(); // a restart waits for its own start message
        pending.clear();
        process.start(TAVELLE_BINARY, arguments);
        if (!process.waitForStarted(10000))
            return false;
        return waitForLog("Service started with the following configuration");
    }

    // Sends SIGTERM and waits for the exit; returns the exit code, or -1.
    int terminate()
    {
        ::kill(pid_t(process.processId()), SIGTERM);
        if (!process.waitForFinished(20000))
            return -1;
        readErrors();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // Waits (running the event loop) until a record containing text has been logged.
    bool waitForLog(const QString &text, int timeout = 20000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!hasLogged(text)) {
            if (timer.elapsed() > timeout || process.state() == QProcess::NotRunning) {
                readErrors();
                return hasLogged(text);
            }
            QTest::qWait(10);
        }
        return true;
    }
    bool hasLogged(const QString &text) const
    {
        for (const QString &record : records)
            if (record.contains(text))
                return true;
        return false;
    }
    int countLogged(const QString &text) const
    {
        int n = 0;
        for (const QString &record : records)
            n += record.contains(text) ? 1 : 0;
        return n;
    }
    // The records without their time stamps: "<Type>: <text>".
    QStringList texts() const
    {
        QStringList out;
        for (const QString &record : records)
            out.append(record.section(QLatin1Char(' '), 1));
        return out;
    }

    // Resident memory of the process, in KiB.
    qint64 residentKiB() const
    {
        QFile status(QString("/proc/%1/status").arg(process.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').first().toLongLong();
        return -1;
    }

    // A port free for both UDP and TCP on loopback.
    static quint16 freePort()
    {
        for (;;) {
            const quint16 candidate = quint16(QRandomGenerator::global()->bounded(20000, 60000));
            QUdpSocket udp;
            QTcpServer tcp;
            if (udp.bind(QHostAddress::AnyIPv4, candidate)
                && tcp.listen(QHostAddress::AnyIPv4, candidate))
                return candidate;
        }
    }

    QTemporaryDir root;
    QProcess process;
    quint16 port = 0;
    // Each record: "<time> <Type>: <text>", possibly over several lines.
    QStringList records;

private:
    void readErrors()
    {
        pending += process.readAllStandardError();
        // A record starts with a time stamp; lines that do not belong to the record before.
        qsizetype newline;
        while ((newline = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(newline));
            pending.remove(0, newline + 1);
            static const QRegularExpression stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} )");
            if (stamp.match(line).hasMatch() || records.isEmpty())
                records.append(line);
            else
                records.last() += QLatin1Char('\n') + line;
        }
    }

    QByteArray pending;
};
