/*
 * Pushes registry changes, overview figures and log records to the console's WebSocket clients. A
 * change waits in a queue under its outbox group until release() hands it on, which marks it in
 * each client that watches the radio. A timer, running only while there are clients, then turns
 * the marks into one message per client. The count in watchers mirrors the clients' watched sets,
 * so both have to change together.
 */
#include "console/ConsoleLive.h"

#include "application/ApplicationManager.h"
#include "base/RadioEntry.h"
#include "console/ConsoleAccess.h"
#include "console/LogRing.h"
#include "console/RadioRow.h"
#include "registry/Clock.h"
#include "registry/Registry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtEndian>

using namespace Qt::StringLiterals;

namespace TVL {

ConsoleLive::ConsoleLive(Registry &registry, const ApplicationManager &applications,
    const LogRing &log, std::function<QJsonObject()> overview)
    : registry(registry),
      outbox(registry.pipeline().outbox()),
      applications(applications),
      log(log),
      overview(std::move(overview))
{
    outbox.subscribe(this);
    connect(&registry, &Registry::radioChanged, this, &ConsoleLive::radioChanged);
    updates.setInterval(UpdateIntervalMs);
    connect(&updates, &QTimer::timeout, this, &ConsoleLive::update);
}

ConsoleLive::~ConsoleLive()
{
    // The outbox holds a plain pointer to this object, so it has to be taken back before the
    // object goes.
    outbox.unsubscribe(this);
    // A QWebSocket still open closes as it is destroyed, and its signal would reach remove() while
    // clients is being torn down.
    for (const auto &client : clients)
        client->socket->disconnect(this);
}

void ConsoleLive::add(std::unique_ptr<QWebSocket> socket, const QByteArray &session)
{
    // Limiting both frame and message to 65536 bytes keeps a client from making the server gather
    // more than that for one request.
    socket->setMaxAllowedIncomingMessageSize(MaximumClientMessage);
    socket->setMaxAllowedIncomingFrameSize(MaximumClientMessage);
    auto client = std::make_unique<Client>();
    // The reference held by the lambda stays valid when clients grows, because the vector moves
    // the owning pointers and not the Client objects.
    Client &added = *client;
    client->socket = std::move(socket);
    client->session = session;
    QWebSocket *webSocket = client->socket.get();
    connect(webSocket, &QWebSocket::textMessageReceived, this,
        [this, &added](const QString &message) { received(added, message); });
    connect(webSocket, &QWebSocket::disconnected, this, [this, webSocket] { remove(webSocket); });
    clients.push_back(std::move(client));
    if (!updates.isActive())
        updates.start();
}

void ConsoleLive::remove(QWebSocket *socket)
{
    const auto found = std::find_if(clients.begin(), clients.end(),
        [socket](const auto &client) { return client->socket.get() == socket; });
    if (found == clients.end())
        return;
    // The counts in watchers are given back while the client still exists; otherwise its radios
    // would count as watched for good.
    unwatch(**found);
    // The socket is in the middle of its own signal: it goes once that has returned.
    (*found)->socket.release()->deleteLater();
    clients.erase(found);
    if (clients.empty())
        updates.stop();
}

void ConsoleLive::endSession(const QByteArray &session)
{
    // close() may remove the client at once: the sockets are collected first.
    std::vector<QWebSocket *> ended;
    // One session can have several clients, for instance a page open in two tabs, so the search
    // does not stop at the first match.
    for (const auto &client : clients)
        if (ConsoleAccess::equalSecrets(client->session, session))
            ended.push_back(client->socket.get());
    for (QWebSocket *socket : ended)
        socket->close(QWebSocketProtocol::CloseCodeNormal, u"logged out"_s);
}

void ConsoleLive::radioChanged(const RadioEntry &radio)
{
    // Without a client nothing is kept: the first update a new one gets is its page's load.
    if (clients.empty())
        return;
    Change change { esnKey(radio.esn), std::nullopt };
    // Two null addresses mark a radio with no registration left. Its row has to be made now, while
    // the entry is at hand, and is made only if a client shows it.
    if (radio.primary.ipAddress.isNull() && radio.secondary.ipAddress.isNull()
        && watchedByAny(change.key))
        change.departed = RadioRow::of(radio);
    // Filed under the group now open, the change stays unseen by clients until the outbox releases
    // that group.
    changes.put(outbox.openGroup(), std::move(change));
}

bool ConsoleLive::watchedByAny(quint64 key) const
{
    return watchers.contains(key);
}

void ConsoleLive::unwatch(Client &client)
{
    // With two clients on one radio the count is 2: the first to leave makes it 1 and the entry
    // stays, the second makes it 0 and the entry goes. Erasing at zero lets watchedByAny() test
    // for the key alone.
    for (const quint64 key : client.watched)
        if (const auto found = watchers.find(key); found != watchers.end() && --found->second == 0)
            watchers.erase(found);
    client.watched.clear();
}

void ConsoleLive::release(quint64 group)
{
    changes.release(group, [this](const Change &change) {
        // Set before the watch test, since a change of a radio nobody watches can still move the
        // overview's figures.
        released = true;
        // The last word on a radio wins: one that came back is read from the registry again.
        if (!departed.empty())
            departed.erase(change.key);
        // Most changes are of radios no page shows: one look settles them for every client.
        if (!watchedByAny(change.key))
            return;
        bool due = false;
        // A resyncing client is passed over, since it has been told to load its page again.
        for (const auto &client : clients)
            if (!client->resyncing && client->watched.contains(change.key)) {
                client->changed.insert(change.key);
                due = true;
            }
        // The last row is kept only if some client is due to get it.
        if (due && change.departed)
            departed[change.key] = *change.departed;
    });
}

void ConsoleLive::received(Client &client, const QString &message)
{
    // Text that is not a JSON object gives an empty one, so neither branch below runs and the
    // message has no effect.
    const QJsonObject request = QJsonDocument::fromJson(message.toUtf8()).object();
    if (const QJsonValue watch = request.value(u"watch"); watch.isArray()) {
        // A new list replaces the old one, so the old counts and pending marks go first.
        unwatch(client);
        client.changed.clear();
        for (const QJsonValue &entry : watch.toArray()) {
            // An entry that is not an ESN is skipped. A repeated one is counted once, because
            // insert() reports it as already there; unwatch() later takes off exactly one per key.
            if (const std::optional<Esn> esn = RadioRow::parseEsn(entry.toString()))
                if (client.watched.insert(esnKey(*esn)).second)
                    ++watchers[esnKey(*esn)];
            if (client.watched.size() >= size_t(MaximumWatched))
                break;
        }
    }
    if (const QJsonValue follow = request.value(u"log"); follow.isBool()) {
        client.followsLog = follow.toBool();
        // Following starts after the newest record, so earlier ones are not sent here.
        client.logSent = log.lastSequence();
    }
}

void ConsoleLive::resync(Client &client)
{
    // The marks are dropped but logSent stays, so a later update takes up the log from the last
    // record sent.
    client.changed.clear();
    client.resyncing = true;
    client.socket->sendTextMessage(QStringLiteral("{\"type\":\"resync\"}"));
}

void ConsoleLive::update()
{
    const qint64 now = registry.clockSource().nowMsecs();
    // With the last send at 5000 and nothing released, ticks up to 5999 send nothing and one at
    // 6000 does. A released change makes the next tick send and restarts that second.
    const bool overviewDue = released || now - lastOverview >= OverviewIntervalMs;
    if (!overviewDue)
        return;
    released = false;
    lastOverview = now;
    // What waits for the clients counts against the bound of what may wait for the
    // applications: the console cannot take the memory their bound keeps.
    qint64 waiting = applications.queuedBytes();
    for (const auto &client : clients)
        waiting += client->socket->bytesToWrite();
    // Built once and shared, so its cost does not grow with the number of clients.
    const QJsonObject figures = overview();
    for (const auto &client : clients) {
        const qint64 queued = client->socket->bytesToWrite();
        if (client->resyncing) {
            // The tick that finds the queue empty only ends the resync; updates start again with
            // the next one due.
            if (queued == 0)
                client->resyncing = false;
            continue;
        }
        // A queue of exactly 1048576 bytes still passes, one byte more does not. The dropped
        // client's bytes leave the sum, so the clients after it are not judged by its backlog in
        // this pass.
        if (queued > MaximumClientQueue || waiting > applications.queuedBytesLimit()) {
            waiting -= queued;
            resync(*client);
            continue;
        }
        QJsonArray rows;
        for (const quint64 key : client->changed) {
            Esn esn {};
            // The key goes back to the ESN's eight bytes, highest first: key 1 becomes seven zero
            // bytes and a 1.
            qToBigEndian(key, esn.data());
            // The kept row goes before the registry, which no longer has the radio. A key found in
            // neither place adds no row.
            if (const auto left = departed.find(key); left != departed.end())
                rows.append(left->second);
            else if (const RadioPointer radio = registry.findRadio(esn))
                rows.append(RadioRow::of(*radio));
        }
        client->changed.clear();
        QJsonArray records;
        if (client->followsLog) {
            for (const LogRing::Record &record : log.since(client->logSent))
                records.append(LogRing::toJson(record));
            client->logSent = log.lastSequence();
        }
        const QByteArray message = QJsonDocument(QJsonObject {
                                                     { u"type"_s, u"update"_s },
                                                     { u"overview"_s, figures },
                                                     { u"radios"_s, rows },
                                                     { u"log"_s, records },
                                                 })
                                       .toJson(QJsonDocument::Compact);
        // What was just queued counts at once, so the clients further on are measured against the
        // new total.
        waiting += client->socket->sendTextMessage(QString::fromUtf8(message));
    }
    // Every client that was due a departed row has had it, or a resync in its place.
    departed.clear();
}

} // namespace TVL
