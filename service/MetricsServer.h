#pragma once

#include "base/RateLimitedWarning.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <QTimer>

#include <functional>

class QSocketNotifier;

namespace TVL {

// The HTTP endpoint a monitoring system scrapes: GET /metrics answers the exposition of the
// moment, GET /-/healthy 200 whenever the event loop turns to answer it, and GET /-/ready 200
// when the service does all of its job or 503 with the reason; every other path is not found. A few
// scrapers are all it serves, so what a peer can take of it is bounded: MaximumConnections at once,
// each as MetricsConnection bounds it, and never the last ReservedDescriptors descriptors of the
// process, which the control socket, the backup and the database need. A connection past either
// bound is closed at once, with a Warning at most once a minute. When no descriptor is left,
// accepting pauses for a while.
class MetricsServer : public QObject
{
    Q_OBJECT

public:
    static constexpr int MaximumConnections = 32;
    static constexpr int ReservedDescriptors = 32;
    // How long accepting pauses when no descriptor is left.
    static constexpr int DescriptorPauseMs = 1000;

    // unreadiness says why the service is not ready, empty when it is.
    MetricsServer(std::function<QByteArray()> exposition, std::function<QString()> unreadiness);
    ~MetricsServer() override;

    // Listens at address:port. A failure is logged with the address, the port and the system's
    // reason; port 0 listens on one the system picks, logged.
    bool listen(const QHostAddress &address, quint16 port);
    quint16 port() const { return listener.serverPort(); }

private:
    void acceptPending();
    // Whether a connection accepted on descriptor may stay; one that may not is counted.
    bool admit(int descriptor, const QHostAddress &peer);

    const std::function<QByteArray()> exposition;
    const std::function<QString()> unreadiness;
    // Binds and listens, for both address families and the system's reason on failure; the
    // connections are accepted here, since it takes running out of descriptors for a passing
    // error and asks again at once.
    QTcpServer listener;
    QSocketNotifier *notifier = nullptr;
    QTimer resumeTimer;
    // The process's limit on open descriptors, read when it starts listening.
    qint64 descriptorLimit = 0;
    int open = 0;
    RateLimitedWarning refusedAtLimit;
    RateLimitedWarning refusedForReserve;
};

} // namespace TVL
