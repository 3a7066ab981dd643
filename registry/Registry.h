#pragma once

#include "registry/CommitPipeline.h"
#include "registry/LogRateLimiter.h"
#include "registry/RadioIndex.h"
#include "registry/RegistrationRecords.h"
#include "registry/Schedule.h"
#include "registry/Schedules.h"

#include <QObject>
#include <QTimer>

#include <array>

namespace TVL {

class Clock;
class Store;

// One registration datagram as the registration manager decoded it.
struct RegistrationRequest
{
    // A primary registration is stored and supervised; a secondary one lives in memory and
    // lapses unless renewed.
    enum Kind { Primary, Secondary };

    Esn esn {};
    qint32 protocolVersion = 0;
    Suid suid {};
    // The sender, to which the acknowledgement goes.
    HostAddress address;
    quint16 port = 0;
    Kind kind = Primary;
    ServiceList services;
    // The service's own address the registration was sent to, from which later probes leave;
    // null when not known.
    HostAddress localAddress;
};

// The registry of radios and the rules by which it follows what radios and applications say:
// registration, deregistration, rediscovery, the probing of radios in doubt, the 12-hour contact
// timeout and the 17-second life of secondary registrations.
//
// Every change is written through to the subscriber store by the commit pipeline. What the
// outside world must be told leaves as signals: the service object connects them to the
// sockets, which put what they answer in the pipeline's outbox until the change is committed.
// Changes are grouped: the rules run at once, in memory, while the store writes they make are
// queued, and the writes made while the outermost ChangeScope lives are handed to the store as
// one transaction. The operations that radios, applications and timers start (registerRadio,
// the deregistrations, rediscoverRadio and the timer slots) group themselves, so a caller that
// does not group gets one transaction per operation; the operations they call in turn
// (setAvailability and the secondary-registration steps) join the group they run in.
class Registry : public QObject
{
    Q_OBJECT

public:
    // 43200 s: a primary registration older than this is stale.
    static constexpr qint64 ContactTimeout = 43200 * 1000;
    static constexpr qint64 SecondaryLifetime = 17 * 1000;
    static constexpr int TimeoutCheckInterval = 300000;
    static constexpr int ProbesBeforeGivingUp = 3;

    // The store and the clock outlive the registry.
    Registry(Store &store, const Clock &clock);
    ~Registry() override;

    // Groups the changes made while it lives into one store transaction, committed when the
    // outermost scope ends; scopes may nest.
    class ChangeScope
    {
    public:
        explicit ChangeScope(Registry &registry) : registry(registry) { registry.beginChanges(); }
        ~ChangeScope() { registry.endChanges(); }
        Q_DISABLE_COPY_MOVE(ChangeScope)

    private:
        Registry &registry;
    };

    // Registry access, in ascending ESN order where it walks.
    RadioPointer findRadio(const Esn &esn) const { return index.find(esn); }
    const RadioIndex::Map &radios() const { return index.map(); }
    // The map and its address index, for queries that range over either.
    const RadioIndex &radioIndex() const { return index; }
    // The records holding the address as their primary or secondary one, from the address index.
    std::vector<RadioEntry *> radiosAt(HostAddress address) const
    {
        return index.holdersOf(address.toIPv4Address());
    }
    const DiscoverySchedule &discoverySchedule() const { return discovery.records(); }
    const HeartbeatSchedule &heartbeatSchedule() const { return heartbeat.records(); }
    // The primary registrations of one availability (Registered, Unconfirmed or Lost), counted
    // as they change, so that a scrape of the metrics asks for them without a walk.
    qsizetype radioCount(Availability availability) const { return byAvailability[availability]; }

    // A registration datagram. Acknowledged through acknowledgementDue().
    void registerRadio(const RegistrationRequest &registration);
    // A deregistration naming the radio, from address.
    void deregisterRadio(const Esn &esn, HostAddress address);
    // A deregistration with an all-zero ESN: ends one registration of the first radio of
    // version 2 or later that holds the address.
    void deregisterRadioAtAddress(HostAddress address);
    // An application says the radio is unreachable at address: a Registered radio there
    // becomes Unconfirmed and is probed.
    void rediscoverRadio(const Esn &esn, HostAddress address);

    // The rules for a radio read from the store at start-up: what its row needs once the
    // record is adjusted for the time it was away.
    enum class LoadedRowWrite : quint8 { None, Delete, Unconfirm, Update };
    // Adjusts a loaded radio in memory and says what its row needs; all but a Delete enter the
    // registry and the discovery schedule.
    static LoadedRowWrite adjustLoadedRadio(RadioEntry &radio, qint64 now);
    // Whether a loaded radio is Registered with a recent contact, so that loading makes it
    // Unconfirmed: the start-up's count of such rows and its adjustment of each radio must agree.
    static bool unconfirmsOnLoad(const RadioEntry &radio, qint64 now);
    // Adds the loaded radios, adjusted, to an empty registry and the ones in doubt to the
    // discovery schedule: those that kept marks, in the ESN order byEsn gives (key, index into
    // loaded). Reads only what the index and the schedule need, so that the start-up may write
    // the rows meanwhile.
    void addLoadedRadios(const std::vector<RadioPointer> &loaded,
        const std::vector<std::pair<quint64, quint32>> &byEsn, const std::vector<bool> &kept);

