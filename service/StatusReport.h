#pragma once

#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace TVL {

class Registry;

// What a running service says about itself to -version and --status: its state, the radios by
// availability, the secondary registrations, the applications, the discovery schedule and the
// database. Built in the service as a JSON object, read back as text in the controlling
// process.
class StatusReport
{
public:
    // A socket the service was asked to open: its address (null for none that could be used)
    // and port, the one bound when it is.
    struct Listener
    {
        QString name;
        QString protocol;
        QHostAddress address;
        quint16 port = 0;
        bool bound = false;
    };

    // The parts of the service the report reads besides the registry.
    struct Service
    {
        QString state;
        // "active", or "standby" while another instance leads the shared store.
        QString role;
        qsizetype applicationsConnected = 0;
        QString databasePath;
        // The engine that keeps the radios, where (password-free), and how long the last commit
        // took in it.
        QString storeEngine;
        QString storeLocation;
        qint64 lastCommitNanoseconds = 0;
        QString lastDatabaseError;
        // radio, application and, when metricsPort is set, metrics.
        QList<Listener> listeners;
    };

    // The report as of now (ms since the epoch).
    static QJsonObject build(const Registry &registry, const Service &service, qint64 now);
    // The lines for people, each ending in a line feed; fields missing from the report (a
    // service that is idle) are left out.
    static QString text(const QJsonObject &report);
    // How long one probe for each of count radios takes at one probe every period seconds:
    // "probing them takes about 5 days at one probe every 30 seconds".
    static QString probingTime(qsizetype count, quint32 period);
};

} // namespace TVL
