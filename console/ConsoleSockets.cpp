/*
 * Turns accepted descriptors into sockets with an idle timer and queues them for the HTTP server
 * through addPendingConnection(), at once for plain HTTP and after the handshake under TLS. The
 * list of taken sockets lets upgraded() find a connection again by its peer and stop its timer.
 */
#include "console/ConsoleSockets.h"

#include <QSslSocket>
#include <QTimer>

#include <unistd.h>

namespace TVL {

namespace {

// The timer that closes an idle connection, a child of its socket.
const char *const IdleTimerName = "consoleIdle";

} // namespace

ConsoleSockets::ConsoleSockets(const QSslConfiguration &tls, QObject *parent)
    : QTcpServer(parent), tls(tls)
{
}

QTcpSocket *ConsoleSockets::take(int descriptor)
{
    QTcpSocket *socket = encrypted() ? new QSslSocket(this) : new QTcpSocket(this);
    // On failure the descriptor still belongs to the caller, so it is closed here.
    if (!socket->setSocketDescriptor(descriptor)) {
        ::close(descriptor);
        delete socket;
        return nullptr;
    }
    socket->setReadBufferSize(ReadBufferBytes);
    // Pointers go null when their sockets are deleted; dropping them at each new connection keeps
    // the list from growing.
    std::erase_if(taken, [](const QPointer<QTcpSocket> &held) { return held.isNull(); });
    taken.emplace_back(socket);
    auto *idle = new QTimer(socket);
    idle->setObjectName(QString::fromLatin1(IdleTimerName));
    idle->setSingleShot(true);
    idle->start(IdleTimeoutMs);
    connect(idle, &QTimer::timeout, socket, &QTcpSocket::abort);
    // The HTTP server disconnects these when a connection becomes a WebSocket, which then
    // owns the socket; upgraded() stops its timer.
    const auto activity = [idle] {
        // Restarts only a running timer, so bytes arriving after upgraded() has stopped it cannot
        // arm it again.
        if (idle->isActive())
            idle->start(IdleTimeoutMs);
    };
    connect(socket, &QTcpSocket::readyRead, idle, activity);
    connect(socket, &QTcpSocket::bytesWritten, idle, activity);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    if (!encrypted()) {
        addPendingConnection(socket);
        return socket;
    }
    auto *secure = static_cast<QSslSocket *>(socket);
    secure->setSslConfiguration(tls);
    // Queued only once encrypted, while the idle timer started above already limits a stalled
    // handshake.
    connect(secure, &QSslSocket::encrypted, this, [this, secure] { addPendingConnection(secure); });
    connect(secure, &QSslSocket::sslErrors, secure, &QTcpSocket::abort);
    connect(secure, &QSslSocket::errorOccurred, secure, [secure] {
        if (!secure->isEncrypted())
            secure->abort();
    });
    secure->startServerEncryption();
    return socket;
}

void ConsoleSockets::upgraded(const QHostAddress &peer, quint16 port)
{
    // The tolerant address comparison also matches an IPv4 peer with its IPv6-mapped form.
    for (const QPointer<QTcpSocket> &socket : taken)
        if (socket && socket->peerPort() == port && socket->peerAddress().isEqual(peer))
            if (auto *idle = socket->findChild<QTimer *>(QString::fromLatin1(IdleTimerName)))
                idle->stop();
}

} // namespace TVL
