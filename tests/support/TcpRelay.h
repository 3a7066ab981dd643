#pragma once

// A TCP relay on loopback between a client under test and its server, in the test's own event
// loop: each connection to the relay's port is paired with one to the target, and bytes go
// across both ways. Frozen, it forwards nothing either way but closes nothing either: both
// peers see a connection that is up and silent, as behind a network that drops every packet.
// That is the partition a bounded check must notice, which a closed socket would not show.
// Thawed, it forwards what waited meanwhile. A side that closes closes its partner, unless
// frozen (a partition passes no end of stream either).

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

class TcpRelay : public QObject
{
public:
    // Listens on 127.0.0.1 at a free port for connections to the target.
    TcpRelay(quint16 targetPort, QObject *parent = nullptr) : QObject(parent), target(targetPort)
    {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] { accept(); });
    }
    ~TcpRelay() override { sever(); }

    bool isListening() const { return server.isListening(); }
    quint16 port() const { return server.serverPort(); }

    // Stops forwarding both ways, keeping every connection open.
    void freeze() { frozen = true; }
    // Forwards again, what waited first.
    void thaw()
    {
        frozen = false;
        for (const Pair &pair : pairs)
            forwardBoth(pair);
    }
    // Closes every connection at once, both sides, as a dropped link that resets would.
    void sever()
    {
        const QList<Pair> open = pairs;
        pairs.clear();
        for (const Pair &pair : open) {
            for (QTcpSocket *socket : { pair.client.data(), pair.upstream.data() }) {
                if (socket) {
                    socket->abort();
                    socket->deleteLater();
                }
            }
        }
    }
    // The connections open through the relay now.
    int connections() const { return int(pairs.size()); }

private:
    struct Pair
    {
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> upstream;
    };

    void accept()
    {
        while (QTcpSocket *client = server.nextPendingConnection()) {
            auto *upstream = new QTcpSocket(this);
            client->setParent(this);
            const Pair pair { client, upstream };
            pairs.append(pair);
            for (QTcpSocket *socket : { client, upstream }) {
                connect(socket, &QTcpSocket::readyRead, this, [this, pair] {
                    if (!frozen)
                        forwardBoth(pair);
                });
                const auto closed = [this, pair] {
                    if (!frozen)
                        close(pair);
                };
                connect(socket, &QTcpSocket::disconnected, this, closed);
                connect(socket, &QTcpSocket::errorOccurred, this, closed);
            }
            // Bytes the client sends before the upstream connection is up wait in its buffer
            // and go across once it is.
            connect(upstream, &QTcpSocket::connected, this, [this, pair] {
                if (!frozen)
                    forwardBoth(pair);
            });
            upstream->connectToHost(QHostAddress::LocalHost, target);
        }
    }

    void forwardBoth(const Pair &pair)
    {
        if (!pair.client || !pair.upstream)
            return;
        if (pair.upstream->state() != QAbstractSocket::ConnectedState)
            return;
        pair.upstream->write(pair.client->readAll());
        pair.client->write(pair.upstream->readAll());
        if (pair.client->state() != QAbstractSocket::ConnectedState
            || pair.upstream->state() != QAbstractSocket::ConnectedState)
            close(pair);
    }

    void close(const Pair &pair)
    {
        pairs.removeIf([&pair](const Pair &open) { return open.client == pair.client; });
        for (QTcpSocket *socket : { pair.client.data(), pair.upstream.data() }) {
            if (socket) {
                socket->disconnectFromHost();
                socket->deleteLater();
            }
        }
    }

    QTcpServer server;
    quint16 target;
    QList<Pair> pairs;
    bool frozen = false;
};
