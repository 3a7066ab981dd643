#include "application/ApplicationManager.h"

#include "application/ApplicationMessage.h"
#include "base/Log.h"
#include "base/Metrics.h"
#include "registry/Clock.h"
#include "registry/Registry.h"

#include <QTcpSocket>

#include <algorithm>
#include <vector>

namespace TVL {

ApplicationManager::ApplicationManager(
    Registry &registry, const QHostAddress &address, quint16 port)
    : QObject(nullptr),
      registry(registry),
      listener([this] { return connections.size(); }),
      repeatedRecords(registry.clockSource())
{
    connect(
        &listener, &ApplicationListener::accepted, this, &ApplicationManager::applicationConnected);
    if (!listener.listen(address, port)) {
        logError(QStringLiteral("Failed to listen for application connections"));
        logError(QStringLiteral("Application Port %1 (TCP) cannot be listened on: %2")
                     .arg(port)
                     .arg(listener.errorString()));
    } else if (port == 0) {
        logInformation(QStringLiteral("Application Port 0 (TCP): the system picked port %1")
                           .arg(listener.serverPort()));
    }
}

void ApplicationManager::setLimits(
    quint32 maximumApplications, qint64 maximumQueued, const NetworkAllowlist &networks)
{
    listener.setMaximumApplications(maximumApplications);
    listener.setNetworks(networks);
    maximumQueuedBytes = maximumQueued;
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
        removeApplication(connection);
        connection->abort();
    }
    enforceQueuedBound();
}

ApplicationManager::~ApplicationManager()
{
    while (!connections.empty())
        removeApplication(connections.begin()->first);
    listener.close();
}

void ApplicationManager::applicationConnected(QTcpSocket *connection)
{
    auto state = std::make_unique<Connection>();
    state->peer = connection->peerAddress().toString();
    logInformation(QStringLiteral("Application connected from %1").arg(state->peer));
    state->readTimer.setSingleShot(true);
    state->readTimer.setInterval(ReadTimeout);
    connect(&state->readTimer, &QTimer::timeout, this,
        [this, connection] { readTimedOut(connection); });
    connections.emplace(connection, std::move(state));
    connect(
        connection, &QTcpSocket::disconnected, this, &ApplicationManager::applicationDisconnected);
    connect(connection, &QTcpSocket::errorOccurred, this, &ApplicationManager::socketError);
    connect(
        connection, &QTcpSocket::readyRead, this, &ApplicationManager::applicationDataAvailable);
    Connection &joined = *connections.find(connection)->second;
    if (!registry.storeBusy()) {
        sendAllRadios(connection, joined, allRadios(), registry.radios().size());
    } else {
        // A group of its own, even without a change in it, is committed after every change the
        // dump shows: its commit releases the dump.
        Registry::ChangeScope changes(registry);
        joined.waits = Connection::Waits::Filling;
        joined.heldDump = allRadios();
        joined.heldRadios = registry.radios().size();
        joined.broadcastOffset = pendingBroadcast.size();
        joined.messageOffset = pendingMessages;
    }
    enforceQueuedBound();
}

void ApplicationManager::applicationDataAvailable()
{
    auto *connection = qobject_cast<QTcpSocket *>(sender());
    auto found = connections.find(connection);
    if (found != connections.end())
        readConnection(connection, *found->second);
}

void ApplicationManager::applicationDisconnected()
{
    if (auto *connection = qobject_cast<QTcpSocket *>(sender()))
        removeApplication(connection);
}

void ApplicationManager::socketError(QAbstractSocket::SocketError error)
{
    auto *connection = qobject_cast<QTcpSocket *>(sender());
    if (!connection)
        return;
    if (error != QAbstractSocket::RemoteHostClosedError)
        logWarning(QStringLiteral("Network error %1 on connection to %2:%3")
                       .arg(int(error))
                       .arg(connection->peerAddress().toString())
                       .arg(connection->peerPort()));
    removeApplication(connection);
}

void ApplicationManager::removeApplication(QTcpSocket *connection)
{
    auto found = connections.find(connection);
    if (found == connections.end())
        return;
    if (const qint64 refused = found->second->refusedRediscoveries.pending())
        reportRefusedRediscoveries(*found->second, refused);
    logInformation(QStringLiteral("Application disconnected from %1").arg(found->second->peer));
    disconnect(connection, nullptr, this, nullptr);
    connections.erase(found);
    connection->deleteLater();
}

