#pragma once

#include "application/ApplicationListener.h"
#include "application/ApplicationStreamReader.h"
#include "base/RadioEntry.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include <map>
#include <memory>

class QTcpSocket;

namespace TVL {

class Registry;

// The TCP side: accepts client applications, sends each the status of every radio at once,
// pushes every later change to all of them, and reads their rediscovery requests. No
// application can stall the service: reading never waits for bytes, and one that stops reading
// is cut off once what waits to be sent to it passes its bound, and when what waits for all of
// them passes the global bound, the one with the most waiting goes first.
class ApplicationManager : public QObject
{
    Q_OBJECT

public:
    // Listens on address at port; a failure is logged with the port and the system's reason,
    // and the manager lives on without a listener. Port 0 listens on one the system picks,
    // logged. The registry outlives the manager.
    ApplicationManager(Registry &registry, const QHostAddress &address, quint16 port);
    // Logs every open connection as disconnected.
    ~ApplicationManager() override;

    // Queues the radio's RadioStatus for every connection; flush() writes what is queued.
    void broadcastRadioStatus(const TVL::RadioEntry &radio);
    void flush();

    // Forgets the connection and schedules its socket for deletion.
    void removeApplication(QTcpSocket *connection);

    size_t connectionCount() const { return connections.size(); }
    bool isListening() const { return listener.isListening(); }

    // Who may connect, how many at once, and how many bytes may wait for all of them together.
    void setLimits(
        quint32 maximumApplications, qint64 maximumQueuedBytes, const NetworkAllowlist &networks);

    // Bytes that may wait to be sent to one connection before it is cut off, at the least.
    static constexpr qint64 MinimumWriteBound = 4 * 1024 * 1024;
    // How long an incomplete message may see no new byte before it is reported.
    static constexpr int ReadTimeout = 500;

private Q_SLOTS:
    void applicationConnected(QTcpSocket *connection);
    void applicationDisconnected();
    void socketError(QAbstractSocket::SocketError error);
    void applicationDataAvailable();

private:
    struct Connection
    {
        ApplicationStreamReader reader;
        QTimer readTimer;
        // Taken at connection time: once the peer has gone the socket no longer reports it.
        QString peer;
        // The larger of MinimumWriteBound and twice the dump the connection was sent, so a large
        // registry's dump is never cut off.
        qint64 writeBound = MinimumWriteBound;
    };

    // Sends a new application one RadioStatus per radio, in the registry's (ESN) order.
    void sendAllRadios(QTcpSocket *connection);
    void readConnection(QTcpSocket *connection, Connection &state);
    void readTimedOut(QTcpSocket *connection);
    // Writes bytes to the connection, or cuts it off when they would pass its bound; returns
    // whether the connection is still there.
    bool write(QTcpSocket *connection, Connection &state, const char *data, qint64 size);
    // Cuts off the connections with the most waiting until all of them together are within
    // the global bound.
    void enforceQueuedBound();
    void cutOff(QTcpSocket *connection);

    Registry &registry;
    ApplicationListener listener;
    qint64 maximumQueuedBytes = qint64(256) * 1024 * 1024;
    std::map<QTcpSocket *, std::unique_ptr<Connection>> connections;
    QByteArray pendingBroadcast;
    // RadioStatus messages in pendingBroadcast.
    quint64 pendingMessages = 0;
};

} // namespace TVL
