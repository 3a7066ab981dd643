/*
 * Turns counters and sizes of the registry, the metrics and the application manager into the JSON
 * of the overview and of the application list. It keeps no state: each call reads the current
 * figures. The state counts and the acknowledgement total are separate functions because the rate
 * history samples them as well.
 */
#include "console/ConsoleOverview.h"

#include "application/ApplicationManager.h"
#include "base/Metrics.h"
#include "registry/Registry.h"

#include <QHostAddress>
#include <QJsonArray>

using namespace Qt::StringLiterals;

namespace TVL {

RateHistory::StateCounts ConsoleOverview::stateCounts(const Registry &registry)
{
    RateHistory::StateCounts counts {};
    for (Availability availability : { Registered, Unconfirmed, Lost })
        counts[availability] = registry.radioCount(availability);
    // Deregistered is what remains of the total: with 100 radios, 80 Registered, 5 Unconfirmed and
    // 10 Lost, it is 5. It therefore has to come after the loop that fills the other three.
    counts[Deregistered] = qint64(registry.radios().size()) - counts[Registered]
        - counts[Unconfirmed] - counts[Lost];
    return counts;
}

quint64 ConsoleOverview::acknowledgements()
{
    const Metrics &metrics = Metrics::global();
    return metrics.primaryRegistrations + metrics.secondaryRegistrations;
}

QJsonObject ConsoleOverview::build(const Registry &registry, const ApplicationManager &applications,
    const Facts &facts, qint64 now)
{
    const RateHistory::StateCounts counts = stateCounts(registry);
    // The schedule's size also gives the time to probe everything once: 40 waiting radios at a
    // minimum period of 3 seconds make 120 in probeAllSeconds.
    const qint64 waiting = qint64(registry.discoverySchedule().size());
    // The commit time is turned from nanoseconds into milliseconds with its fraction kept, so
    // 2500000 becomes 2.5.
    const QJsonObject store { { u"engine"_s, facts.storeEngine },
        { u"location"_s, facts.storeLocation },
        { u"state"_s, registry.storeFailing() ? u"failing"_s : u"ok"_s },
        { u"lastCommitMs"_s, double(registry.pipeline().lastCommitNanoseconds()) / 1e6 } };
    // The uptime counts whole seconds, 12999 ms giving 12, and is held at 0 if the clock reads
    // earlier than the start.
    return QJsonObject {
        { u"counts"_s,
            QJsonObject { { u"Registered"_s, counts[Registered] },
                { u"Unconfirmed"_s, counts[Unconfirmed] }, { u"Lost"_s, counts[Lost] },
                { u"Deregistered"_s, counts[Deregistered] } } },
        { u"secondaries"_s, qint64(registry.heartbeatSchedule().size()) },
        { u"radios"_s, qint64(registry.radios().size()) },
        { u"probesWaiting"_s, waiting },
        { u"probeAllSeconds"_s, waiting * qint64(registry.minimumDiscoveryPeriod()) },
        { u"applications"_s, qint64(applications.connectionCount()) },
        { u"store"_s, store },
        { u"paused"_s, registry.probingPaused() },
        { u"version"_s, facts.version },
        { u"uptimeSeconds"_s, std::max<qint64>(now - facts.startedAt, 0) / 1000 },
        { u"dataDirectory"_s, facts.dataDirectory },
    };
}

QJsonObject ConsoleOverview::applicationList(const ApplicationManager &applications)
{
    QJsonArray list;
    for (const ApplicationManager::ApplicationFigures &application : applications.applications()) {
        // An IPv6 peer is written in brackets, so that its port stays apart from it.
        const bool ipv6
            = QHostAddress(application.address).protocol() == QAbstractSocket::IPv6Protocol;
        const QString address = ipv6 ? u"[%1]:%2"_s.arg(application.address).arg(application.port)
                                     : u"%1:%2"_s.arg(application.address).arg(application.port);
        list.append(QJsonObject { { u"address"_s, address },
            { u"connectedSince"_s, application.connectedSince },
            { u"messagesSent"_s, qint64(application.messagesSent) },
            { u"bytesQueued"_s, application.bytesQueued } });
    }
    return QJsonObject { { u"applications"_s, list } };
}

} // namespace TVL