void ApplicationManager::readConnection(QTcpSocket *connection, Connection &state)
{
    const QByteArray bytes = connection->readAll();
    if (bytes.isEmpty())
        return;
    state.reader.append(bytes.constData(), bytes.size());
    {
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

void ApplicationManager::readTimedOut(QTcpSocket *connection)
{
    auto found = connections.find(connection);
    if (found != connections.end() && found->second->reader.timeOut())
        repeatedRecords.log(LogType::Error, QStringLiteral("Network error: read timeout"));
}

bool ApplicationManager::write(
    QTcpSocket *connection, Connection &state, const char *data, qint64 size)
{
    if (connection->bytesToWrite() + size > state.writeBound) {
        // It stopped reading: rather than hold ever more for it, let it reconnect and receive
        // every radio afresh.
        cutOff(connection);
        return false;
    }
    if (connection->write(data, size) != size)
        logError(QStringLiteral("Network error: write message failed"));
    else
        Metrics::global().applicationBytesSent += quint64(size);
    return true;
}

void ApplicationManager::broadcastRadioStatus(const RadioEntry &radio)
{
    if (!connections.empty()) {
        appendRadioStatus(pendingBroadcast, radio);
        ++pendingMessages;
    }
}

void ApplicationManager::seal()
{
    // The registry hands over one group at a time and waits for it: the last one is out.
    Q_ASSERT(sealedBroadcast.isEmpty());
    std::swap(sealedBroadcast, pendingBroadcast);
    sealedMessages = std::exchange(pendingMessages, 0);
    for (const auto &entry : connections)
        if (entry.second->waits == Connection::Waits::Filling)
            entry.second->waits = Connection::Waits::Sealed;
}

void ApplicationManager::flush()
{
    bool released = false;
    for (const auto &entry : connections)
        released = released || entry.second->waits == Connection::Waits::Sealed;
    if (sealedBroadcast.isEmpty() && !released)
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
        if (state.waits == Connection::Waits::No) {
            if (!sealedBroadcast.isEmpty()
                && write(connection, state, sealedBroadcast.constData(), sealedBroadcast.size()))
                Metrics::global().applicationMessagesSent += sealedMessages;
        } else if (state.waits == Connection::Waits::Sealed) {
            state.waits = Connection::Waits::No;
            const QByteArray dump = std::exchange(state.heldDump, QByteArray());
            const qsizetype offset = state.broadcastOffset;
            if (sendAllRadios(connection, state, dump, state.heldRadios)
                && offset < sealedBroadcast.size()
                && write(connection, state, sealedBroadcast.constData() + offset,
                    sealedBroadcast.size() - offset))
                Metrics::global().applicationMessagesSent += sealedMessages - state.messageOffset;
        }
    }
    sealedBroadcast.truncate(0); // keeps the buffer for the next group
    sealedMessages = 0;
    enforceQueuedBound();
}

void ApplicationManager::cutOff(QTcpSocket *connection)
{
    logError(QStringLiteral("Network error: write message failed"));
    ++Metrics::global().applicationCutOffs;
    removeApplication(connection);
    connection->abort();
}

void ApplicationManager::enforceQueuedBound()
{
    // Runs after every group: the common case, under the bound, allocates nothing.
    const auto queuedFor = [](const auto &entry) {
        return entry.first->bytesToWrite() + entry.second->heldDump.size();
    };
    qint64 total = 0;
    for (const auto &entry : connections)
        total += queuedFor(entry);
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
        cutOff(connection);
    }
}

QByteArray ApplicationManager::allRadios() const
{
    const RadioIndex::Map &radios = registry.radios();
    QByteArray dump;
    dump.reserve(qsizetype(radios.size()) * 32);
    for (const auto &entry : radios)
        appendRadioStatus(dump, *entry.second);
    return dump;
}

bool ApplicationManager::sendAllRadios(
    QTcpSocket *connection, Connection &state, const QByteArray &dump, quint64 radios)
{
    state.writeBound = std::max(MinimumWriteBound, 2 * qint64(dump.size()));
    if (!write(connection, state, dump.constData(), dump.size()))
        return false;
    Metrics::global().applicationMessagesSent += radios;
    return true;
}

} // namespace TVL
