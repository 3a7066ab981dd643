/*
 * Sends radio statuses to the connected applications and takes their rediscovery requests. A new
 * connection first gets a dump of the registry, in parts as its socket drains, while changes to
 * radios already dumped are kept to follow it. From then on it shares the broadcasts, which are
 * gathered once for each outbox group and written out when release() is called for that group. A
 * connection goes from Dumping to Live, by way of Joining if what it was shown is not committed
 * yet. Cutting one off erases its state, so callers must look it up again.
 */
#include "application/ApplicationManager.h"

#include "application/ApplicationMessage.h"
#include "base/Log.h"
#include "base/Metrics.h"
#include "registry/Clock.h"
#include "registry/Registry.h"

#include <QTcpSocket>

#include <malloc.h>

#include <algorithm>
#include <vector>

namespace TVL {

ApplicationManager::ApplicationManager(
    Registry &registry, const QHostAddress &address, quint16 port)
    : QObject(nullptr),
      registry(registry),
      outbox(registry.pipeline().outbox()),
      listener([this] { return connections.size(); }),
      repeatedRecords(registry.clockSource())
{
    connect(
        &listener, &ApplicationListener::accepted, this, &ApplicationManager::applicationConnected);
    // The send queues of connections that went are freed, but the allocator keeps their pages
    // unless asked: after a burst of connections the process would hold them for good.
    trimTimer.setSingleShot(true);
    trimTimer.setInterval(TrimDelay);
    connect(&trimTimer, &QTimer::timeout, this, [this] {
        // Each removal restarts the timer, so this runs once removals have paused for TrimDelay.
        // The count starts again from zero even when it was too small for a trim.
        if (std::exchange(closedSinceTrim, 0) >= TrimAfterClosed)
            ::malloc_trim(0);
    });
    if (!listener.listen(address, port)) {
        logError(QStringLiteral("Failed to listen for application connections"));
        logError(QStringLiteral("Application Port %1 (TCP) cannot be listened on: %2")
                     .arg(port)
                     .arg(listener.errorString()));
    } else if (port == 0) {
        logInformation(QStringLiteral("Application Port 0 (TCP): the system picked port %1")
                           .arg(listener.serverPort()));
    }
    outbox.subscribe(this);
}

// The networks and the queue bound also apply to connections already open, which may be closed
// here. A lowered maximumApplications closes none: it is tested only when a new connection
// arrives.
void ApplicationManager::setLimits(
    quint32 maximumApplications, qint64 maximumQueued, const NetworkAllowlist &networks)
{
    listener.setMaximumApplications(maximumApplications);
    listener.setNetworks(networks);
    maximumQueuedBytes = maximumQueued;
    // Gathered first, because removeApplication() erases from the map that the loop walks.
    std::vector<QTcpSocket *> outside;
    for (const auto &[connection, state] : connections) {
        bool ipv4 = false;
        const quint32 peer = QHostAddress(state->peer).toIPv4Address(&ipv4);
        if (!ipv4 || !networks.admits(HostAddress(peer)))
            outside.push_back(connection);
    }
    for (QTcpSocket *connection : outside) {
        logWarning(QStringLiteral("Application connection from %1 closed: outside "
                                  "applicationNetworks (%2)")
                       .arg(connections.find(connection)->second->peer, networks.text()));
        // Removal comes before the abort: it disconnects the signals, so the abort does not come
        // back here as a second disconnection. The socket stays valid, being deleted only by the
        // event loop.
        removeApplication(connection);
        connection->abort();
    }
    enforceQueuedBound();
}

ApplicationManager::~ApplicationManager()
{
    // Unsubscribed first, so that no group is released while the connections go. Each goes through
    // removeApplication(), which also reports its pending refusals and has its socket deleted.
    outbox.unsubscribe(this);
    while (!connections.empty())
        removeApplication(connections.begin()->first);
    listener.close();
}

void ApplicationManager::applicationConnected(QTcpSocket *connection)
{
    auto state = std::make_unique<Connection>();
    state->peer = connection->peerAddress().toString();
    state->peerPort = connection->peerPort();
    state->connectedSince = registry.clockSource().nowMsecs();
    logInformation(QStringLiteral("Application connected from %1").arg(state->peer));
    state->readTimer.setSingleShot(true);
    state->readTimer.setInterval(ReadTimeout);
    connect(&state->readTimer, &QTimer::timeout, this,
        [this, connection] { readTimedOut(connection); });
    // The state lives behind a unique_ptr, so this reference stays good while other connections
    // come and go, until this one is removed.
    Connection &joined = *connections.emplace(connection, std::move(state)).first->second;
    // Each slot is told its connection: QObject::sender() looks through every connection made
    // to this object, five for each application, so that with thousands of them every event
    // would cost a walk of them all.
    connect(connection, &QTcpSocket::disconnected, this,
        [this, connection] { applicationDisconnected(connection); });
    connect(connection, &QTcpSocket::errorOccurred, this,
        [this, connection](QAbstractSocket::SocketError error) { socketError(connection, error); });
    connect(connection, &QTcpSocket::readyRead, this,
        [this, connection] { applicationDataAvailable(connection); });
    // Kept so that endDump() can drop this one signal: it only drives the dump, and a finished
    // dump has no use for it.
    joined.drained = connect(connection, &QTcpSocket::bytesWritten, this,
        [this, connection] { applicationDrained(connection); });
    ++unfinished;
    // The first part goes out or is held now; with an empty registry the dump also ends here.
    continueDump(connection, joined);
    enforceQueuedBound();
}

void ApplicationManager::applicationDataAvailable(QTcpSocket *connection)
{
    auto found = connections.find(connection);
    if (found != connections.end())
        readConnection(connection, *found->second);
}

void ApplicationManager::applicationDrained(QTcpSocket *connection)
{
    auto found = connections.find(connection);
    if (found != connections.end())
        continueDump(connection, *found->second);
}

void ApplicationManager::applicationDisconnected(QTcpSocket *connection)
{
    removeApplication(connection);
}

void ApplicationManager::socketError(QTcpSocket *connection, QAbstractSocket::SocketError error)
{
    if (error != QAbstractSocket::RemoteHostClosedError)
        logWarning(QStringLiteral("Network error %1 on connection to %2:%3")
                       .arg(int(error))
                       .arg(connection->peerAddress().toString())
                       .arg(connection->peerPort()));
    removeApplication(connection);
}

// Calling this again for the same connection does no harm: it finds no entry and returns.
// Afterwards references to the state are dead, but the socket object lives until the event loop
// deletes it, so a caller may still abort it.
void ApplicationManager::removeApplication(QTcpSocket *connection)
{
    auto found = connections.find(connection);
    if (found == connections.end())
        return;
    // Refusals not reported yet would be lost with the state, as no later one can carry their
    // count.
    if (const qint64 refused = found->second->refusedRediscoveries.pending())
        reportRefusedRediscoveries(*found->second, refused);
    logInformation(QStringLiteral("Application disconnected from %1").arg(found->second->peer));
    disconnect(connection, nullptr, this, nullptr);
    const Connection &state = *found->second;
    if (state.stage != Connection::Stage::Live)
        --unfinished;
    // The iterator is valid only while the dump runs and has sent a part: before that nothing was
    // entered, and endDump() erases the entry when the dump is over.
    if (state.dumpStarted && state.stage == Connection::Stage::Dumping)
        dumpPositions.erase(state.position);
    connections.erase(found);
    connection->deleteLater();
    ++closedSinceTrim;
    trimTimer.start();
}

void ApplicationManager::readConnection(QTcpSocket *connection, Connection &state)
{
    const QByteArray bytes = connection->readAll();
    if (bytes.isEmpty())
        return;
    state.reader.append(bytes.constData(), bytes.size());
    {
        // The enclosing block ends this scope before the map is asked below, since what goes out
        // then may remove the connection.
        Registry::ChangeScope changes(registry);
        for (ApplicationStreamReader::Event event;
             (event = state.reader.next()) != ApplicationStreamReader::Event::None;) {
            if (event == ApplicationStreamReader::Event::Rediscovery) {
                rediscover(state);
                continue;
            }
            repeatedRecords.log(ApplicationStreamReader::eventType(event),
                ApplicationStreamReader::eventText(event));
            if (tooManyErrors(state)) {
                // A peer that sends nothing else would keep the service busy reading and
                // counting for as long as it likes.
                static const QString kind = QStringLiteral(
                    "Application connection from <address> closed: only protocol errors");
                repeatedRecords.log(LogType::Warning,
                    QStringLiteral("Application connection from %1 closed: %2 protocol errors "
                                   "within %3 seconds and not one valid message")
                        .arg(state.peer)
                        .arg(state.errorRun)
                        .arg(LogRateLimiter::WindowMs / 1000),
                    kind);
                removeApplication(connection);
                connection->abort();
                return;
            }
        }
    }
    // What the changes sent may have cut this very connection off.
    if (connections.find(connection) == connections.end())
        return;
    // An incomplete message waits for its bytes without holding up anything else; it is
    // reported once when it has seen nothing new for the read timeout.
    if (state.reader.hasIncompleteMessage())
        state.readTimer.start();
    else
        state.readTimer.stop();
}

// Counts errors in a run that starts afresh when a valid message came since its start, when the
// window is over, or when the clock went back. The reset comes before the increment, so the error
// that opens a run counts as its first, and the connection is given up at error number
// MaximumErrorRun.
bool ApplicationManager::tooManyErrors(Connection &state)
{
    const qint64 now = registry.clockSource().nowMsecs();
    if (state.errorRun == 0 || state.validAtRunStart != state.reader.validMessages()
        || now - state.errorRunStart >= LogRateLimiter::WindowMs || now < state.errorRunStart) {
        state.errorRun = 0;
        state.errorRunStart = now;
        state.validAtRunStart = state.reader.validMessages();
    }
    return ++state.errorRun >= MaximumErrorRun;
}

void ApplicationManager::rediscover(Connection &state)
{
    const qint64 now = registry.clockSource().nowMsecs();
    // The window opens with a request, not on the full second. At a rate of 10, ten requests from
    // 5200 ms on pass and the eleventh is refused until 6200 ms. A clock set back opens a new
    // window instead of blocking for long.
    if (now - state.rediscoveryWindowStart >= 1000 || now < state.rediscoveryWindowStart) {
        state.rediscoveryWindowStart = now;
        state.rediscoveriesInWindow = 0;
    }
    Metrics &metrics = Metrics::global();
    if (state.rediscoveriesInWindow < maximumRediscoveryRate) {
        ++state.rediscoveriesInWindow;
        ++metrics.rediscoveryRequests[Metrics::RediscoveryAccepted];
        registry.rediscoverRadio(
            state.reader.rediscoveryEsn(), HostAddress(state.reader.rediscoveryAddress()));
        return;
    }
    // Each request puts a radio back to probing: unchecked, one application could make the
    // whole registry Unconfirmed in a moment, and probing it back takes days.
    ++metrics.rediscoveryRequests[Metrics::RediscoveryRefused];
    if (const qint64 count = state.refusedRediscoveries.occurred())
        reportRefusedRediscoveries(state, count);
}

void ApplicationManager::reportRefusedRediscoveries(const Connection &state, qint64 count)
{
    static const QString kind
        = QStringLiteral("Rediscovery requests from application <address> refused");
    repeatedRecords.log(LogType::Warning,
        QStringLiteral("Rediscovery requests from application %1 refused: past "
                       "maximumRediscoveryRate (%2 a second); %3 refused since the last report")
            .arg(state.peer)
            .arg(maximumRediscoveryRate)
            .arg(count),
        kind);
}

// A timeout closes nothing: the peer may still send the rest, and the connection may have gone
// before the timer fired.
void ApplicationManager::readTimedOut(QTcpSocket *connection)
{
    auto found = connections.find(connection);
    if (found != connections.end() && found->second->reader.timeOut())
        repeatedRecords.log(LogType::Error, QStringLiteral("Network error: read timeout"));
}

// Writes broadcast bytes to a connection that is Live. False means that it was cut off and state
// no longer exists, so the caller must not touch it; a short write is logged but still gives true.
bool ApplicationManager::write(
    QTcpSocket *connection, Connection &state, const char *data, qint64 size)
{
    // Beyond the window that the end of the dump may still hold.
    if (connection->bytesToWrite() + size > state.writeBound + DumpWindow) {
        // It stopped reading: rather than hold ever more for it, let it reconnect and receive
        // every radio afresh.
        cutOff(connection);
        return false;
    }
    // Only ever added to between two walks, even as bytes drain, which keeps the estimate in
    // enforceQueuedBound() from being too low.
    queuedSinceCheck += size;
    if (connection->write(data, size) != size)
        logError(QStringLiteral("Network error: write message failed"));
    else
        Metrics::global().applicationBytesSent += quint64(size);
    return true;
}

// Unlike write() this tests no bound and cuts nobody off: continueDump() limits the parts by the
// window, and broadcastRadioStatus() limits the changes. False means the bytes were not all taken.
bool ApplicationManager::writeDump(
    QTcpSocket *connection, Connection &state, const QByteArray &bytes, quint64 messages)
{
    queuedSinceCheck += bytes.size();
    if (connection->write(bytes) != bytes.size()) {
        logError(QStringLiteral("Network error: write message failed"));
        return false;
    }
    Metrics::global().applicationBytesSent += quint64(bytes.size());
    Metrics::global().applicationMessagesSent += messages;
    state.messagesSent += messages;
    return true;
}

void ApplicationManager::broadcastRadioStatus(const RadioEntry &radio)
{
    const quint64 group = outbox.openGroup();
    // Noted even when nobody is connected: a dump that starts later shows this change and must
    // wait for its group.
    lastChangeGroup = group;
    if (connections.empty())
        return;
    Broadcast *open = broadcasts.find(group);
    if (!open) {
        // Takes the buffer release() emptied, so its memory serves again instead of growing anew
        // for each group.
        broadcasts.put(group, { std::exchange(spareBroadcast, QByteArray()), 0 });
        open = broadcasts.find(group);
    }
    QByteArray &openBytes = open->bytes;
    const qsizetype start = openBytes.size();
    appendRadioStatus(openBytes, radio);
    ++open->messages;
    // A dump that has sent the radio already keeps the change for after its end; one that has
    // not will send the radio as it is when it gets there.
    std::vector<QTcpSocket *> overflowing;
    // Dumps go by ascending key, so positions at or above this radio have passed it. For radio
    // 300, a dump at 500 gets the change; one at 200 does not, as it still has 300 ahead.
    for (auto it = dumpPositions.lower_bound(radio.esn); it != dumpPositions.end(); ++it) {
        Connection &state = *connections.find(it->second)->second;
        state.changes.append(openBytes.constData() + start, openBytes.size() - start);
        queuedSinceCheck += openBytes.size() - start;
        ++state.changeMessages;
        if (state.changes.size() > state.writeBound)
            overflowing.push_back(it->second);
    }
    // Only after the walk, since cutting off erases from dumpPositions, which the loop above goes
    // through.
    for (QTcpSocket *connection : overflowing)
        cutOff(connection);
}

// The group whose commit covers everything memory shows now. With the last change in group 8 and 7
// committed, it is 8 and the bytes wait; with the last change in group 5, it is 7, which is
// committed, and nothing waits.
quint64 ApplicationManager::releasingGroup() const
{
    return std::max(lastChangeGroup, outbox.committedGroup());
}

void ApplicationManager::continueDump(QTcpSocket *connection, Connection &state)
{
    if (state.stage != Connection::Stage::Dumping)
        return;
    // Held bytes count too: a dump waiting for the store would otherwise pile up in memory. With
    // the window full of them, it is release() that gets it going again, not the socket.
    const qint64 room = DumpWindow - connection->bytesToWrite() - state.held.size();
    if (room <= 0)
        return;
    // By key, not by iterator: the registry may have changed since the last part.
    const RadioIndex::Map &radios = registry.radios();
    auto next = state.dumpStarted ? radios.upper_bound(state.dumpedUpTo) : radios.begin();
    QByteArray part;
    // The loop tests the size before each message, so the last one may reach past room; the extra
    // space covers it.
    part.reserve(room + ApplicationMaxMessage);
    quint64 count = 0;
    for (; next != radios.end() && part.size() < room; ++next, ++count)
        appendRadioStatus(part, *next->second);
    if (count > 0) {
        state.dumpedUpTo = std::prev(next)->first;
        if (state.dumpStarted)
            dumpPositions.erase(state.position);
        state.position = dumpPositions.emplace(state.dumpedUpTo, connection);
        state.dumpStarted = true;
        state.dumpBytes += part.size();
        // The allowance grows with what was dumped: after 5 MB, 10 MB may wait, unless
        // MinimumWriteBound is higher.
        state.writeBound = std::max(MinimumWriteBound, 2 * state.dumpBytes);
        // What memory shows now goes out once the store has it.
        const quint64 until = releasingGroup();
        // While earlier parts are held, a new one joins them even if its own group is committed:
        // sent directly, it would overtake them.
        if (!outbox.isCommitted(until) || !state.held.isEmpty()) {
            state.held.append(part);
            queuedSinceCheck += part.size();
            state.heldMessages += count;
            state.heldUntil = std::max(state.heldUntil, until);
        } else if (!writeDump(connection, state, part, count)) {
            return;
        }
    }
    if (next == radios.end())
        endDump(connection, state);
}

void ApplicationManager::endDump(QTcpSocket *connection, Connection &state)
{
    if (state.dumpStarted)
        dumpPositions.erase(state.position);
    disconnect(state.drained);
    // The changes follow the dump, and wait with its last parts for what memory shows now.
    state.held.append(state.changes);
    state.heldMessages += state.changeMessages;
    state.changes = QByteArray();
    state.changeMessages = 0;
    // The changes may belong to a later group than the held parts, so the wait is for the later of
    // the two.
    const quint64 until = std::max(state.heldUntil, releasingGroup());
    if (outbox.isCommitted(until)) {
        state.stage = Connection::Stage::Live;
        --unfinished;
        if (!state.held.isEmpty())
            writeDump(connection, state, std::exchange(state.held, QByteArray()),
                std::exchange(state.heldMessages, 0));
        return;
    }
    // The messages of that group so far are in the dump or the changes, whether it is being
    // filled or is with the store.
    state.stage = Connection::Stage::Joining;
    state.joinGroup = until;
    const Broadcast *joined = broadcasts.find(until);
    // Marks how much of the group's broadcast this connection already has. With 300 bytes gathered
    // now and 500 at the release, it is sent the last 200; with no broadcast yet, it gets the
    // whole.
    state.broadcastOffset = joined ? joined->bytes.size() : 0;
    state.messageOffset = joined ? joined->messages : 0;
}

void ApplicationManager::release(quint64 group)
{
    Broadcast released;
    broadcasts.release(group, [&released](Broadcast &broadcast) {
        // One group a commit; a run of several would be in order all the same.
        if (released.bytes.isEmpty())
            std::swap(released, broadcast);
        else {
            released.bytes.append(broadcast.bytes);
            released.messages += broadcast.messages;
        }
    });
    const QByteArray &releasedBytes = released.bytes;
    const quint64 releasedMessages = released.messages;
    // Without bytes there is nothing for Live connections, but an unfinished one may hold parts
    // that this group lets go.
    if (releasedBytes.isEmpty() && unfinished == 0)
        return;
    // write() may cut a connection off, which changes the map.
    std::vector<QTcpSocket *> targets;
    targets.reserve(connections.size());
    for (const auto &entry : connections)
        targets.push_back(entry.first);
    for (QTcpSocket *connection : targets) {
        auto found = connections.find(connection);
        if (found == connections.end())
            continue;
        Connection &state = *found->second;
        switch (state.stage) {
        case Connection::Stage::Live:
            // Messages are counted only after write() gave true, because after false the state is
            // gone.
            if (!releasedBytes.isEmpty()
                && write(connection, state, releasedBytes.constData(), releasedBytes.size())) {
                Metrics::global().applicationMessagesSent += releasedMessages;
                state.messagesSent += releasedMessages;
            }
            break;
        case Connection::Stage::Joining:
            // Groups before the one it joins with are already in its dump or changes, so their
            // bytes are not sent again.
            if (state.joinGroup > group)
                break;
            // Marked Live and counted before writing: if write() cuts the connection off,
            // removeApplication() lowers unfinished for one that is not Live, and it would be
            // counted down twice.
            state.stage = Connection::Stage::Live;
            --unfinished;
            // The held dump goes first, then the rest of the group, so that a radio's newest
            // status arrives last.
            if (writeDump(connection, state, std::exchange(state.held, QByteArray()),
                    std::exchange(state.heldMessages, 0))
                && state.broadcastOffset < releasedBytes.size()
                && write(connection, state, releasedBytes.constData() + state.broadcastOffset,
                    releasedBytes.size() - state.broadcastOffset)) {
                Metrics::global().applicationMessagesSent += releasedMessages - state.messageOffset;
                state.messagesSent += releasedMessages - state.messageOffset;
            }
            break;
        case Connection::Stage::Dumping:
            if (!state.held.isEmpty() && state.heldUntil <= group)
                writeDump(connection, state, std::exchange(state.held, QByteArray()),
                    std::exchange(state.heldMessages, 0));
            break;
        }
    }
    released.bytes.truncate(0); // keeps the buffer for the next group
    spareBroadcast = std::move(released.bytes);
    // What the group released made room in the dumps, and what memory shows may now be the
    // store's.
    for (QTcpSocket *connection : targets) {
        auto found = connections.find(connection);
        if (found != connections.end())
            continueDump(connection, *found->second);
    }
    enforceQueuedBound();
}

void ApplicationManager::cutOff(QTcpSocket *connection)
{
    logError(QStringLiteral("Network error: write message failed"));
    ++Metrics::global().applicationCutOffs;
    removeApplication(connection);
    connection->abort();
}

// What is held for this connection alone: the socket's buffer, parts waiting for the store, and
// changes waiting for the dump's end. Broadcasts not yet released are shared and not included.
qint64 ApplicationManager::waiting(const QTcpSocket &connection, const Connection &state)
{
    return connection.bytesToWrite() + state.held.size() + state.changes.size();
}

std::vector<ApplicationManager::ApplicationFigures> ApplicationManager::applications() const
{
    std::vector<ApplicationFigures> figures;
    figures.reserve(connections.size());
    for (const auto &[connection, state] : connections)
        figures.push_back({ state->peer, state->peerPort, state->connectedSince,
            state->messagesSent, waiting(*connection, *state) });
    return figures;
}

qint64 ApplicationManager::queuedBytes() const
{
    qint64 total = 0;
    for (const auto &[connection, state] : connections)
        total += waiting(*connection, *state);
    return total;
}

// Cuts off the connections with the most waiting, largest first, until the rest fits. With a bound
// of 100 bytes and 60, 50 and 20 waiting, the sum is 130: only the first goes, which leaves 70.
void ApplicationManager::enforceQueuedBound()
{
    // Runs after every group: the common case, under the bound, allocates nothing.
    const auto queuedFor = [](const auto &entry) { return waiting(*entry.first, *entry.second); };
    // What waited at the last walk of all connections, and what was queued since, is at least
    // what waits now: no walk is needed while that is within the bound.
    if (queuedAtCheck + queuedSinceCheck <= maximumQueuedBytes)
        return;
    // The estimate can be too high, as drained bytes stay in it and held ones count again when
    // written. That costs at most this walk: only the exact sum decides whether anyone is cut off.
    qint64 total = 0;
    for (const auto &entry : connections)
        total += queuedFor(entry);
    queuedAtCheck = total;
    queuedSinceCheck = 0;
    if (total <= maximumQueuedBytes)
        return;
    std::vector<std::pair<qint64, QTcpSocket *>> queued;
    queued.reserve(connections.size());
    for (const auto &entry : connections)
        queued.emplace_back(queuedFor(entry), entry.first);
    std::sort(queued.begin(), queued.end(), std::greater<>());
    for (const auto &[bytes, connection] : queued) {
        if (total <= maximumQueuedBytes)
            break;
        total -= bytes;
        queuedAtCheck -= bytes;
        cutOff(connection);
    }
}

} // namespace TVL
