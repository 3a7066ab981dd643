/*
 * Feeds the console's histories and answers its data routes from them and from the registry. The
 * constructor ties signals, the log observer and a timer to the rings, and from then on they fill
 * without being asked. The const methods only read, parsing their parameters first and returning
 * nothing when these do not parse or name no radio.
 */
#include "console/ConsoleData.h"

#include "console/RadioQuery.h"
#include "console/RadioRow.h"
#include "registry/Clock.h"
#include "registry/Registry.h"

using namespace Qt::StringLiterals;

namespace TVL {

ConsoleData::ConsoleData(
    Registry &registry, const ApplicationManager &applications, const ConsoleOverview::Facts &facts)
    : registry(registry),
      applications(applications),
      facts(facts),
      changes(registry.pipeline().outbox(), registry.clockSource()),
      logRing(registry.clockSource())
{
    connect(&registry, &Registry::radioChanged, this,
        [this](const RadioEntry &radio) { changes.radioChanged(radio); });
    connect(&registry, &Registry::probeDue, this,
        [this](const RadioEntry &radio) { changes.probeDue(radio); });
    changes.setNotify([this](const Esn &esn) { Q_EMIT radioCommitted(esn); });
    // The observer found in place is kept, since the destructor has to put it back.
    previousObserver
        = setLogObserver([this](LogType type, const QString &text) { logRing.append(type, text); });
    connect(&sampleTimer, &QTimer::timeout, this, &ConsoleData::sample);
    sampleTimer.start(SampleInterval);
    // The first sample is taken at once, so the rates do not start a whole interval late.
    sample();
}

ConsoleData::~ConsoleData()
{
    // The installed observer writes to logRing through this object, so it is replaced here, before
    // the members are destroyed.
    setLogObserver(std::move(previousObserver));
}

void ConsoleData::sample()
{
    // The acknowledgements go in as a running total, not as a rate.
    rateHistory.sample(registry.clockSource().nowMsecs(), ConsoleOverview::acknowledgements(),
        ConsoleOverview::stateCounts(registry));
}

QJsonObject ConsoleData::overview() const
{
    return ConsoleOverview::build(registry, applications, facts, registry.clockSource().nowMsecs());
}

QJsonObject ConsoleData::applicationList() const
{
    return ConsoleOverview::applicationList(applications);
}

std::optional<QJsonObject> ConsoleData::radios(const QUrlQuery &parameters, QString &error) const
{
    const std::optional<RadioQuery> query = RadioQuery::parse(parameters, error);
    if (!query)
        return std::nullopt;
    return RadioQuery::toJson(query->run(registry.radioIndex(), &registry.discoverySchedule()));
}

std::optional<QJsonObject> ConsoleData::radio(const QString &esnText) const
{
    const std::optional<Esn> esn = RadioRow::parseEsn(esnText);
    // Text that does not parse gives a null pointer, so it leaves by the same return as an unknown
    // radio.
    const RadioPointer radio = esn ? registry.findRadio(*esn) : RadioPointer();
    if (!radio)
        return std::nullopt;
    return QJsonObject { { u"radio"_s, RadioRow::of(*radio) },
        { u"history"_s, RadioHistory::toJson(changes.of(*esn)) } };
}

std::optional<QJsonObject> ConsoleData::log(const QUrlQuery &parameters, QString &error) const
{
    const std::optional<LogRing::Filter> filter = LogRing::Filter::parse(parameters, error);
    if (!filter)
        return std::nullopt;
    return LogRing::toJson(logRing.records(*filter));
}

} // namespace TVL