    // The road of the changes to the store and of what waits for them to the sockets.
    CommitPipeline &pipeline() { return commits; }
    const CommitPipeline &pipeline() const { return commits; }
    // A group is in the store's hands: until it comes back, the store, its connection and the
    // database file are not the event loop's to touch.
    bool storeBusy() const { return commits.busy(); }
    // Hands over every change not yet committed and waits until it is committed.
    void drain() { commits.drain(); }
    void startTimeoutCheck();
    // Drains, stops the timers and the store thread, and empties the schedules and the
    // registry; the store keeps its rows.
    void stop();

    quint32 minimumDiscoveryPeriod() const { return discoveryPeriod; }
    // Sets the least time between two probes and re-arms the discovery timer with it.
    void setMinimumDiscoveryPeriod(quint32 seconds);
    // Which registration and deregistration records are logged; all of them until set.
    void setRegistrationRecords(RegistrationRecords records) { registrationRecords = records; }
    // The clock the registry reads, for the sockets' own time keeping.
    const Clock &clockSource() const { return clock; }

    // While paused no radio is probed or given up and the 12-hour contact check does not run;
    // registrations are still handled and acknowledged, and secondary registrations still
    // lapse. Resuming re-arms the discovery timer with the schedule as it stands. stop()
    // resumes.
    void setProbingPaused(bool paused);
    bool probingPaused() const { return paused; }
    // When the discovery timer fires next, in ms since the epoch; 0 when it is not armed.
    qint64 nextProbeTime() const;
    // When a group of changes was last committed to the store, in ms since the epoch; 0 for
    // never.
    qint64 lastCommitTime() const { return commits.lastCommitTime(); }
    // Whether the last transaction failed: the store does not hold what the registry does until
    // one commits again.
    bool storeFailing() const { return commits.storeFailing(); }

    // For tests and status: the armed interval in ms, or -1 when the timer is stopped.
    int discoveryTimerInterval() const { return discovery.interval(); }
    int heartbeatTimerInterval() const { return heartbeat.interval(); }
    bool timeoutCheckRunning() const { return timeoutCheckTimer.isActive(); }

Q_SIGNALS:
    // The record changed in a way applications see; they are to get its RadioStatus.
    void radioChanged(const TVL::RadioEntry &radio);
    // The registration just handled is to be acknowledged at its address and this port.
    void acknowledgementDue(const TVL::RadioEntry &radio, quint16 port, bool secondary);
    // A Discovery probe is to go to the radio's primary address.
    void probeDue(const TVL::RadioEntry &radio);

private Q_SLOTS:
    void eventDiscoveryTimerExpired();
    void eventTimeoutCheckTimerExpired();
    void eventHeartbeatTimerExpired();

private:
    // ChangeScope's two ends.
    void beginChanges();
    void endChanges();
    // The record of a radio first heard of in this registration, not yet registered.
    static RadioPointer newRadio(const RegistrationRequest &registration);

    void registerPrimary(const RegistrationRequest &registration, RadioPointer radio);
    void registerSecondary(const RegistrationRequest &registration, RadioPointer radio);
    // The one way a primary registration changes its availability. For a radio whose row is
    // still to be written (rowMissing), the row is inserted with the values the update would
    // have given it.
    void setAvailability(RadioPointer radio, Availability availability, bool rowMissing = false);
    // The three steps of a secondary registration's life.
    void addSecondaryRegistration(RadioPointer radio);
    void renewSecondaryRegistration(RadioPointer radio, bool changed);
    void removeSecondaryRegistration(RadioPointer radio);
    // How long the discovery timer waits for the first radio of the schedule.
    qint64 discoveryWait(const RadioEntry &first) const;
    // Whether the radio's last contact is within ContactTimeout, in whole seconds.
    static bool contactIsRecent(const RadioEntry &radio, qint64 now);

    // Queues a write of the radio's row in the group being filled.
    void queueWrite(StoreWrite::Kind kind, const RadioPointer &radio)
    {
        commits.queueWrite(kind, radio);
    }

    // changed: whether the registration changed what the record shows or the radio's state.
    void logRegistered(const RadioEntry &radio, bool secondary, bool changed = true);
    void logDeregistered(const RadioEntry &radio, bool secondary);
    // The record "... registered with address ..." or its deregistered twin, as bytes.
    void logRegistrationRecord(const RadioEntry &radio, bool secondary, bool deregistered);
    // Whether registrationRecords leaves out a record of a registration that changed or did
    // not; one left out is counted.
    bool leavesOut(bool changed) const;

    // The scheduling steps under the names the rules use; each re-arms its schedule's timer.
    void addToDiscovery(const RadioPointer &radio) { discovery.add(radio); }
    void removeFromDiscovery(const RadioPointer &radio) { discovery.remove(radio); }
    void addToHeartbeat(const RadioPointer &radio) { heartbeat.add(radio); }
    void removeFromHeartbeat(const RadioPointer &radio) { heartbeat.remove(radio); }

    const Clock &clock;
    // The records a peer or a failing disk can repeat at will: an unknown radio's
    // deregistration, the store's errors.
    LogRateLimiter repeatedRecords;

    // The containers: records by ESN (with their addresses indexed) and the two schedules.
    RadioIndex index;
    // By availability; Deregistered is not counted.
    std::array<qsizetype, 4> byAvailability {};
    Schedule<DiscoveryOrder> discovery;
    Schedule<HeartbeatOrder> heartbeat;

    QTimer timeoutCheckTimer;
    qint64 lastProbeTime = 0;
    quint32 discoveryPeriod = 30;
    int changeDepth = 0;
    bool paused = false;
    RegistrationRecords registrationRecords = RegistrationRecords::All;

    // Last: the group in the store's hands comes back while the records are still there.
    CommitPipeline commits;
};

} // namespace TVL
