#pragma once

#include "base/RateLimitedWarning.h"

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class QSocketNotifier;
class QTcpServer;

namespace TVL {

// The listening side of an HTTP endpoint of the service (the metrics, the console): binds, says
// why when it cannot, and accepts connections itself, so that running out of descriptors is a
// pause rather than a loop that asks again at once. What a peer can take of the process is
// bounded: at most maximumConnections at once, and never the last ReservedDescriptors
// descriptors, which the control socket, the backup and the database need. A connection past
// either bound is closed at once, with a Warning at most once a minute.
class HttpListener : public QObject
{
    Q_OBJECT

public:
    static constexpr int ReservedDescriptors = 32;
    // How long accepting pauses when no descriptor is left.
    static constexpr int DescriptorPauseMs = 1000;

    // Makes the connection of an accepted descriptor and returns the object that lives as long
    // as it does, or null when it could not (the descriptor then closed).
    using Accept = std::function<QObject *(int descriptor, const QHostAddress &peer)>;

    // endpoint names the listener in its records ("Metrics endpoint"), connection a connection
    // to it ("Metrics connection"). server is the socket listened on; it outlives the listener,
    // which only binds it and takes its connections.
    HttpListener(const QString &endpoint, const QString &connection, int maximumConnections,
        QTcpServer &server, Accept accept);
    ~HttpListener() override;

    // Listens at address:port. A failure is logged with the address, the port and the system's
    // reason; port 0 listens on one the system picks.
    bool listen(const QHostAddress &address, quint16 port);
    quint16 port() const;
    // The address as a URL's host part: an IPv6 address in brackets.
    static QString urlHost(const QHostAddress &address);

private:
    void acceptPending();
    // Whether a connection accepted on descriptor may stay; one that may not is counted.
    bool admit(int descriptor, const QHostAddress &peer);

    const QString endpoint;
    const QString connectionName;
    const int maximumConnections;
    QTcpServer &server;
    const Accept accept;
    QSocketNotifier *notifier = nullptr;
    QTimer resumeTimer;
    // The process's limit on open descriptors, read when it starts listening.
    qint64 descriptorLimit = 0;
    int open = 0;
    RateLimitedWarning refusedAtLimit;
    RateLimitedWarning refusedForReserve;
};

} // namespace TVL
