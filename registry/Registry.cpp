#include "registry/Registry.h"

#include "base/Log.h"
#include "base/Metrics.h"
#include "registry/Clock.h"
#include "registry/IdentifierText.h"
#include "storage/SubscriberStore.h"

#include <QStringBuilder>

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

Registry::Registry(SubscriberStore &store, const Clock &clock)
    : store(store),
      clock(clock),
      repeatedRecords(clock),
      discovery([this](const RadioEntry &first) { return discoveryWait(first); }),
      // Secondary registrations end on the millisecond, as radios renewing them expect.
      heartbeat(
          [this](
              const RadioEntry &first) { return first.heartbeatExpiry - this->clock.nowMsecs(); },
          Qt::PreciseTimer),
      storeThread(store)
{
    discovery.onExpiry(this, &Registry::eventDiscoveryTimerExpired);
    heartbeat.onExpiry(this, &Registry::eventHeartbeatTimerExpired);
    connect(&timeoutCheckTimer, &QTimer::timeout, this, &Registry::eventTimeoutCheckTimerExpired);
    connect(&storeThread, &StoreThread::committed, this, &Registry::groupCommitted);
}

Registry::~Registry()
{
    // The group in the store's hands comes back to this object, which must still be whole.
    drain();
    storeThread.stop();
}

void Registry::beginChanges()
{
    ++changeDepth;
}

void Registry::endChanges()
{
    Q_ASSERT(changeDepth > 0);
    if (--changeDepth > 0)
        return;
    fillingOpen = true;
    // Otherwise the group waits for the one in the store's hands, and gathers what ends
    // meanwhile.
    if (!storeThread.busy())
        submitFilling();
}

bool Registry::writePending(const RadioEntry &radio) const
{
    return radio.storeGroup != 0
        && (radio.storeGroup == filling.number
            || (storeThread.busy() && radio.storeGroup == committing));
}

void Registry::queueWrite(StoreWrite::Kind kind, const RadioPointer &radio)
{
    StoreWrite &write = filling.writes.emplace_back();
    write.kind = kind;
    write.radio = radio;
    RadioEntry &row = write.row;
    row.esn = radio->esn;
    row.protocolVersion = radio->protocolVersion;
    row.suid = radio->suid;
    row.ipAddress = radio->ipAddress;
    row.availability = radio->availability;
    row.numDiscoveryAttempts = radio->numDiscoveryAttempts;
    row.lastDiscoveryAttempt = radio->lastDiscoveryAttempt;
    row.lastContactTime = radio->lastContactTime;
    // An earlier write still on its way may delete the row or insert a new one: the record's
    // row id is not yet what the store will have, so the store finds the row by its ESN. The
    // services note needs no such care: it is set at once when the services change and cleared
    // only when the radio's last write has stored them.
    row.rowId = writePending(*radio) ? 0 : radio->rowId;
    row.servicesUnsaved = radio->servicesUnsaved;
    // Even a rewrite that needs only the row may have to write the services: the store does
    // once a failed commit has made it look every row up.
    if (kind != StoreWrite::Delete)
        row.supportedServices = radio->supportedServices;
    radio->storeGroup = filling.number;
}

void Registry::submitFilling()
{
    fillingOpen = false;
    StoreGroup group = std::move(filling);
    filling = StoreGroup();
    filling.number = group.number + 1 == 0 ? 1 : group.number + 1;
    // The next group is most often about as large: one allocation instead of a dozen.
    filling.writes.reserve(std::min(group.writes.size(), MaximumGroupWrites));
    committing = group.number;
    Q_EMIT changesSubmitted();
    storeThread.submit(std::move(group));
}

void Registry::groupCommitted(StoreGroup &group)
{
    const bool committed = group.committed.ok();
    for (StoreWrite &write : group.writes) {
        write.status.report(limitedLog);
        unsaved.written(write.row.esn, write.ok);
        // A later write of the radio, still on its way, will say more.
        if (write.radio && write.radio->storeGroup == group.number) {
            write.radio->rowId = committed ? write.row.rowId : 0;
            write.radio->servicesUnsaved = !committed || write.row.servicesUnsaved;
        }
    }
    noteCommit(group.committed, group.commitNanoseconds, group.operations);
    if (committed && group.caughtUp > 0)
        logInformation(QStringLiteral("Database caught up: the rows of %1 radios that earlier "
                                      "failures kept from the disk are written")
                           .arg(group.caughtUp));
    if (unsaved.catchUpDue())
        catchUpStore();
    Q_EMIT changesCommitted();
    // The next group first: the store works on it while the committed group's answers go out.
    if (fillingOpen && !storeThread.busy())
        submitFilling();
    Q_EMIT changesReleased();
}

void Registry::drain()
{
    while (storeThread.busy() || fillingOpen) {
        if (storeThread.busy())
            storeThread.waitForCommit();
        else
            submitFilling();
    }
}

