#pragma once

#include "console/RateHistory.h"

#include <QJsonObject>
#include <QString>

namespace TVL {

class ApplicationManager;
class Registry;

// The console's overview and its list of applications, made from the registry, the application
// manager and the facts only the service knows, which it hands over as a ConsoleOverview::Facts.
// Everything read is a counter or a size, so an overview costs the same at any registry size.
class ConsoleOverview
{
public:
    // What the service says about itself.
    struct Facts
    {
        QString version;
        // When the service started, ms since the epoch.
        qint64 startedAt = 0;
        QString dataDirectory;
        // The store's engine by name ("SQLite") and where it keeps the rows (a path or a
        // server's address).
        QString storeEngine;
        QString storeLocation;
    };

    // {"counts":{...}, "secondaries":n, "radios":n, "probesWaiting":n, "probeAllSeconds":n,
    //  "applications":n, "store":{"engine","location","state":"ok|failing","lastCommitMs"},
    //  "paused":bool, "version", "uptimeSeconds":n, "dataDirectory"}, as of now (ms).
    static QJsonObject build(const Registry &registry, const ApplicationManager &applications,
        const Facts &facts, qint64 now);
    // {"applications":[{"address":"ip:port","connectedSince":ms,"messagesSent":n,
    //  "bytesQueued":n}...]}.
    static QJsonObject applicationList(const ApplicationManager &applications);

    // The radios in each state from the registry's counters; Deregistered are the records that
    // hold only a secondary registration.
    static RateHistory::StateCounts stateCounts(const Registry &registry);
    // Every acknowledgement sent since the start, primary and secondary: the running count a
    // RateHistory samples.
    static quint64 acknowledgements();
};

} // namespace TVL
