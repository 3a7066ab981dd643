#pragma once

#include "application/ApplicationListener.h"
#include "application/ApplicationStreamReader.h"
#include "base/RadioEntry.h"
#include "base/RateLimitedWarning.h"
#include "registry/LogRateLimiter.h"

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

    // Queues the radio's RadioStatus for every connection.
    void broadcastRadioStatus(const TVL::RadioEntry &radio);
    // The messages queued so far belong to the group the registry just handed over.
    void seal();
    // That group is committed: writes its messages, and to a connection that waited for it,
    // the radios as they were when it connected and the messages queued since.
    void flush();

    // Forgets the connection and schedules its socket for deletion.
    void removeApplication(QTcpSocket *connection);

    size_t connectionCount() const { return connections.size(); }
    bool isListening() const { return listener.isListening(); }
    // The port listened on, the system's pick for port 0; 0 when not listening.
    quint16 port() const { return listener.serverPort(); }

    // Who may connect, how many at once, and how many bytes may wait for all of them together.
    // Connections held that the networks do not admit are closed, each with a record; so are
    // those with the most waiting past the new bound.
    void setLimits(
        quint32 maximumApplications, qint64 maximumQueuedBytes, const NetworkAllowlist &networks);

    // RediscoveryRequests taken from one connection in a second; the rest are refused, counted
    // and reported.
    void setMaximumRediscoveryRate(quint32 perSecond) { maximumRediscoveryRate = perSecond; }

    // A connection that sends this many erroneous messages within one window of the log's
    // limit, without a valid one among them, is closed: each would be a record, and the log
    // takes no more of one text than that.
    static constexpr int MaximumErrorRun = LogRateLimiter::Limit;
    // How often the refused RediscoveryRequests of one connection are reported, at the most.
    static constexpr qint64 RediscoveryReportInterval = LogRateLimiter::WindowMs;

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

        // A connection made while changes are on their way to the store must not see them
        // before they are committed. Its dump is taken at once and held, with the messages
        // queued after it, until the group being filled then is committed: before that group
        // is handed over (Filling), then while it is (Sealed). The messages of that group from
        // before the connection are in the dump, and are not sent again.
        enum class Waits { No, Filling, Sealed };
        Waits waits = Waits::No;
        QByteArray heldDump;
        quint64 heldRadios = 0;
        // Where the group's messages after the dump begin, in bytes and in messages.
        qsizetype broadcastOffset = 0;
        quint64 messageOffset = 0;

        // The erroneous messages since the last valid one, and when the first of them came.
        int errorRun = 0;
        qint64 errorRunStart = 0;
        quint64 validAtRunStart = 0;
        // The RediscoveryRequests taken in the second that began at rediscoveryWindowStart.
        qint64 rediscoveryWindowStart = 0;
        quint32 rediscoveriesInWindow = 0;
        RateLimitedWarning refusedRediscoveries { RediscoveryReportInterval };
    };

    // One RadioStatus per radio, in the registry's (ESN) order: what a new application is sent.
    QByteArray allRadios() const;
    // Sends the connection its dump, and bounds what may wait for it by the dump's size;
    // returns whether the connection is still there.
    bool sendAllRadios(
        QTcpSocket *connection, Connection &state, const QByteArray &dump, quint64 radios);
    void readConnection(QTcpSocket *connection, Connection &state);
    // Counts one more erroneous message; true when the connection has sent too many of them in
    // a row and is to be closed.
    bool tooManyErrors(Connection &state);
    // Hands the request on, or refuses it past the connection's rate.
    void rediscover(Connection &state);
    void reportRefusedRediscoveries(const Connection &state, qint64 count);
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
    // What applications can make the service log again and again: their protocol errors, the
    // time-outs of their incomplete messages, their refused requests.
    LogRateLimiter repeatedRecords;
    quint32 maximumRediscoveryRate = 10;
    qint64 maximumQueuedBytes = qint64(256) * 1024 * 1024;
    std::map<QTcpSocket *, std::unique_ptr<Connection>> connections;
    // The RadioStatus messages of the group being filled, and of the one handed over.
    QByteArray pendingBroadcast;
    QByteArray sealedBroadcast;
    quint64 pendingMessages = 0;
    quint64 sealedMessages = 0;
};

} // namespace TVL
