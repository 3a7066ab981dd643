#pragma once

#include "ControlClient.h"
#include "ControlRequest.h"

#include <QJsonObject>
#include <QString>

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

    // Sends the request and, for Terminate, waits up to 30 seconds until the process has
    // ended; a Backup waits for the service's answer up to 30 minutes. Returns 0 when done, 1 (with
    // the reason on standard error) when no service runs, it cannot be reached, it refuses or it
    // does not end in time, and 2 when it refuses a command code it does not know.
    int request(const ControlRequest &request) const;
    // Asks the running service for its report.
    Status query() const;
    // Prints the running service's metrics exposition; the exit code as request() has it.
    int printMetrics() const;
    // Whether a service answers on the control socket.
    bool isRunning() const;

private:
    // Whether the service answered; otherwise says why not on standard error.
    bool answered(const ControlClient::Reply &reply) const;

    QString name;
    QString path;
};
