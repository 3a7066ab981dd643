/*
 * Carries out the controlling commands by sending a request line to the service's control socket
 * and turning the answer into a message and an exit code. Most commands go through answerTo, which
 * prints why there is no answer, and then judge the answer by the word it begins with. A backup
 * instead hands its receiver a callback that opens the connection, and query prints nothing but
 * returns what it found. No connection is kept between calls.
 */
#include "qtservice/ServiceController.h"

#include "qtservice/ControlClient.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace {

constexpr int RequestTimeoutMs = 5000;
// Counted from the service's answer, apart from the time the request itself may take.
constexpr int TerminateTimeoutMs = 30000;
constexpr int PollIntervalMs = 100;

void printError(const QString &text)
{
    std::fputs(qPrintable(text + u'\n'), stderr);
}

// Whether the process exists and has not ended; a zombie has ended, though its parent has not
// collected it yet.
bool isAlive(qint64 pid)
{
    // Signal 0 only tests for the process. EPERM means that it exists but belongs to another user,
    // so its state is still read.
    if (::kill(pid_t(pid), 0) != 0 && errno != EPERM)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The state follows the command name, which is in parentheses and may hold anything.
    const qsizetype close = line.lastIndexOf(')');
    // A line cut short counts as alive, so the caller goes on waiting rather than report a stop it
    // has not seen.
    if (close < 0 || close + 2 >= line.size())
        return true;
    // The state stands one blank after the last parenthesis: in "812 (a) b) S 1" that gives 'S',
    // where the first one would give 'b'.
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
    const std::optional<QByteArray> answer = answerTo(request);
    if (!answer)
        return 1;
    if (answer->startsWith("error ")) {
        printError(QStringLiteral("%1 refused the request: %2")
                       .arg(name, QString::fromUtf8(answer->mid(6))));
        // The separate code tells an unknown command code from other refusals.
        return answer->startsWith("error unknown command ") ? 2 : 1;
    }
    // One line for the operator that the service took the request; its log says what came of it.
    if (request.kind == ControlRequest::Pause || request.kind == ControlRequest::Resume)
        std::printf("%s\n",
            qPrintable(QStringLiteral("%1 %2").arg(name,
                request.kind == ControlRequest::Pause ? QStringLiteral("paused")
                                                      : QStringLiteral("resumed"))));
    if (request.kind != ControlRequest::Terminate)
        return 0;

    const qint64 pid = ControlRequest::pidInAnswer(*answer, "stopping");
    // A 0 must not reach isAlive: kill would test the caller's own process group, and with no
    // /proc/0/stat the service would be reported as stopped.
    if (pid == 0) {
        printError(QStringLiteral("%1 gave an unexpected answer: %2")
                       .arg(name, QString::fromUtf8(*answer)));
        return 1;
    }
    const QDeadlineTimer deadline(TerminateTimeoutMs);
    while (isAlive(pid)) {
        // Looked at only after the process was found alive, so an end during the last sleep still
        // counts as stopped.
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

int ServiceController::backup(const QString &target, const BackupReceiver &receive) const
{
    if (path.isEmpty()) {
        printError(QStringLiteral("%1 has no control socket").arg(name));
        return 1;
    }
    // Checked before receive runs, so the service is not asked for a copy whose target is refused
    // here.
    if (const QString problem = ControlRequest::pathProblem(target); !problem.isEmpty()) {
        printError(QStringLiteral("Cannot back up to %1: %2").arg(target, problem));
        return 1;
    }
    // Set when answered has already printed the reason, so that the problem receive returns for
    // the same failure is not printed as well.
    bool unreachable = false;
    // The callback refers to local variables of this call, so receive must not keep it after
    // returning.
    const QString problem = receive([&](QString &why) {
        ControlClient::Reply reply;
        const int connection
            = ControlClient::open(path, ControlRequest { ControlRequest::Backup, 0, target }.line(),
                reply, QDeadlineTimer(RequestTimeoutMs));
        if (connection < 0) {
            unreachable = !answered(reply);
            why = reply.problem;
        }
        // Ownership goes to receive with the connection; nothing here closes it.
        return connection;
    });
    if (unreachable)
        return 1;
    if (!problem.isEmpty()) {
        printError(QStringLiteral("Backup to %1 failed: %2").arg(target, problem));
        return 1;
    }
    std::printf(
        "%s\n", qPrintable(QStringLiteral("Database of %1 backed up to %2").arg(name, target)));
    return 0;
}

bool ServiceController::isRunning() const
{
    return !path.isEmpty() && ControlClient::isListening(path);
}

bool ServiceController::answered(const ControlClient::Reply &reply) const
{
    switch (reply.outcome) {
    case ControlClient::NotRunning:
        printError(QStringLiteral("%1 is not running (nothing answers on %2)").arg(name, path));
        return false;
    case ControlClient::Unreachable:
        printError(QStringLiteral("Cannot reach %1 through %2").arg(name, reply.problem));
        return false;
    case ControlClient::Answered:
        break;
    }
    return true;
}

std::optional<QByteArray> ServiceController::answerTo(const ControlRequest &request) const
{
    if (path.isEmpty()) {
        printError(QStringLiteral("%1 has no control socket").arg(name));
        return std::nullopt;
    }
    const ControlClient::Reply reply = ControlClient::send(path, request.line(), RequestTimeoutMs);
    // A refusal counts as answered and is returned as it came, for the caller to interpret.
    if (!answered(reply))
        return std::nullopt;
    return reply.answer;
}

int ServiceController::ask(const ControlRequest &request, bool json,
    const std::function<QString(const QJsonObject &)> &text) const
{
    const std::optional<QByteArray> answer = answerTo(request);
    if (!answer)
        return 1;
    if (answer->startsWith("error ")) {
        printError(QString::fromUtf8(answer->mid(6)));
        return 1;
    }
    // An answer without the prefix gives an empty document, so a wrong prefix, broken JSON and
    // JSON that is no object all end in the error below.
    const QJsonDocument document
        = answer->startsWith("answer ") ? QJsonDocument::fromJson(answer->mid(7)) : QJsonDocument();
    if (!document.isObject()) {
        printError(QStringLiteral("%1 gave an unexpected answer: %2")
                       .arg(name, QString::fromUtf8(answer->left(200))));
        return 1;
    }
    // text is called only for the readable form.
    if (json)
        std::fputs(document.toJson(QJsonDocument::Indented).constData(), stdout);
    else
        std::fputs(qPrintable(text(document.object())), stdout);
    return 0;
}

int ServiceController::printMetrics() const
{
    const std::optional<QByteArray> answer = answerTo(ControlRequest { ControlRequest::Metrics });
    if (!answer)
        return 1;
    // A refusal lacks the prefix too and is printed whole as an unexpected answer.
    if (!answer->startsWith("metrics ")) {
        printError(QStringLiteral("%1 gave an unexpected answer: %2")
                       .arg(name, QString::fromUtf8(*answer)));
        return 1;
    }
    const QByteArray text = QByteArray::fromBase64(answer->mid(8));
    // Written by length, so the decoded bytes go out without a conversion to the locale's
    // encoding.
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    return 0;
}

ServiceController::Status ServiceController::query() const
{
    Status status;
    if (path.isEmpty()) {
        status.state = Status::Unknown;
        status.problem = QStringLiteral("no control socket");
        return status;
    }
    const ControlClient::Reply reply
        = ControlClient::send(path, ControlRequest { ControlRequest::Report }.line());
    switch (reply.outcome) {
    case ControlClient::NotRunning:
        // The state keeps its default, NotRunning.
        status.problem = QStringLiteral("nothing answers on %1").arg(path);
        return status;
    case ControlClient::Unreachable:
        status.state = Status::Unknown;
        status.problem = reply.problem;
        return status;
    case ControlClient::Answered:
        break;
    }
    const QJsonDocument document = reply.answer.startsWith("report ")
        ? QJsonDocument::fromJson(reply.answer.mid(7))
        : QJsonDocument();
    if (!document.isObject()) {
        // Something did answer, so the service cannot be called stopped, nor running without a
        // readable report.
        status.state = Status::Unknown;
        status.problem = QStringLiteral("answer: %1").arg(QString::fromUtf8(reply.answer));
        return status;
    }
    status.state = Status::Running;
    status.report = document.object();
    return status;
}
