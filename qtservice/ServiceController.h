#pragma once

#include "qtservice/ControlClient.h"
#include "qtservice/ControlRequest.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

// The controlling commands of the command line (-terminate, -pause, -resume, -command, -backup
// and the status of -version), sent to the running service through its control socket. Messages for
// the user go to standard output, failures to standard error.
class ServiceController
{
public:
    // controlPath is the socket's path; empty when the service has none.
    ServiceController(const QString &serviceName, const QString &controlPath);

    // What a report request found.
    struct Status
    {
        enum State { Running, NotRunning, Unknown };
        State state = NotRunning;
        // Running: the report, the framework's fields ("pid", "uptimeSeconds") among them.
        QJsonObject report;
        // NotRunning and Unknown: what was tried and why it did not answer.
        QString problem;
    };

    // Sends the request (any but Backup) and, for Terminate, waits up to 30 seconds until the
    // process has ended. Returns 0 when done, 1 (with the reason on standard error) when no
    // service runs, it cannot be reached, it refuses or it does not end in time, and 2 when it
    // refuses a command code it does not know.
    int request(const ControlRequest &request) const;
    // Connects to the service for a backup: the connection (the request sent), or -1 with the
    // reason in the argument.
    using BackupConnector = std::function<int(QString &problem)>;
    // Writes the copy to its target, connecting when it is ready to: empty when in place.
    using BackupReceiver = std::function<QString(const BackupConnector &connect)>;
    // -backup: receive writes the copy the service sends to target, an absolute path, in this
    // process. Returns 0 when it is in place, 1 with the reason on standard error otherwise.
    int backup(const QString &target, const BackupReceiver &receive) const;
    // Sends a Lookup, List or Reload request and prints the answer: as indented JSON with json,
    // else as text gives it. Returns 0 when answered, 1 (with the reason on standard error) when
    // no service runs, it cannot be reached or it refuses, a radio not known included.
    int ask(const ControlRequest &request, bool json,
        const std::function<QString(const QJsonObject &)> &text) const;
    // Asks the running service for its report.
    Status query() const;
    // Prints the running service's metrics exposition; the exit code as request() has it.
    int printMetrics() const;
    // Whether a service answers on the control socket.
    bool isRunning() const;

private:
    // Whether the service answered; otherwise says why not on standard error.
    bool answered(const ControlClient::Reply &reply) const;
    // Sends the request and returns the service's answer; otherwise says on standard error why
    // there is none (no control socket, not running, unreachable).
    std::optional<QByteArray> answerTo(const ControlRequest &request) const;

    QString name;
    QString path;
};
