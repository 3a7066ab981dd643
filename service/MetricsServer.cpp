/*
 * Makes a MetricsConnection of each descriptor the listener hands over and logs the endpoint's
 * address once it listens. The connections are children of the server and refer to its two
 * functions, which is why the destructor deletes them itself.
 */
#include "service/MetricsServer.h"

#include "base/Log.h"
#include "service/MetricsConnection.h"

#include <QTcpSocket>

#include <unistd.h>

namespace TVL {

MetricsServer::MetricsServer(
    std::function<QByteArray()> exposition, std::function<QString()> unreadiness)
    : exposition(std::move(exposition)),
      unreadiness(std::move(unreadiness)),
      listener(QStringLiteral("Metrics endpoint"), QStringLiteral("Metrics connection"),
          MaximumConnections, socket, [this](int descriptor, const QHostAddress &) -> QObject * {
              auto *connection = new QTcpSocket;
              // On failure the socket object has not taken the descriptor over, so it is closed by
              // hand.
              if (!connection->setSocketDescriptor(descriptor)) {
                  ::close(descriptor);
                  delete connection;
                  return nullptr;
              }
              // Written with this-> since the constructor's parameters hide the members.
              return new MetricsConnection(connection, this->exposition, this->unreadiness, this);
          })
{
}

MetricsServer::~MetricsServer()
{
    // Before the functions they answer with go.
    qDeleteAll(findChildren<MetricsConnection *>(Qt::FindDirectChildrenOnly));
}

bool MetricsServer::listen(const QHostAddress &address, quint16 port)
{
    if (!listener.listen(address, port))
        return false;
    logInformation(QStringLiteral("Metrics endpoint: http://%1:%2/metrics")
                       .arg(HttpListener::urlHost(address))
                       .arg(listener.port()));
    return true;
}

} // namespace TVL
