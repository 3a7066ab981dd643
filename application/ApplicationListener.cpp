#include "ApplicationListener.h"

#include "Log.h"

#include <QTcpSocket>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace TVL {

namespace {

void enableKeepAlive(QTcpSocket *connection)
{
    connection->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    // The system's default waits two hours before the first probe.
    const int fd = int(connection->socketDescriptor());
    for (const auto &[option, value] :
        { std::pair { TCP_KEEPIDLE, ApplicationListener::KeepAliveIdleSeconds },
            std::pair { TCP_KEEPINTVL, ApplicationListener::KeepAliveIntervalSeconds },
            std::pair { TCP_KEEPCNT, ApplicationListener::KeepAliveProbeCount } })
        ::setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value);
}

} // namespace

ApplicationListener::ApplicationListener(std::function<std::size_t()> openConnections)
    : openConnections(std::move(openConnections))
{
    connect(&server, &QTcpServer::newConnection, this, &ApplicationListener::acceptPending);
    connect(&server, &QTcpServer::acceptError, this, &ApplicationListener::acceptFailed);
    resumeTimer.setSingleShot(true);
    resumeTimer.setInterval(DescriptorPause);
    connect(&resumeTimer, &QTimer::timeout, &server, &QTcpServer::resumeAccepting);
}

bool ApplicationListener::listen(const QHostAddress &address, quint16 port)
{
    if (server.listen(address, port))
        return true;
    logError(QStringLiteral("Failed to listen for application connections"));
    return false;
}

void ApplicationListener::acceptPending()
{
    while (QTcpSocket *connection = server.nextPendingConnection()) {
        if (outOfDescriptors) {
            outOfDescriptors = false;
            logInformation(QStringLiteral("Accepting application connections again"));
        }
        if (admit(connection))
            Q_EMIT accepted(connection);
    }
}

void ApplicationListener::acceptFailed(QAbstractSocket::SocketError error)
{
    // The server has paused itself; without a resume it would never accept again.
    server.pauseAccepting();
    resumeTimer.start();
    if (error == QAbstractSocket::SocketResourceError) {
        if (!outOfDescriptors)
            logWarning(QStringLiteral("Out of file descriptors: application connections are "
                                      "not accepted while %1 are open; trying again every %2 ms")
                           .arg(openConnections())
                           .arg(DescriptorPause));
        outOfDescriptors = true;
        return;
    }
    logWarning(
        QStringLiteral("Accepting an application connection failed: %1").arg(server.errorString()));
}

bool ApplicationListener::admit(QTcpSocket *connection)
{
    const QHostAddress peer = connection->peerAddress();
    bool ipv4 = false;
    const quint32 address = peer.toIPv4Address(&ipv4);
    if (!ipv4 || !networks.admits(HostAddress(address))) {
        if (const qint64 count = refusedOutside.occurred())
            logWarning(QStringLiteral("Application connection from %1 refused: outside "
                                      "applicationNetworks (%2 refused since the last report)")
                           .arg(peer.toString())
                           .arg(count));
    } else if (openConnections() >= maximumApplications) {
        if (const qint64 count = refusedAtLimit.occurred())
            logWarning(QStringLiteral("Application connection from %1 refused: %2 are connected, "
                                      "maximumApplications (%3 refused since the last report)")
                           .arg(peer.toString())
                           .arg(openConnections())
                           .arg(count));
    } else {
        enableKeepAlive(connection);
        return true;
    }
    connection->abort();
    connection->deleteLater();
    return false;
}

} // namespace TVL