void Registry::keep(const RadioEntry &radio, const StoreStatus &status)
{
    status.report(limitedLog);
    unsaved.written(radio.esn, status.ok());
}

bool Registry::commitBatch()
{
    const StoreStatus committed = store.commitBatch();
    noteCommit(committed, store.lastCommitNanoseconds(), store.lastBatchOperations());
    return committed.ok();
}

void Registry::noteCommit(const StoreStatus &committed, qint64 nanoseconds, quint64 operations)
{
    committed.report(limitedLog);
    unsaved.batchEnded(committed.ok());
    if (!committed.ok())
        return;
    lastCommit = clock.nowMsecs();
    Metrics &metrics = Metrics::global();
    ++metrics.storeCommits;
    metrics.commitDuration.observe(double(nanoseconds) / 1e9);
    metrics.groupSize.observe(double(operations));
}

void Registry::catchUpStore()
{
    const std::vector<Esn> radios = unsaved.take();
    for (const Esn &esn : radios) {
        // Only a primary registration has a row; a radio that is gone, or kept by a secondary
        // registration alone, must have none.
        if (const RadioPointer radio = index.find(esn); radio && !radio->ipAddress.isNull()) {
            queueWrite(StoreWrite::Rewrite, radio);
        } else {
            StoreWrite &gone = filling.writes.emplace_back();
            gone.kind = StoreWrite::Delete;
            gone.row.esn = esn;
        }
    }
    // After the writes queued already, which hold older values of the same rows.
    filling.caughtUp += qsizetype(radios.size());
    fillingOpen = true;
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
    const bool rowMissing = !radio || radio->ipAddress.isNull();
    // Whether the registration changes what its record shows (address, SUID, services) or the
    // radio's state; a renewal does neither.
    const bool changed = !radio || radio->availability != Registered
        || radio->suid != registration.suid || radio->ipAddress != registration.address
        || radio->supportedServices != registration.services;
    if (!radio) {
        radio = newRadio(registration);
        radio->suid = registration.suid;
        radio->ipAddress = registration.address;
        radio->supportedServices = registration.services;
        index.add(radio);
    } else {
        radio->protocolVersion = registration.protocolVersion;
        radio->suid = registration.suid;
        index.setPrimaryAddress(*radio, registration.address);
    }
    if (radio->supportedServices != registration.services) {
        radio->supportedServices = registration.services;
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
        radio->secondarySuid = registration.suid;
        radio->secondaryIpAddress = registration.address;
        radio->secondarySupportedServices = registration.services;
        index.add(radio);
        addSecondaryRegistration(radio);
    } else if (radio->secondaryIpAddress.isNull()) {
        radio->protocolVersion = registration.protocolVersion;
        radio->secondarySuid = registration.suid;
        index.setSecondaryAddress(*radio, registration.address);
        radio->secondarySupportedServices = registration.services;
        addSecondaryRegistration(radio);
    } else {
        radio->protocolVersion = registration.protocolVersion;
        bool changed = false;
        if (radio->secondarySuid != registration.suid) {
            radio->secondarySuid = registration.suid;
            changed = true;
        }
        if (radio->secondaryIpAddress != registration.address) {
            index.setSecondaryAddress(*radio, registration.address);
            changed = true;
        }
        if (radio->secondarySupportedServices != registration.services) {
            radio->secondarySupportedServices = registration.services;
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
    if (!address.isNull() && address == radio->secondaryIpAddress) {
        ++Metrics::global().deregistrations;
        removeSecondaryRegistration(radio);
    } else if (!address.isNull() && address == radio->ipAddress) {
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
    if (radio && !address.isNull() && radio->ipAddress == address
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
        if (radio->secondaryIpAddress.isNull())
            index.remove(radio->esn);
        queueWrite(StoreWrite::Delete, radio);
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

bool Registry::leavesOut(bool changed) const
{
    if (registrationRecords == RegistrationRecords::All
        || (registrationRecords == RegistrationRecords::Changes && changed))
        return false;
    ++Metrics::global().logRecordsSkipped;
    return true;
}

// "Radio %1 with SUID %2 registered with address %3" and its deregistered twin, built in one
// allocation: one of them is logged for every registration.
void Registry::logRegistered(const RadioEntry &radio, bool secondary, bool changed)
{
    if (leavesOut(changed))
        return;
    logInformation(u"Radio " % esnToString(radio.esn) % u" with SUID "
        % suidToString(secondary ? radio.secondarySuid : radio.suid) % u" registered with address "
        % (secondary ? radio.secondaryIpAddress : radio.ipAddress).toString());
}

void Registry::logDeregistered(const RadioEntry &radio, bool secondary)
{
    if (leavesOut(true))
        return;
    logInformation(u"Radio " % esnToString(radio.esn) % u" with SUID "
        % suidToString(secondary ? radio.secondarySuid : radio.suid)
        % u" deregistered from address "
        % (secondary ? radio.secondaryIpAddress : radio.ipAddress).toString());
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

void Registry::beginLoad()
{
    Q_ASSERT(!storeThread.busy());
    loadBegun = true;
    loadTime = clock.nowMsecs();
    store.beginBatch();
    // A radio stored as Registered with a recent contact becomes Unconfirmed: after a restart
    // of a running system that is nearly every row, and one statement rewrites them all far
    // faster than one statement each. It rewrites nearly every page of the table, which takes
    // as long as reading the rows, so it needs to start before the records are there.
    const qint64 stale = loadTime - ContactTimeout;
    // The last contact second that is stale, rounded down: rows after it are recent.
    const qint64 contactAfter = stale >= 0 ? stale / 1000 : -((999 - stale) / 1000);
    loadUnconfirmedRows = store.unconfirmRegistered(contactAfter);
}

void Registry::loadRadios(std::vector<RadioPointer> loaded)
{
    Q_ASSERT(!storeThread.busy());
    if (!loadBegun)
        beginLoad();
    loadBegun = false;
    const qint64 now = loadTime;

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

    // The one statement's rows must be the ones the records stand for: it may also have
    // changed rows of one ESN after the first, which the registry leaves alone. Otherwise it
    // is undone, and the rows go one by one.
    qint64 unconfirmed = 0;
    for (quint32 i = 0; i < loaded.size(); ++i)
        if (kept[i] && unconfirmsOnLoad(*loaded[i], now))
            ++unconfirmed;
    const bool unconfirmedTogether = unconfirmed > 0 && loadUnconfirmedRows == unconfirmed;
    if (!unconfirmedTogether && loadUnconfirmedRows != 0) {
        store.abandonBatch();
        store.beginBatch();
    }

    std::vector<LoadedRowWrite> rowWrites(loaded.size(), LoadedRowWrite::None);
    for (quint32 i = 0; i < loaded.size(); ++i) {
        if (!kept[i])
            continue;
        rowWrites[i] = adjustLoadedRadio(*loaded[i], now);
        kept[i] = rowWrites[i] != LoadedRowWrite::Delete;
    }

    // The rows the one statement did not cover, then the commit and its sync of the log, run
    // beside the building of the index and the schedule: the writes use the records' stored
    // values and set only their row ids and services notes, which the index and the schedule
    // do not read, and the outcomes are taken in once both are done. In the store's own row
    // order, so that the rewrites walk its pages in order.
    struct Written
    {
        std::vector<std::pair<quint32, StoreStatus>> outcomes;
        StoreStatus committed;
    };
    std::future<Written> writing = std::async(std::launch::async, [&] {
        Written written;
        for (quint32 i = 0; i < loaded.size(); ++i) {
            RadioEntry &radio = *loaded[i];
            if (rowWrites[i] == LoadedRowWrite::Delete)
                written.outcomes.emplace_back(i, store.deleteSubscriber(radio));
            else if (rowWrites[i] == LoadedRowWrite::Update
                || (rowWrites[i] == LoadedRowWrite::Unconfirm && !unconfirmedTogether))
                written.outcomes.emplace_back(i, store.updateAvailability(radio));
        }
        written.committed = store.commitBatch();
        return written;
    });

    index.reserve(loaded.size());
    std::vector<std::pair<qint64, quint32>> byDueTime;
    byDueTime.reserve(loaded.size());
    for (const auto &[key, i] : byEsn) {
        if (kept[i] && index.addInOrder(loaded[i])) {
            ++byAvailability[loaded[i]->availability];
            byDueTime.push_back({ nextDiscoveryTime(*loaded[i]), i });
        }
    }
    // Stable again: equal times stay in ESN order, the schedule's own order.
    std::stable_sort(byDueTime.begin(), byDueTime.end(),
        [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[due, i] : byDueTime)
        discovery.append(loaded[i]);
    // One re-arming for the whole load gives the timer the state each insertion would have.
    discovery.rearm();

    const Written written = writing.get();
    auto outcome = written.outcomes.cbegin();
    for (quint32 i = 0; i < loaded.size(); ++i) {
        if (rowWrites[i] == LoadedRowWrite::None)
            continue;
        // The rows the one statement rewrote are as good as written one by one.
        if (outcome != written.outcomes.cend() && outcome->first == i)
            keep(*loaded[i], (outcome++)->second);
        else
            keep(*loaded[i], StoreStatus());
    }
    noteCommit(written.committed, store.lastCommitNanoseconds(), store.lastBatchOperations());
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

void Registry::rewriteStore()
{
    Q_ASSERT(!storeThread.busy());
    // They hold row ids of the old file; what they would write is written below.
    filling.writes.clear();
    filling.caughtUp = 0;
    store.beginBatch();
    for (const auto &[esn, radio] : index.map()) {
        if (radio->ipAddress.isNull())
            continue;
        keep(*radio, store.writeSubscriber(*radio));
    }
    commitBatch();
}

void Registry::startTimeoutCheck()
{
    timeoutCheckTimer.start(TimeoutCheckInterval);
}

void Registry::stop()
{
    drain();
    storeThread.stop();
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
