#pragma once

#include <QHostAddress>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpServer>

#include <vector>

class QTcpSocket;

namespace TVL {

// The console's listening socket, as the HTTP server takes its connections from it. The
// connections are accepted by HttpListener and handed in; each reads at most ReadBufferBytes
// ahead (a request larger than that waits, and its connection idles out), is closed after
// IdleTimeoutMs without a byte either way unless it has become a live WebSocket (whose page
// may be left open for days), and under TLS
// is handed on only once its handshake, bounded by the same time, is done.
class ConsoleSockets : public QTcpServer
{
    Q_OBJECT

public:
    static constexpr qint64 ReadBufferBytes = 64 * 1024;
    static constexpr int IdleTimeoutMs = 30000;

    // An empty configuration serves plain HTTP.
    explicit ConsoleSockets(const QSslConfiguration &tls, QObject *parent = nullptr);

    bool encrypted() const { return !tls.isNull(); }
    // Makes the connection of an accepted descriptor; returns its socket, which lives as long
    // as the connection, or null when the descriptor could not be taken (it is closed then).
    QTcpSocket *take(int descriptor);
    // The connection from peer that became a WebSocket: no longer closed for idling.
    void upgraded(const QHostAddress &peer, quint16 port);

private:
    QSslConfiguration tls;
    // The connections taken, whoever holds them now: a WebSocket takes its socket over.
    std::vector<QPointer<QTcpSocket>> taken;
};

} // namespace TVL
