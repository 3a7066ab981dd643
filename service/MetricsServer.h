#pragma once

#include "http/HttpListener.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTcpServer>

#include <functional>

namespace TVL {

// The HTTP endpoint a monitoring system scrapes: GET /metrics answers the exposition of the
// moment, GET /-/healthy 200 whenever the event loop turns to answer it, and GET /-/ready 200
// when the service does all of its job or 503 with the reason; every other path is not found. A few
// scrapers are all it serves, so what a peer can take of it is bounded: MaximumConnections at once,
// each as MetricsConnection bounds it, and the descriptors HttpListener keeps for the service.
class MetricsServer : public QObject
{
    Q_OBJECT

public:
    static constexpr int MaximumConnections = 32;

    // unreadiness says why the service is not ready, empty when it is.
    MetricsServer(std::function<QByteArray()> exposition, std::function<QString()> unreadiness);
    ~MetricsServer() override;

    // Listens at address:port. A failure is logged with the address, the port and the system's
    // reason; port 0 listens on one the system picks, logged.
    bool listen(const QHostAddress &address, quint16 port);
    quint16 port() const { return listener.port(); }

private:
    const std::function<QByteArray()> exposition;
    const std::function<QString()> unreadiness;
    // Binds and listens, for both address families and the system's reason on failure; the
    // listener accepts the connections.
    QTcpServer socket;
    HttpListener listener;
};

} // namespace TVL
