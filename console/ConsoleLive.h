#pragma once

#include "registry/Outbox.h"

#include <QJsonObject>
#include <QObject>
#include <QTimer>
#include <QWebSocket>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace TVL {

class ApplicationManager;
class LogRing;
class Registry;
struct RadioEntry;

// The live side of the console: each WebSocket client says which radios it shows
// ({"watch":[ESN...]}) and is sent, at most once an UpdateIntervalMs, one update with the
// overview, the rows of those of them that changed since the last and, when it follows the log
// ({"log":true}), the records logged since. A watched radio that leaves the registry (its last
// registration gone) is sent once more, as it was when it left: Deregistered. The changes come as
// the applications' do, from the registry's notifications through the outbox, so a client sees
// nothing the store does not hold yet. A client that does not keep up is never buffered without
// bound: once more than MaximumClientQueue bytes wait for it, or what waits for it and for every
// application together passes the applications' bound, its pending updates are dropped and it
// is sent {"type":"resync"}, to load its page again; updates go on once its queue has drained.
class ConsoleLive : public QObject, private Outbox::Subscriber
{
    Q_OBJECT

public:
    static constexpr int UpdateIntervalMs = 100;
    // An overview goes out this often even when no radio changed: its figures move with time.
    static constexpr int OverviewIntervalMs = 1000;
    static constexpr qint64 MaximumClientQueue = 1024 * 1024;
    static constexpr int MaximumWatched = 500;
    static constexpr qint64 MaximumClientMessage = 64 * 1024;

    // The registry, the manager and the ring outlive the live side; overview makes the JSON
    // of the overview.
    ConsoleLive(Registry &registry, const ApplicationManager &applications, const LogRing &log,
        std::function<QJsonObject()> overview);
    ~ConsoleLive() override;

    // Takes a client whose login has been checked, in the session of that id.
    void add(std::unique_ptr<QWebSocket> socket, const QByteArray &session);
    // Closes the clients of a session that has ended: their page is to log in again.
    void endSession(const QByteArray &session);
    size_t clientCount() const { return clients.size(); }

private:
    struct Client
    {
        std::unique_ptr<QWebSocket> socket;
        QByteArray session;
        std::unordered_set<quint64> watched;
        // The watched radios changed since the last update, by ESN key.
        std::set<quint64> changed;
        // Following the log: the sequence of the last record sent.
        bool followsLog = false;
        quint64 logSent = 0;
        bool resyncing = false;
    };

    // A change by ESN key; a radio that left the registry comes with its last row, since the
    // update cannot find it there any more.
    struct Change
    {
        quint64 key = 0;
        std::optional<QJsonObject> departed;
    };

    void radioChanged(const RadioEntry &radio);
    bool watchedByAny(quint64 key) const;
    // Forgets what the client watched, in its own set and in watchers.
    void unwatch(Client &client);
    void release(quint64 group) override;
    void received(Client &client, const QString &message);
    // Sends each client what is due.
    void update();
    // Drops what waits for the client and tells it to load its data again.
    void resync(Client &client);
    void remove(QWebSocket *socket);

    Registry &registry;
    Outbox &outbox;
    const ApplicationManager &applications;
    const LogRing &log;
    const std::function<QJsonObject()> overview;
    // The radios changed, by the group that changed them.
    Outbox::Queue<Change> changes;
    // The last rows of the watched radios that left, released and not sent yet, by ESN key.
    std::unordered_map<quint64, QJsonObject> departed;
    std::vector<std::unique_ptr<Client>> clients;
    // The radios some client watches, each with the number of clients watching it.
    std::unordered_map<quint64, int> watchers;
    QTimer updates;
    qint64 lastOverview = 0;
    bool released = false;
};

} // namespace TVL
