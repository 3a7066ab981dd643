#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QHttpServer>

#include <functional>

class QTcpServer;

namespace TVL {

// The HTTP endpoint a monitoring system scrapes: GET /metrics answers the exposition of the
// moment; every other path is not found.
class MetricsServer
{
public:
    explicit MetricsServer(std::function<QByteArray()> exposition);

    // Listens at address:port. A failure is logged with the address, the port and the system's
    // reason; port 0 listens on one the system picks, logged.
    bool listen(const QHostAddress &address, quint16 port);
    quint16 port() const { return boundPort; }

private:
    QHttpServer server;
    quint16 boundPort = 0;
};

} // namespace TVL
