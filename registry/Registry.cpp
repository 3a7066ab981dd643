#include "Registry.h"

#include "Clock.h"
#include "IdentifierText.h"
#include "Log.h"
#include "SubscriberStore.h"

#include <QStringBuilder>

#include <algorithm>
#include <limits>

namespace TVL {

namespace {

// Groups the store writes of one operation; the outermost group commits.
class ChangeScope
{
public:
    explicit ChangeScope(Registry &registry) : registry(registry) { registry.beginChanges(); }
    ~ChangeScope() { registry.endChanges(); }
    ChangeScope(const ChangeScope &) = delete;
    ChangeScope &operator=(const ChangeScope &) = delete;

private:
    Registry &registry;
};

// QTimer takes a signed 32-bit interval; longer waits are held at the longest it takes.
int timerInterval(qint64 msecs)
{
    return int(std::clamp<qint64>(msecs, 0, std::numeric_limits<int>::max()));
}

// Whole seconds from a to b, truncated toward zero, as QDateTime::secsTo counts them.
constexpr qint64 secsTo(qint64 a, qint64 b)
{
    return (b - a) / 1000;
}

} // namespace

Registry::Registry(SubscriberStore &store, const Clock &clock) : store(store), clock(clock)
{
    discoveryTimer.setSingleShot(true);
    heartbeatTimer.setSingleShot(true);
    heartbeatTimer.setTimerType(Qt::PreciseTimer);
    connect(&discoveryTimer, &QTimer::timeout, this, &Registry::eventDiscoveryTimerExpired);
    connect(&heartbeatTimer, &QTimer::timeout, this, &Registry::eventHeartbeatTimerExpired);
    connect(&timeoutCheckTimer, &QTimer::timeout, this, &Registry::eventTimeoutCheckTimerExpired);
}

Registry::~Registry() = default;

void Registry::beginChanges()
{
    if (changeDepth++ == 0)
        store.beginBatch();
}

void Registry::endChanges()
{
    Q_ASSERT(changeDepth > 0);
    if (--changeDepth == 0) {
        store.commitBatch();
        if (store.catchUpDue())
            catchUpStore();
        Q_EMIT changesCommitted();
    }
}

void Registry::catchUpStore()
{
    const std::vector<Esn> unsaved = store.beginCatchUp();
    for (const Esn &esn : unsaved) {
        // Only a primary registration has a row; a radio that is gone, or kept by a secondary
        // registration alone, must have none.
        if (const RadioPointer radio = index.find(esn); radio && !radio->ipAddress.isNull()) {
            store.writeSubscriber(*radio);
        } else {
            RadioEntry gone;
            gone.esn = esn;
            store.deleteSubscriber(gone);
        }
    }
    if (store.commitCatchUp())
        logInformation(QStringLiteral("Database caught up: the rows of %1 radios that earlier "
                                      "failures kept from the disk are written")
                           .arg(unsaved.size()));
}

void Registry::registerRadio(const Esn &esn, qint32 protocolVersion, const Suid &suid,
    HostAddress address, quint16 port, bool secondary, const ServiceList &services)
{
    ChangeScope scope(*this);

    RadioPointer radio = index.find(esn);
    RadioPointer holder;
    if (RadioEntry *found = index.holderOf(address.toIPv4Address()))
        holder = (radio && found == radio.get()) ? radio : index.find(found->esn);

    if (!radio) {
        if (holder)
            deregisterRadio(holder->esn, address);
        radio = std::make_shared<RadioEntry>();
        radio->esn = esn;
        radio->protocolVersion = protocolVersion;
        radio->availability = Deregistered;
        if (secondary) {
            radio->secondarySuid = suid;
            radio->secondaryIpAddress = address;
            radio->secondarySupportedServices = services;
        } else {
            radio->suid = suid;
            radio->ipAddress = address;
            radio->supportedServices = services;
        }
        index.add(radio);
        if (secondary)
            addSecondaryRegistration(radio);
        else
            setAvailability(radio, Registered, true);
    } else {
        if (holder && holder != radio)
            deregisterRadio(holder->esn, address);
        radio->protocolVersion = protocolVersion;
        if (secondary) {
            if (radio->secondaryIpAddress.isNull()) {
                radio->secondarySuid = suid;
                index.setSecondaryAddress(*radio, address);
                radio->secondarySupportedServices = services;
                addSecondaryRegistration(radio);
            } else {
                bool changed = false;
                if (radio->secondarySuid != suid) {
                    radio->secondarySuid = suid;
                    changed = true;
                }
                if (radio->secondaryIpAddress != address) {
                    index.setSecondaryAddress(*radio, address);
                    changed = true;
                }
                if (radio->secondarySupportedServices != services) {
                    radio->secondarySupportedServices = services;
                    changed = true;
                }
                renewSecondaryRegistration(radio, changed);
            }
        } else {
            // A radio known only by a secondary registration, or whose primary registration
            // was deregistered, has no row yet.
            const bool hadNoRow = radio->ipAddress.isNull();
            radio->suid = suid;
            index.setPrimaryAddress(*radio, address);
            if (radio->supportedServices != services) {
                radio->supportedServices = services;
                radio->servicesUnsaved = true;
            }
            setAvailability(radio, Registered, hadNoRow);
        }
    }

    Q_EMIT acknowledgementDue(*radio, port, secondary);
}

void Registry::deregisterRadio(const Esn &esn, HostAddress address)
{
    ChangeScope scope(*this);
    RadioPointer radio = index.find(esn);
    if (!radio) {
        logInformation(
            QStringLiteral("Unknown Radio %1 deregistered [ignored]").arg(esnToString(esn)));
        return;
    }
    // The secondary slot is tried first, so one call ends at most one registration.
    if (!address.isNull() && address == radio->secondaryIpAddress)
        removeSecondaryRegistration(radio);
    else if (!address.isNull() && address == radio->ipAddress)
        setAvailability(radio, Deregistered);
    else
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
    if (radio && !address.isNull() && radio->ipAddress == address
        && radio->availability == Registered) {
        ChangeScope scope(*this);
        setAvailability(radio, Unconfirmed);
    }
}

void Registry::setAvailability(RadioPointer radio, Availability availability)
{
    setAvailability(std::move(radio), availability, false);
}

void Registry::setAvailability(RadioPointer radio, Availability availability, bool rowMissing)
{
    const Availability old = radio->availability;
    const bool scheduled = old == Lost || old == Unconfirmed;
    switch (availability) {
    case Registered:
        logRegistered(*radio, false);
        if (scheduled)
            removeFromDiscovery(radio);
        radio->availability = Registered;
        radio->lastContactTime = clock.nowMsecs();
        radio->numDiscoveryAttempts = 0;
        if (rowMissing) {
            // One insert of the final row instead of an insert of the row as it stood and its
            // rewrite. An insert that fails (most often because a row for the ESN is stored
            // already, from elsewhere or from an earlier failure) falls back to the rewrite by
            // ESN, so that row still ends as this registration's.
            store.insertSubscriber(*radio);
            if (radio->rowId == 0) {
                radio->servicesUnsaved = true;
                store.updateSubscriber(*radio);
            }
        } else {
            store.updateSubscriber(*radio);
        }
        break;
    case Unconfirmed:
        // Only asked of a Registered radio, which is in no schedule.
        radio->availability = Unconfirmed;
        addToDiscovery(radio);
        radio->numDiscoveryAttempts = 0;
        store.updateSubscriber(*radio);
        break;
    case Lost:
        if (old == Unconfirmed)
            removeFromDiscovery(radio);
        radio->availability = Lost;
        addToDiscovery(radio);
        radio->numDiscoveryAttempts = 0;
        store.updateSubscriber(*radio);
        break;
    case Deregistered:
        logDeregistered(*radio, false);
        if (scheduled)
            removeFromDiscovery(radio);
        radio->availability = Deregistered;
        index.setPrimaryAddress(*radio, HostAddress());
        if (radio->secondaryIpAddress.isNull())
            index.remove(radio->esn);
        store.deleteSubscriber(*radio);
        radio->numDiscoveryAttempts = 0;
        break;
    }
    // While a secondary registration exists, applications see it instead.
    if (radio->secondaryIpAddress.isNull())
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
    if (radio->ipAddress.isNull())
        index.remove(radio->esn);
    Q_EMIT radioChanged(*radio);
}

// "Radio %1 with SUID %2 registered with address %3" and its deregistered twin, built in one
// allocation: one of them is logged for every registration.
void Registry::logRegistered(const RadioEntry &radio, bool secondary)
{
    logInformation(u"Radio " % esnToString(radio.esn) % u" with SUID "
        % suidToString(secondary ? radio.secondarySuid : radio.suid) % u" registered with address "
        % (secondary ? radio.secondaryIpAddress : radio.ipAddress).toString());
}

void Registry::logDeregistered(const RadioEntry &radio, bool secondary)
{
    logInformation(u"Radio " % esnToString(radio.esn) % u" with SUID "
        % suidToString(secondary ? radio.secondarySuid : radio.suid)
        % u" deregistered from address "
        % (secondary ? radio.secondaryIpAddress : radio.ipAddress).toString());
}

// Scheduling

void Registry::addToDiscovery(const RadioPointer &radio)
{
    discovery.insert(radio);
    restartDiscoveryTimer();
}

void Registry::removeFromDiscovery(const RadioPointer &radio)
{
    discovery.erase(radio);
    restartDiscoveryTimer();
}

void Registry::addToHeartbeat(const RadioPointer &radio)
{
    heartbeat.insert(radio);
    restartHeartbeatTimer();
}

void Registry::removeFromHeartbeat(const RadioPointer &radio)
{
    heartbeat.erase(radio);
    restartHeartbeatTimer();
}

void Registry::restartDiscoveryTimer()
{
    discoveryTimer.stop();
    if (discovery.empty())
        return;
    const qint64 now = clock.nowMsecs();
    const qint64 due = nextDiscoveryTime(**discovery.begin());
    const qint64 waitDue = now < due ? secsTo(now, due) : 0;
    const qint64 allowed = lastProbeTime + qint64(discoveryPeriod) * 1000;
    const qint64 waitAllowed = now < allowed ? secsTo(now, allowed) : 0;
    // Both waits are whole seconds, so a probe may go out up to a second early on either count.
    discoveryTimer.start(timerInterval(std::max(waitDue, waitAllowed) * 1000));
}

void Registry::restartHeartbeatTimer()
{
    heartbeatTimer.stop();
    if (heartbeat.empty())
        return;
    const qint64 now = clock.nowMsecs();
    const qint64 expiry = (*heartbeat.begin())->heartbeatExpiry;
    heartbeatTimer.start(timerInterval(now < expiry ? expiry - now : 0));
}

void Registry::eventDiscoveryTimerExpired()
{
    if (discovery.empty())
        return;
    ChangeScope scope(*this);
    // The timer was set for the first radio; it is not tested for being due.
    RadioPointer radio = *discovery.begin();
    const qint64 now = clock.nowMsecs();
    const bool stale = secsTo(radio->lastContactTime, now) >= ContactTimeout / 1000;

    // The whole give-up policy: three probes, then Unconfirmed becomes Lost, and a Lost radio
    // whose contact is stale is given up.
    if (radio->availability == Unconfirmed) {
        if (!stale && radio->numDiscoveryAttempts >= ProbesBeforeGivingUp)
            setAvailability(radio, Lost);
    } else if (stale && radio->numDiscoveryAttempts >= ProbesBeforeGivingUp) {
        setAvailability(radio, Deregistered);
    }
    if (radio->availability == Deregistered)
        return;

    // A probe that cannot be sent still counts, so an unreachable radio is given up on the
    // same timetable as a silent one.
    Q_EMIT probeDue(*radio);
    removeFromDiscovery(radio);
    radio->lastDiscoveryAttempt = now;
    ++radio->numDiscoveryAttempts;
    store.updateSubscriber(*radio);
    lastProbeTime = now;
    addToDiscovery(radio);
}

void Registry::eventTimeoutCheckTimerExpired()
{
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
    for (auto it = heartbeat.begin(); it != heartbeat.end();) {
        if (now < (*it)->heartbeatExpiry)
            break;
        RadioPointer radio = *it++;
        removeSecondaryRegistration(radio);
        removed = true;
    }
    // Woken before the first expiry (the timer's clock and ours may drift): wait for the rest.
    if (!removed)
        restartHeartbeatTimer();
}

void Registry::loadRadios()
{
    ChangeScope scope(*this);
    std::vector<RadioPointer> loaded;
    store.loadSubscribersWithIds(loaded);
    const qint64 now = clock.nowMsecs();

    // Sorted by ESN, the records go into the map at constant cost each; the sort is stable, so
    // were an ESN stored twice, the first would stay and the later ones be left out.
    std::vector<std::pair<quint64, quint32>> byEsn(loaded.size());
    for (quint32 i = 0; i < loaded.size(); ++i)
        byEsn[i] = { esnKey(loaded[i]->esn), i };
    std::stable_sort(
        byEsn.begin(), byEsn.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<bool> kept(loaded.size(), false);
    for (size_t i = 0; i < byEsn.size(); ++i)
        kept[byEsn[i].second] = i == 0 || byEsn[i - 1].first != byEsn[i].first;

    // The adjustments in the store's own row order, so the rewrites walk its pages in order.
    for (quint32 i = 0; i < loaded.size(); ++i)
        if (kept[i])
            kept[i] = examineLoadedRadio(loaded[i], now);

    index.reserve(loaded.size());
    std::vector<std::pair<qint64, quint32>> byDueTime;
    byDueTime.reserve(loaded.size());
    for (const auto &[key, i] : byEsn) {
        if (kept[i] && index.addInOrder(loaded[i]))
            byDueTime.push_back({ nextDiscoveryTime(*loaded[i]), i });
    }
    // Stable again: equal times stay in ESN order, the schedule's own order.
    std::stable_sort(byDueTime.begin(), byDueTime.end(),
        [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[due, i] : byDueTime)
        discovery.emplace_hint(discovery.end(), loaded[i]);
    // One re-arming for the whole load gives the timer the state each insertion would have.
    restartDiscoveryTimer();
}

bool Registry::examineLoadedRadio(const RadioPointer &radio, qint64 now)
{
    // Not yet in the map: the caller adds only what this keeps.
    if (radio->availability == Deregistered) {
        store.deleteSubscriber(*radio);
        return false;
    }
    // Adjusted directly, not through setAvailability: nothing to log, nobody to tell yet.
    const Availability availability = radio->availability;
    const quint16 attempts = radio->numDiscoveryAttempts;
    if (secsTo(radio->lastContactTime, now) < ContactTimeout / 1000) {
        if (radio->availability == Registered) {
            radio->availability = Unconfirmed;
            radio->numDiscoveryAttempts = 0;
        }
    } else if (radio->availability == Lost) {
        radio->numDiscoveryAttempts = 0;
    } else if (radio->availability == Unconfirmed || radio->availability == Registered) {
        radio->availability = Lost;
        radio->numDiscoveryAttempts = 0;
    }
    // A row that would be rewritten with what it holds is left as it is; otherwise only the two
    // adjusted columns change.
    if (radio->availability != availability || radio->numDiscoveryAttempts != attempts)
        store.updateAvailability(*radio);
    return true;
}

void Registry::startTimeoutCheck()
{
    timeoutCheckTimer.start(TimeoutCheckInterval);
}

void Registry::stop()
{
    timeoutCheckTimer.stop();
    discoveryTimer.stop();
    heartbeatTimer.stop();
    discovery.clear();
    heartbeat.clear();
    index.clear();
}

int Registry::discoveryTimerInterval() const
{
    return discoveryTimer.isActive() ? discoveryTimer.interval() : -1;
}

int Registry::heartbeatTimerInterval() const
{
    return heartbeatTimer.isActive() ? heartbeatTimer.interval() : -1;
}

} // namespace TVL
