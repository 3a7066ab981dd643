#include "ServiceController.h"

#include "ControlClient.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace {

constexpr int RequestTimeoutMs = 5000;
constexpr int TerminateTimeoutMs = 30000;
// A backup is answered when the copy is in place, which for a large database on a slow disk
// takes minutes; past this the service is taken to be stuck.
constexpr int BackupTimeoutMs = 30 * 60 * 1000;
constexpr int PollIntervalMs = 100;

void printError(const QString &text)
{
    std::fputs(qPrintable(text + u'\n'), stderr);
}

// Whether the process exists and has not ended; a zombie has ended, though its parent has not
// collected it yet.
bool isAlive(qint64 pid)
{
    if (::kill(pid_t(pid), 0) != 0 && errno != EPERM)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The state follows the command name, which is in parentheses and may hold anything.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0 || close + 2 >= line.size())
        return true;
    const char state = line.at(close + 2);
    return state != 'Z' && state != 'X';
}

} // namespace

ServiceController::ServiceController(const QString &serviceName, const QString &controlPath)
    : name(serviceName), path(controlPath)
{
}

int ServiceController::request(const ControlRequest &request) const
{
    if (path.isEmpty()) {
        printError(QStringLiteral("%1 has no control socket").arg(name));
        return 1;
    }
    const bool backup = request.kind == ControlRequest::Backup;
    if (backup) {
        if (const QString problem = ControlRequest::pathProblem(request.path); !problem.isEmpty()) {
            printError(QStringLiteral("Cannot back up to %1: %2").arg(request.path, problem));
            return 1;
        }
    }
    const ControlClient::Reply reply
        = ControlClient::send(path, request.line(), backup ? BackupTimeoutMs : RequestTimeoutMs);
    switch (reply.outcome) {
    case ControlClient::NotRunning:
        printError(QStringLiteral("%1 is not running").arg(name));
        return 1;
    case ControlClient::Unreachable:
        printError(QStringLiteral("Cannot reach %1 through %2").arg(name, reply.problem));
        return 1;
    case ControlClient::Answered:
        break;
    }
    if (reply.answer.startsWith("error ")) {
        const QString reason = QString::fromUtf8(reply.answer.mid(6));
        if (backup)
            printError(QStringLiteral("Backup to %1 failed: %2").arg(request.path, reason));
        else
            printError(QStringLiteral("%1 refused the request: %2").arg(name, reason));
        return 1;
    }
    if (backup) {
        std::printf("%s\n",
            qPrintable(QStringLiteral("Database of %1 backed up to %2").arg(name, request.path)));
        return 0;
    }
    if (request.kind != ControlRequest::Terminate)
        return 0;

    const qint64 pid = ControlRequest::pidInAnswer(reply.answer, "stopping");
    if (pid == 0) {
        printError(QStringLiteral("%1 gave an unexpected answer: %2")
                       .arg(name, QString::fromUtf8(reply.answer)));
        return 1;
    }
    const QDeadlineTimer deadline(TerminateTimeoutMs);
    while (isAlive(pid)) {
        if (deadline.hasExpired()) {
            printError(QStringLiteral("%1 (process %2) did not stop within %3 seconds")
                           .arg(name)
                           .arg(pid)
                           .arg(TerminateTimeoutMs / 1000));
            return 1;
        }
        QThread::msleep(PollIntervalMs);
    }
    std::printf("%s\n", qPrintable(QStringLiteral("%1 stopped").arg(name)));
    return 0;
}

bool ServiceController::isRunning() const
{
    return !path.isEmpty() && ControlClient::isListening(path);
}

QString ServiceController::status() const
{
    if (path.isEmpty())
        return QStringLiteral("unknown (no control socket)");
    const ControlClient::Reply reply = ControlClient::send(path, ControlRequest().line());
    switch (reply.outcome) {
    case ControlClient::NotRunning:
        return QStringLiteral("not running");
    case ControlClient::Unreachable:
        return QStringLiteral("unknown (%1)").arg(reply.problem);
    case ControlClient::Answered:
        break;
    }
    const qint64 pid = ControlRequest::pidInAnswer(reply.answer, "running");
    if (pid == 0)
        return QStringLiteral("unknown (answer: %1)").arg(QString::fromUtf8(reply.answer));
    return QStringLiteral("running (process %1)").arg(pid);
}
