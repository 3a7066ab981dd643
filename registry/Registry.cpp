#include "registry/Registry.h"

#include "base/IdentifierText.h"
#include "base/Log.h"
#include "base/Metrics.h"
#include "registry/Clock.h"

#include <algorithm>
#include <future>

namespace TVL {

namespace {

// Whole seconds from a to b, truncated toward zero, as QDateTime::secsTo counts them.
constexpr qint64 secsTo(qint64 a, qint64 b)
{
    return (b - a) / 1000;
}

} // namespace

Registry::Registry(Store &store, const Clock &clock)
    : clock(clock),
      repeatedRecords(clock),
      discovery([this](const RadioEntry &first) { return discoveryWait(first); }),
      // Secondary registrations end on the millisecond, as radios renewing them expect.
      heartbeat(
          [this](
              const RadioEntry &first) { return first.heartbeatExpiry - this->clock.nowMsecs(); },
          Qt::PreciseTimer),
      commits(store, clock, index, repeatedRecords)
{
    discovery.onExpiry(this, &Registry::eventDiscoveryTimerExpired);
    heartbeat.onExpiry(this, &Registry::eventHeartbeatTimerExpired);
    connect(&timeoutCheckTimer, &QTimer::timeout, this, &Registry::eventTimeoutCheckTimerExpired);
}

Registry::~Registry() = default;

void Registry::beginChanges()
{
    ++changeDepth;
}

void Registry::endChanges()
{
    Q_ASSERT(changeDepth > 0);
    if (--changeDepth == 0)
        commits.endGroup();
}

void Registry::registerRadio(const RegistrationRequest &registration)
{
    ChangeScope scope(*this);

    RadioPointer radio = index.find(registration.esn);
    RadioPointer holder;
    if (RadioEntry *found = index.holderOf(registration.address.toIPv4Address()))
        holder = (radio && found == radio.get()) ? radio : index.find(found->esn);
    // The address moves to this radio: whoever held it first lets it go.
    if (holder && holder != radio) {
        ++Metrics::global().displacements;
        deregisterRadio(holder->esn, registration.address);
    }

    if (registration.kind == RegistrationRequest::Secondary)
        registerSecondary(registration, radio);
    else
        registerPrimary(registration, radio);
}

RadioPointer Registry::newRadio(const RegistrationRequest &registration)
{
    auto radio = std::make_shared<RadioEntry>();
    radio->esn = registration.esn;
    radio->protocolVersion = registration.protocolVersion;
    radio->availability = Deregistered;
    return radio;
}

void Registry::registerPrimary(const RegistrationRequest &registration, RadioPointer radio)
{
    // A new radio, one known only by a secondary registration, or one whose primary
    // registration was deregistered, has no row yet.
    const bool rowMissing = !radio || radio->primary.ipAddress.isNull();
    // Whether the registration changes what its record shows (address, SUID, services) or the
    // radio's state; a renewal does neither.
    const bool changed = !radio || radio->availability != Registered
        || radio->primary.suid != registration.suid
        || radio->primary.ipAddress != registration.address
        || radio->primary.services != registration.services;
    if (!radio) {
        radio = newRadio(registration);
        radio->primary.suid = registration.suid;
        radio->primary.ipAddress = registration.address;
        radio->primary.services = registration.services;
        index.add(radio);
    } else {
        radio->protocolVersion = registration.protocolVersion;
        radio->primary.suid = registration.suid;
        index.setPrimaryAddress(*radio, registration.address);
    }
    radio->localAddress = registration.localAddress.toIPv4Address();
    if (radio->primary.services != registration.services) {
        radio->primary.services = registration.services;
        radio->servicesUnsaved = true;
    }
    logRegistered(*radio, false, changed);
    setAvailability(radio, Registered, rowMissing);
    ++Metrics::global().primaryRegistrations;
    Q_EMIT acknowledgementDue(*radio, registration.port, false);
}

void Registry::registerSecondary(const RegistrationRequest &registration, RadioPointer radio)
{
    if (!radio) {
        radio = newRadio(registration);
        radio->secondary.suid = registration.suid;
        radio->secondary.ipAddress = registration.address;
        radio->secondary.services = registration.services;
        index.add(radio);
        addSecondaryRegistration(radio);
    } else if (radio->secondary.ipAddress.isNull()) {
        radio->protocolVersion = registration.protocolVersion;
        radio->secondary.suid = registration.suid;
        index.setSecondaryAddress(*radio, registration.address);
        radio->secondary.services = registration.services;
        addSecondaryRegistration(radio);
    } else {
        radio->protocolVersion = registration.protocolVersion;
        bool changed = false;
        if (radio->secondary.suid != registration.suid) {
            radio->secondary.suid = registration.suid;
            changed = true;
        }
        if (radio->secondary.ipAddress != registration.address) {
            index.setSecondaryAddress(*radio, registration.address);
            changed = true;
        }
        if (radio->secondary.services != registration.services) {
            radio->secondary.services = registration.services;
            changed = true;
        }
        renewSecondaryRegistration(radio, changed);
    }
    ++Metrics::global().secondaryRegistrations;
    Q_EMIT acknowledgementDue(*radio, registration.port, true);
}

void Registry::deregisterRadio(const Esn &esn, HostAddress address)
{
    ChangeScope scope(*this);
    RadioPointer radio = index.find(esn);
    if (!radio) {
        static const QString kind = QStringLiteral("Unknown Radio <ESN> deregistered [ignored]");
        repeatedRecords.log(LogType::Information,
            QStringLiteral("Unknown Radio %1 deregistered [ignored]").arg(esnToString(esn)), kind);
        return;
    }
    // The secondary slot is tried first, so one call ends at most one registration.
    if (!address.isNull() && address == radio->secondary.ipAddress) {
        ++Metrics::global().deregistrations;
        removeSecondaryRegistration(radio);
    } else if (!address.isNull() && address == radio->primary.ipAddress) {
        ++Metrics::global().deregistrations;
        setAvailability(radio, Deregistered);
    } else
        logInformation(QStringLiteral("Radio %1 deregistered from unexpected address %2 [ignored]")
                           .arg(esnToString(esn), address.toString()));
}

void Registry::deregisterRadioAtAddress(HostAddress address)
{
    if (RadioEntry *radio = index.deregistrableAt(address)) {
        const Esn esn = radio->esn;
        deregisterRadio(esn, address);
    }
}

void Registry::rediscoverRadio(const Esn &esn, HostAddress address)
{
    RadioPointer radio = index.find(esn);
    if (radio && !address.isNull() && radio->primary.ipAddress == address
        && radio->availability == Registered) {
        ChangeScope scope(*this);
        setAvailability(radio, Unconfirmed);
    }
}

void Registry::setAvailability(RadioPointer radio, Availability availability, bool rowMissing)
{
    const Availability old = radio->availability;
    const bool scheduled = old == Lost || old == Unconfirmed;
    if (old != Deregistered)
        --byAvailability[old];
    if (availability != Deregistered)
        ++byAvailability[availability];
    switch (availability) {
    case Registered:
        if (scheduled)
            removeFromDiscovery(radio);
        radio->availability = Registered;
        radio->lastContactTime = clock.nowMsecs();
        radio->numDiscoveryAttempts = 0;
        // One insert of the final row instead of an insert of the row as it stood and its
        // rewrite.
        queueWrite(rowMissing ? StoreWrite::Register : StoreWrite::Update, radio);
        break;
    case Unconfirmed:
        // Only asked of a Registered radio, which is in no schedule.
        radio->availability = Unconfirmed;
        addToDiscovery(radio);
        radio->numDiscoveryAttempts = 0;
        queueWrite(StoreWrite::Update, radio);
        break;
    case Lost:
        if (old == Unconfirmed)
            removeFromDiscovery(radio);
        radio->availability = Lost;
        addToDiscovery(radio);
        radio->numDiscoveryAttempts = 0;
        queueWrite(StoreWrite::Update, radio);
        break;
    case Deregistered:
        logDeregistered(*radio, false);
        if (scheduled)
            removeFromDiscovery(radio);
        radio->availability = Deregistered;
        index.setPrimaryAddress(*radio, HostAddress());
        if (radio->secondary.ipAddress.isNull())
            index.remove(radio->esn);
        queueWrite(StoreWrite::Delete, radio);
        radio->numDiscoveryAttempts = 0;
        break;
    }
    // While a secondary registration exists, applications see it instead.
    if (radio->secondary.ipAddress.isNull())
        Q_EMIT radioChanged(*radio);
}

void Registry::addSecondaryRegistration(RadioPointer radio)
{
    logRegistered(*radio, true);
    radio->heartbeatExpiry = clock.nowMsecs() + SecondaryLifetime;
    addToHeartbeat(radio);
    Q_EMIT radioChanged(*radio);
}

void Registry::renewSecondaryRegistration(RadioPointer radio, bool changed)
{
    removeFromHeartbeat(radio);
    radio->heartbeatExpiry = clock.nowMsecs() + SecondaryLifetime;
    addToHeartbeat(radio);
    if (changed) {
        logRegistered(*radio, true);
        Q_EMIT radioChanged(*radio);
    }
}

void Registry::removeSecondaryRegistration(RadioPointer radio)
{
    removeFromHeartbeat(radio);
    logDeregistered(*radio, true);
    // The SUID, services and expiry stay; the next secondary registration overwrites them.
    index.setSecondaryAddress(*radio, HostAddress());
    if (radio->primary.ipAddress.isNull())
        index.remove(radio->esn);
    Q_EMIT radioChanged(*radio);
}

bool Registry::leavesOut(bool changed) const
{
    if (registrationRecords == RegistrationRecords::All
        || (registrationRecords == RegistrationRecords::Changes && changed))
        return false;
    ++Metrics::global().logRecordsSkipped;
    return true;
}

void Registry::logRegistered(const RadioEntry &radio, bool secondary, bool changed)
{
    if (!leavesOut(changed))
        logRegistrationRecord(radio, secondary, false);
}

void Registry::logDeregistered(const RadioEntry &radio, bool secondary)
{
    if (!leavesOut(true))
        logRegistrationRecord(radio, secondary, true);
}

void Registry::logRegistrationRecord(const RadioEntry &radio, bool secondary, bool deregistered)
{
    const Registration &registration = radio.registration(secondary);
    char text[RegistrationRecordMaxLength];
    const char *end = writeRegistrationRecord(
        text, radio.esn, registration.suid, registration.ipAddress, deregistered);
    logUtf8(LogType::Information, QByteArrayView(text, end - text));
}

// Scheduling

qint64 Registry::discoveryWait(const RadioEntry &first) const
{
    const qint64 now = clock.nowMsecs();
    const qint64 due = nextDiscoveryTime(first);
    const qint64 waitDue = now < due ? secsTo(now, due) : 0;
    const qint64 allowed = lastProbeTime + qint64(discoveryPeriod) * 1000;
    const qint64 waitAllowed = now < allowed ? secsTo(now, allowed) : 0;
    // Both waits are whole seconds, so a probe may go out up to a second early on either count.
    return std::max(waitDue, waitAllowed) * 1000;
}

void Registry::setMinimumDiscoveryPeriod(quint32 seconds)
{
    discoveryPeriod = seconds;
    discovery.rearm();
}

void Registry::eventDiscoveryTimerExpired()
{
    // An expiry already queued when probing was paused waits for the resume like the rest.
    if (discovery.empty() || paused)
        return;
    ChangeScope scope(*this);
    // The timer was set for the first radio; it is not tested for being due.
    // The index owns the record; this keeps it while the rules may take it out.
    RadioPointer radio = index.find(discovery.first()->esn);
    const qint64 now = clock.nowMsecs();
    const bool stale = !contactIsRecent(*radio, now);

    // The whole give-up policy: three probes, then Unconfirmed becomes Lost, and a Lost radio
    // whose contact is stale is given up.
    if (radio->availability == Unconfirmed) {
        if (!stale && radio->numDiscoveryAttempts >= ProbesBeforeGivingUp)
            setAvailability(radio, Lost);
    } else if (stale && radio->numDiscoveryAttempts >= ProbesBeforeGivingUp) {
        ++Metrics::global().radiosGivenUp;
        setAvailability(radio, Deregistered);
    }
    if (radio->availability == Deregistered)
        return;

    // A probe that cannot be sent still counts, so an unreachable radio is given up on the
    // same timetable as a silent one.
    Q_EMIT probeDue(*radio);
    ++Metrics::global().probesSent;
    removeFromDiscovery(radio);
    radio->lastDiscoveryAttempt = now;
    ++radio->numDiscoveryAttempts;
    queueWrite(StoreWrite::Update, radio);
    lastProbeTime = now;
    addToDiscovery(radio);
}

void Registry::eventTimeoutCheckTimerExpired()
{
    // Radios that cannot answer during planned network work are not to be given up for it.
    if (paused)
        return;
    ChangeScope scope(*this);
    const qint64 cutoff = clock.nowMsecs() - ContactTimeout;
    // Demoting to Lost never removes a record from the map, so the walk stays valid.
    for (const auto &[esn, radio] : index.map()) {
        if ((radio->availability == Unconfirmed || radio->availability == Registered)
            && radio->lastContactTime < cutoff)
            setAvailability(radio, Lost);
    }
}

void Registry::eventHeartbeatTimerExpired()
{
    ChangeScope scope(*this);
    const qint64 now = clock.nowMsecs();
    bool removed = false;
    while (!heartbeat.empty() && heartbeat.first()->heartbeatExpiry <= now) {
        RadioPointer radio = index.find(heartbeat.first()->esn);
        ++Metrics::global().secondaryLapses;
        removeSecondaryRegistration(radio);
        removed = true;
    }
    // Woken before the first expiry (the timer's clock and ours may drift): wait for the rest.
    if (!removed)
        heartbeat.rearm();
}

void Registry::addLoadedRadios(const std::vector<RadioPointer> &loaded,
    const std::vector<std::pair<quint64, quint32>> &byEsn, const std::vector<bool> &kept)
{
    // The schedule is built beside the index, which takes as long: the two share nothing, and
    // into an empty registry every radio kept goes into the index, its ESN being the first of
    // its kind. Only the schedule's set is touched there; its timer is armed here, after.
    std::future<void> scheduled = std::async(std::launch::async, [&] {
        std::vector<std::pair<qint64, quint32>> byDueTime;
        byDueTime.reserve(loaded.size());
        // A takeover keeps Registered radios so: they wait for no probe, only for the 12-hour
        // contact check.
        for (const auto &[key, i] : byEsn)
            if (kept[i] && loaded[i]->availability != Registered)
                byDueTime.push_back({ nextDiscoveryTime(*loaded[i]), i });
        // Stable again: equal times stay in ESN order, the schedule's own order.
        std::stable_sort(byDueTime.begin(), byDueTime.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &[due, i] : byDueTime)
            discovery.append(loaded[i]);
    });
    index.reserve(loaded.size());
    for (const auto &[key, i] : byEsn)
        if (kept[i] && index.addInOrder(loaded[i]))
            ++byAvailability[loaded[i]->availability];
    scheduled.get();
    // One re-arming for the whole load gives the timer the state each insertion would have.
    discovery.rearm();
}

bool Registry::contactIsRecent(const RadioEntry &radio, qint64 now)
{
    return secsTo(radio.lastContactTime, now) < ContactTimeout / 1000;
}

bool Registry::unconfirmsOnLoad(const RadioEntry &radio, qint64 now)
{
    return radio.availability == Registered && contactIsRecent(radio, now);
}

Registry::LoadedRowWrite Registry::adjustLoadedRadio(RadioEntry &radio, qint64 now)
{
    // Not yet in the map: the caller adds only what this keeps.
    if (radio.availability == Deregistered)
        return LoadedRowWrite::Delete;
    // Adjusted directly, not through setAvailability: nothing to log, nobody to tell yet.
    const Availability availability = radio.availability;
    const quint16 attempts = radio.numDiscoveryAttempts;
    if (contactIsRecent(radio, now)) {
        if (radio.availability == Registered) {
            radio.availability = Unconfirmed;
            radio.numDiscoveryAttempts = 0;
            return LoadedRowWrite::Unconfirm;
        }
    } else if (radio.availability == Lost) {
        radio.numDiscoveryAttempts = 0;
    } else if (radio.availability == Unconfirmed || radio.availability == Registered) {
        radio.availability = Lost;
        radio.numDiscoveryAttempts = 0;
    }
    // A row that would be rewritten with what it holds is left as it is; otherwise only the two
    // adjusted columns change.
    if (radio.availability != availability || radio.numDiscoveryAttempts != attempts)
        return LoadedRowWrite::Update;
    return LoadedRowWrite::None;
}

void Registry::startTimeoutCheck()
{
    timeoutCheckTimer.start(TimeoutCheckInterval);
}

void Registry::stop()
{
    commits.drain();
    commits.stopThread();
    timeoutCheckTimer.stop();
    discovery.clear();
    heartbeat.clear();
    index.clear();
    byAvailability = {};
    paused = false;
    discovery.setHeld(false);
}

void Registry::setProbingPaused(bool pause)
{
    paused = pause;
    discovery.setHeld(pause);
}

qint64 Registry::nextProbeTime() const
{
    const int remaining = discovery.remaining();
    return remaining < 0 ? 0 : clock.nowMsecs() + remaining;
}

} // namespace TVL
