#include "service/MetricsServer.h"

#include "base/Log.h"

#include <QHttpServerResponse>
#include <QTcpServer>

namespace TVL {

MetricsServer::MetricsServer(std::function<QByteArray()> exposition)
{
    server.route(QStringLiteral("/metrics"), QHttpServerRequest::Method::Get,
        [exposition = std::move(exposition)] {
            return QHttpServerResponse(
                QByteArrayLiteral("text/plain; version=0.0.4; charset=utf-8"), exposition());
        });
}

bool MetricsServer::listen(const QHostAddress &address, quint16 port)
{
    // A listener of our own, since the server's own listen() keeps the system's reason to itself.
    auto *listener = new QTcpServer(&server);
    if (!listener->listen(address, port)) {
        logError(QStringLiteral("Metrics endpoint %1 port %2 (TCP) cannot be listened on: %3")
                     .arg(address.toString())
                     .arg(port)
                     .arg(listener->errorString()));
        delete listener;
        return false;
    }
    server.bind(listener);
    boundPort = listener->serverPort();
    logInformation(QStringLiteral("Metrics endpoint: http://%1:%2/metrics")
                       .arg(address.protocol() == QAbstractSocket::IPv6Protocol
                               ? u'[' + address.toString() + u']'
                               : address.toString())
                       .arg(boundPort));
    return true;
}

} // namespace TVL
