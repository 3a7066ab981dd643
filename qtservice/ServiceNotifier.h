#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// The service manager's notify protocol: datagrams of "NAME=value" lines sent to the socket
// named by NOTIFY_SOCKET (a path, or "@name" for an abstract socket). Without the variable the
// notifier is inactive and sends nothing.
class ServiceNotifier
{
public:
    // socket is NOTIFY_SOCKET's value.
    explicit ServiceNotifier(const QByteArray &socket);
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier &) = delete;
    ServiceNotifier &operator=(const ServiceNotifier &) = delete;

    bool isActive() const { return !address.isEmpty(); }
    // Sends one message; the first failure is logged as a Warning, later ones are not.
    void send(const QByteArray &message);

    using Assignment = QPair<QByteArray, QString>;
    // The message of the assignments, one line each, in order; a line break in a value
    // becomes a blank so that it cannot start another assignment.
    static QByteArray encode(const QList<Assignment> &assignments);
    // The socket address (sun_path bytes, a leading NUL for an abstract socket) named by the
    // variable, or empty when it names none that fits.
    static QByteArray socketAddress(const QByteArray &variable);
    // The keep-alive interval in milliseconds, half of WATCHDOG_USEC, when the watchdog is on
    // for this process (WATCHDOG_PID unset or ownPid); 0 when it is off.
    static int watchdogInterval(const QByteArray &usec, const QByteArray &pid, qint64 ownPid);

private:
    QByteArray address;
    int descriptor = -1;
    bool failureLogged = false;
};
