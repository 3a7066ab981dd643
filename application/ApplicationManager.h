#pragma once

#include "application/ApplicationListener.h"
#include "application/ApplicationStreamReader.h"
#include "base/RadioEntry.h"
#include "base/RateLimitedWarning.h"
#include "registry/LogRateLimiter.h"
#include "registry/Outbox.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include <map>
#include <memory>
#include <vector>

class QTcpSocket;

namespace TVL {

class Registry;

// The TCP side: accepts client applications, sends each the status of every radio, pushes every
// later change to all of them, and reads their rediscovery requests. No application can stall
// the service: the status of every radio is made from the registry a window at a time as the
// connection takes it, never whole; reading never waits for bytes; one that stops reading is
// cut off once the changes that wait for it pass its bound, and when what waits for all of them
// passes the global bound, the one with the most waiting goes first. Nothing leaves before the
// outbox has released the group of changes it shows.
class ApplicationManager : public QObject, private Outbox::Subscriber
{
    Q_OBJECT

public:
    // Listens on address at port; a failure is logged with the port and the system's reason,
    // and the manager lives on without a listener. Port 0 listens on one the system picks,
    // logged. The registry outlives the manager, which takes part in its outbox while it lives.
    ApplicationManager(Registry &registry, const QHostAddress &address, quint16 port);
    // Logs every open connection as disconnected.
    ~ApplicationManager() override;

    // Puts the radio's RadioStatus in the outbox for every connection.
    void broadcastRadioStatus(const TVL::RadioEntry &radio);

    // Forgets the connection and schedules its socket for deletion.
    void removeApplication(QTcpSocket *connection);

    size_t connectionCount() const { return connections.size(); }
    // One connection as the console lists it: who, since when (ms since the epoch), the
    // RadioStatus messages it was sent and what waits for it now.
    struct ApplicationFigures
    {
        QString address;
        quint16 port = 0;
        qint64 connectedSince = 0;
        quint64 messagesSent = 0;
        qint64 bytesQueued = 0;
    };
    std::vector<ApplicationFigures> applications() const;
    // What waits to go out to all applications together (a walk of the connections), and the
    // bound on it (maximumQueuedBytes).
    qint64 queuedBytes() const;
    qint64 queuedBytesLimit() const { return maximumQueuedBytes; }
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

    // Changes that may wait to be sent to one connection before it is cut off, at the least.
    static constexpr qint64 MinimumWriteBound = 4 * 1024 * 1024;
    // The dump of every radio is made while less than this waits for the connection.
    static constexpr qint64 DumpWindow = 256 * 1024;
    // After this many connections have gone, the memory they held is handed back to the system
    // once no other has gone for TrimDelay ms.
    static constexpr int TrimAfterClosed = 16;
    static constexpr int TrimDelay = 1000;

    // How long an incomplete message may see no new byte before it is reported.
    static constexpr int ReadTimeout = 500;

private Q_SLOTS:
    void applicationConnected(QTcpSocket *connection);
    void applicationDisconnected(QTcpSocket *connection);
    void socketError(QTcpSocket *connection, QAbstractSocket::SocketError error);
    void applicationDataAvailable(QTcpSocket *connection);
    // The connection's socket has taken bytes: room for more of its dump.
    void applicationDrained(QTcpSocket *connection);

private:
    struct Connection
    {
        ApplicationStreamReader reader;
        QTimer readTimer;
        // Taken at connection time: once the peer has gone the socket no longer reports it.
        QString peer;
        quint16 peerPort = 0;
        qint64 connectedSince = 0;
        // RadioStatus messages written to the socket, the dump's and the changes'.
        quint64 messagesSent = 0;

        // A new connection is first sent every radio, in ESN order, as the socket drains
        // (Dumping); a change to a radio it was sent already is kept for it, to follow the
        // dump. Nothing memory holds is sent before it is committed: a part of the dump made
        // while the store had changes to commit waits in held until their group is
        // (heldUntil). Once the last radio is made, the last parts and the kept changes wait
        // for the last group with a change then (Joining, joinGroup), and the connection takes
        // the messages of that group queued after that point (broadcastOffset), which the dump
        // does not show; from the next group on it takes every message (Live).
        enum class Stage { Dumping, Joining, Live };
        Stage stage = Stage::Dumping;
        // The ESN of the last radio the dump has made; none yet while dumpStarted is false.
        Esn dumpedUpTo {};
        bool dumpStarted = false;
        std::multimap<Esn, QTcpSocket *, EsnOrder>::iterator position;
        // The socket's bytesWritten, which the dump goes on from.
        QMetaObject::Connection drained;
        QByteArray held;
        quint64 heldMessages = 0;
        quint64 heldUntil = 0;
        QByteArray changes;
        quint64 changeMessages = 0;
        // The bytes of the dump made so far.
        qint64 dumpBytes = 0;
        // The larger of MinimumWriteBound and twice the dump: the changes that may wait for the
        // connection, beyond the dump's window, before it is cut off.
        qint64 writeBound = MinimumWriteBound;
        // Where the messages of joinGroup after the dump begin, in bytes and in messages.
        quint64 joinGroup = 0;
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

    // The group after whose commit what memory shows applications now is on the disk: the
    // last committed one when it is already.
    quint64 releasingGroup() const;
    // A group is committed: writes its messages, and to a connection whose dump waited for it,
    // that part of the dump, and goes on with the dumps.
    void release(quint64 group) override;
    // Makes the next part of the connection's dump, if little enough waits for it; the last
    // part ends the dump.
    void continueDump(QTcpSocket *connection, Connection &state);
    void endDump(QTcpSocket *connection, Connection &state);
    // Writes bytes of the dump, or changes kept for it, which the write bound does not cover;
    // returns whether the write was whole.
    bool writeDump(
        QTcpSocket *connection, Connection &state, const QByteArray &bytes, quint64 messages);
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
    // What waits for one connection: in the socket, held back and not yet encoded.
    static qint64 waiting(const QTcpSocket &connection, const Connection &state);
    void cutOff(QTcpSocket *connection);

    Registry &registry;
    Outbox &outbox;
    ApplicationListener listener;
    // What applications can make the service log again and again: their protocol errors, the
    // time-outs of their incomplete messages, their refused requests.
    LogRateLimiter repeatedRecords;
    quint32 maximumRediscoveryRate = 10;
    qint64 maximumQueuedBytes = qint64(256) * 1024 * 1024;
    std::map<QTcpSocket *, std::unique_ptr<Connection>> connections;
    // The RadioStatus messages of each group not yet committed, one run of bytes a group.
    struct Broadcast
    {
        QByteArray bytes;
        quint64 messages = 0;
    };
    Outbox::Queue<Broadcast> broadcasts;
    // The buffer of the last group sent, kept for the next one.
    QByteArray spareBroadcast;
    // The group of the last change to a radio, whether or not anyone was connected to be sent
    // it.
    quint64 lastChangeGroup = 0;
    // The connections whose dump has begun and goes on, by the last radio each was sent.
    std::multimap<Esn, QTcpSocket *, EsnOrder> dumpPositions;
    // Connections not yet Live.
    size_t unfinished = 0;
    int closedSinceTrim = 0;
    QTimer trimTimer;
    // What waited for all connections at the last walk of them, and the bytes queued since:
    // the global bound walks them again only when the two together pass it.
    qint64 queuedAtCheck = 0;
    qint64 queuedSinceCheck = 0;
};

} // namespace TVL
