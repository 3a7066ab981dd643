/*
 * Turns the state of the registry and of the service into one JSON report, and turns such a report
 * back into lines for people. build() needs the live registry and takes the current time as an
 * argument; text() reads nothing but the JSON, so it can run in a process that has no registry.
 * The keys tie the two together: a key renamed in build() alone makes text() drop a line or print
 * an empty value. A null stands for something that does not exist, such as the time of a commit
 * before the first one, and text() puts words in its place.
 */
#include "service/StatusReport.h"

#include "registry/Registry.h"
#include "service/ApproximateDuration.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonValue>

namespace TVL {

using namespace Qt::StringLiterals;

namespace {

// Zero means that the event has no time and becomes null, so that no reader takes it for 1970. Qt
// writes a local time without an offset, and timeText() reads such a text as local time again.
QJsonValue timeValue(qint64 msecs)
{
    if (msecs == 0)
        return QJsonValue::Null;
    return QDateTime::fromMSecsSinceEpoch(msecs).toLocalTime().toString(Qt::ISODateWithMs);
}

// Expects a text that timeValue() wrote, so callers test for null first. The milliseconds are
// dropped: people read whole seconds.
QString timeText(const QJsonValue &value)
{
    const QDateTime time = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    return time.toLocalTime().toString(u"yyyy-MM-dd HH:mm:ss"_s);
}

} // namespace

QJsonObject StatusReport::build(const Registry &registry, const Service &service, qint64 now)
{
    // Indexed by the availability's number. qBound() keeps a number outside 0 to 3 within the
    // array: a 7 would be counted in slot 3 instead of writing past the end.
    qint64 byAvailability[4] = {};
    for (const auto &entry : registry.radios())
        ++byAvailability[qBound(0, int(entry.second->availability), 3)];
    // The loop counts each record once, so the four counts add up to the total.
    const QJsonObject radios {
        { u"registered"_s, byAvailability[Registered] },
        { u"unconfirmed"_s, byAvailability[Unconfirmed] },
        { u"lost"_s, byAvailability[Lost] },
        // Records that hold only a secondary registration.
        { u"deregistered"_s, byAvailability[Deregistered] },
        { u"total"_s, qint64(registry.radios().size()) },
    };

    // Widened to 64 bits here, so that the product of count and period below is not formed in 32
    // bits.
    const qint64 inDoubt = qint64(registry.discoverySchedule().size());
    const quint32 period = registry.minimumDiscoveryPeriod();
    const qint64 next = registry.nextProbeTime();
    // The seconds to the next probe are rounded up, so that 0 appears only when it is due: 1 ms
    // left gives (1 + 999) / 1000 = 1, 1001 ms give 2, and a probe overdue by any amount gives 999
    // / 1000 = 0.
    QJsonObject discovery {
        { u"inDoubt"_s, inDoubt },
        { u"minimumDiscoveryPeriodSeconds"_s, qint64(period) },
        { u"paused"_s, registry.probingPaused() },
        { u"nextProbe"_s, timeValue(next) },
        { u"nextProbeInSeconds"_s,
            next == 0 ? QJsonValue(QJsonValue::Null)
                      : QJsonValue((qMax(next - now, 0) + 999) / 1000) },
        { u"probeAllSeconds"_s, inDoubt * qint64(period) },
        { u"probeAll"_s, probingTime(inDoubt, period) },
    };

    // A store on a server has no file of the service's: no path, and no size that could be
    // taken for an empty file's.
    const QFileInfo file(service.databasePath);
    const bool onFile = !service.databasePath.isEmpty();
    // A file that is missing has 0 bytes, while a store without a file has null. The duration is
    // null until a commit time is known, since 0 seconds would read as a very fast commit.
    const QJsonObject database {
        { u"path"_s, onFile ? QJsonValue(service.databasePath) : QJsonValue(QJsonValue::Null) },
        { u"sizeBytes"_s,
            onFile ? QJsonValue(file.exists() ? file.size() : 0) : QJsonValue(QJsonValue::Null) },
        { u"lastCommit"_s, timeValue(registry.lastCommitTime()) },
        { u"engine"_s, service.storeEngine },
        { u"location"_s, service.storeLocation },
        { u"lastCommitDurationSeconds"_s,
            registry.lastCommitTime() == 0
                ? QJsonValue(QJsonValue::Null)
                : QJsonValue(double(service.lastCommitNanoseconds) / 1e9) },
        { u"lastError"_s,
            service.lastDatabaseError.isEmpty() ? QJsonValue(QJsonValue::Null)
                                                : QJsonValue(service.lastDatabaseError) },
    };

    // Every listener by name, the metrics endpoint null when none is asked for.
    QJsonObject listeners { { u"metrics"_s, QJsonValue::Null } };
    // The name is the key, so a metrics listener takes the place of the null entry above.
    for (const Listener &listener : service.listeners)
        listeners.insert(listener.name,
            QJsonObject {
                { u"protocol"_s, listener.protocol },
                { u"address"_s,
                    listener.address.isNull() ? QJsonValue(QJsonValue::Null)
                                              : QJsonValue(listener.address.toString()) },
                { u"port"_s, int(listener.port) },
                { u"bound"_s, listener.bound },
            });

    return {
        { u"state"_s, service.state },
        { u"role"_s, service.role },
        { u"listeners"_s, listeners },
        { u"radios"_s, radios },
        { u"secondaryRegistrations"_s, qint64(registry.heartbeatSchedule().size()) },
        { u"applicationsConnected"_s, qint64(service.applicationsConnected) },
        { u"discovery"_s, discovery },
        { u"database"_s, database },
    };
}

// Builds the lines in a fixed order and leaves out the parts whose keys are missing: a report that
// holds only a state gives the one line "State: ...".
QString StatusReport::text(const QJsonObject &report)
{
    QString text;
    if (report.contains(u"state"_s))
        text += u"State: %1\n"_s.arg(report.value(u"state"_s).toString());
    // Deregistered records are part of the total but have no figure of their own here: 5, 2 and 1
    // with 9 in all means that one record is deregistered.
    if (const QJsonObject radios = report.value(u"radios"_s).toObject(); !radios.isEmpty())
        text += u"Radios: %1 Registered, %2 Unconfirmed, %3 Lost, %4 in all\n"_s
                    .arg(radios.value(u"registered"_s).toInteger())
                    .arg(radios.value(u"unconfirmed"_s).toInteger())
                    .arg(radios.value(u"lost"_s).toInteger())
                    .arg(radios.value(u"total"_s).toInteger());
    const QJsonObject listeners = report.value(u"listeners"_s).toObject();
    for (const QString &name : { u"radio"_s, u"application"_s, u"metrics"_s }) {
        if (!listeners.contains(name))
            continue;
        const QJsonObject listener = listeners.value(name).toObject();
        QString where = u"not configured"_s;
        // toObject() makes an empty object of a null value, so a listener that nobody asked for
        // keeps "not configured".
        if (!listener.isEmpty()) {
            const QJsonValue address = listener.value(u"address"_s);
            where = u"%1 port %2 (%3)"_s.arg(
                address.isNull() ? u"no usable address"_s : address.toString(),
                QString::number(listener.value(u"port"_s).toInteger()),
                listener.value(u"protocol"_s).toString());
            if (!listener.value(u"bound"_s).toBool())
                where = u"not bound (%1 asked for)"_s.arg(where);
        }
        text += u"Listener %1: %2\n"_s.arg(name, where);
    }
    if (report.contains(u"secondaryRegistrations"_s))
        text += u"Secondary registrations: %1\n"_s.arg(
            report.value(u"secondaryRegistrations"_s).toInteger());
    if (report.contains(u"applicationsConnected"_s))
        text += u"Applications connected: %1\n"_s.arg(
            report.value(u"applicationsConnected"_s).toInteger());
    if (const QJsonObject discovery = report.value(u"discovery"_s).toObject();
        !discovery.isEmpty()) {
        const QJsonValue next = discovery.value(u"nextProbe"_s);
        // The pause is tested first, because the schedule may still hold a time for the next probe
        // while none is sent.
        const QString when = discovery.value(u"paused"_s).toBool()
            ? u"probing paused (tavelle -r resumes it)"_s
            : next.isNull()
            ? u"no probe due"_s
            : u"next probe in %1 s (%2)"_s.arg(discovery.value(u"nextProbeInSeconds"_s).toInteger())
                  .arg(timeText(next));
        text += u"Radios in doubt: %1; %2; %3\n"_s.arg(
            QString::number(discovery.value(u"inDoubt"_s).toInteger()), when,
            discovery.value(u"probeAll"_s).toString());
    }
    if (const QJsonObject database = report.value(u"database"_s).toObject(); !database.isEmpty()) {
        const QJsonValue commit = database.value(u"lastCommit"_s);
        const QJsonValue error = database.value(u"lastError"_s);
        // A store on a server has no file of the service's to name.
        const QString path = database.value(u"path"_s).toString();
        // The path's part brings its own "; ", so that leaving it out leaves no gap. The arguments
        // are filled in by one call, which keeps a "%1" within a path or an error from being taken
        // for a place to fill.
        text += u"Database: %1last commit %2; last error: %3\n"_s.arg(path.isEmpty()
                ? QString()
                : u"%1 (%2 bytes); "_s.arg(
                    path, QString::number(database.value(u"sizeBytes"_s).toInteger())),
            commit.isNull() ? u"none"_s : timeText(commit),
            error.isNull() ? u"none"_s : error.toString());
        const QJsonValue took = database.value(u"lastCommitDurationSeconds"_s);
        // Seconds become milliseconds with three decimals: 0.001234567 is shown as "1.235 ms".
        text += u"Store: %1 at %2; last commit took %3\n"_s.arg(
            database.value(u"engine"_s).toString(), database.value(u"location"_s).toString(),
            took.isNull() ? u"none yet"_s : u"%1 ms"_s.arg(took.toDouble() * 1000, 0, 'f', 3));
    }
    return text;
}

// The product is formed in 64 bits: 120 radios at a period of 30 hand 3600 seconds to
// approximateDuration(). A period of 0 has no duration to give and gets a sentence of its own.
QString StatusReport::probingTime(qsizetype count, quint32 period)
{
    if (period == 0)
        return u"probes are not paced (minimumDiscoveryPeriod is 0)"_s;
    return u"probing them takes %1 at one probe every %2 seconds"_s.arg(
        approximateDuration(qint64(count) * period), QString::number(period));
}

} // namespace TVL
