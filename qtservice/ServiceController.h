#pragma once

#include "ControlRequest.h"

#include <QString>

// The controlling commands of the command line (-terminate, -pause, -resume, -command, -backup
// and the status of -version), sent to the running service through its control socket. Messages for
// the user go to standard output, failures to standard error.
class ServiceController
{
public:
    // controlPath is the socket's path; empty when the service has none.
    ServiceController(const QString &serviceName, const QString &controlPath);

    // Sends the request and, for Terminate, waits up to 30 seconds until the process has
    // ended; a Backup waits for the service's answer up to 30 minutes. Returns 0 when done, 1 (with
    // the reason on standard error) when no service runs, it cannot be reached, it refuses or it
    // does not end in time.
    int request(const ControlRequest &request) const;
    // Whether a service answers on the control socket.
    bool isRunning() const;
    // "running (process N)", "not running", or "unknown (why)".
    QString status() const;

private:
    QString name;
    QString path;
};
