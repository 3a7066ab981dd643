#pragma once

#include "registry/LogRateLimiter.h"
#include "registry/RadioIndex.h"
#include "registry/RegistrationRecords.h"
#include "registry/Schedule.h"
#include "registry/Schedules.h"
#include "registry/UnsavedRadios.h"
#include "storage/StoreThread.h"

#include <QObject>
#include <QTimer>

#include <array>

namespace TVL {

class Clock;
class StoreStatus;
class SubscriberStore;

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
};

// The registry of radios and the rules by which it follows what radios and applications say:
// registration, deregistration, rediscovery, the probing of radios in doubt, the 12-hour contact
// timeout and the 17-second life of secondary registrations.
//
// Every change is written through to the subscriber store. What the outside world must be told
// leaves as signals: the service object connects them to the sockets. Changes are grouped: the
// rules run at once, in memory, while the store writes they make are queued, and the writes made
// while the outermost ChangeScope lives are handed to the store as one transaction. Each group
// handed over is announced by changesSubmitted(), and once it is committed, changesCommitted()
// tells the sockets that what they queued before that announcement may go out. The operations
// that radios, applications and timers start (registerRadio, the deregistrations, rediscoverRadio
// and the timer slots) group themselves, so a caller that does not group gets one transaction
// per operation; the operations they call in turn (setAvailability and the secondary-registration
// steps) join the group they run in.
//
// With the store thread started, a group is written beside the event loop: while it commits,
// the groups of changes that end meanwhile gather into the next one, handed over when it comes
// back. Memory then runs ahead of the store by at most those two groups, and nothing that
// depends on them leaves before they are committed.
class Registry : public QObject
{
    Q_OBJECT

public:
    // 43200 s: a primary registration older than this is stale.
    static constexpr qint64 ContactTimeout = 43200 * 1000;
    static constexpr qint64 SecondaryLifetime = 17 * 1000;
    static constexpr int TimeoutCheckInterval = 300000;
    static constexpr int ProbesBeforeGivingUp = 3;
    // Writes that one group gathers before the sockets wait for the store.
    static constexpr size_t MaximumGroupWrites = 16384;

    // The store and the clock outlive the registry.
    Registry(SubscriberStore &store, const Clock &clock);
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

    // Brings the radios read from the store (SubscriberStore::loadSubscribers) into the
    // registry, adjusted for the time they were away, writes the adjustments and schedules
    // their probes. The store must be idle (not storeBusy()).
    void loadRadios(std::vector<RadioPointer> loaded);
    // The part of loadRadios() that needs no records, for a start-up that reads the rows on a
    // connection of its own meanwhile (SubscriberStore::loadSubscribers(path, ...)): opens the
    // load's transaction and marks every stored Registered radio with a recent contact
    // Unconfirmed in one statement. The store must be idle; it may run on any thread while
    // nothing else touches the registry or the store. loadRadios() calls it when nobody has.
    void beginLoad();
    // Writes every primary registration to the store anew, as rows the store has never seen: for
    // a database file that replaced the one the rows were in. The store must be idle; the writes
    // queued for the old file are dropped, as these rewrite what they would have.
    void rewriteStore();

    // Writes the groups on a thread of their own from now on, or again on the caller's.
    void startStoreThread() { storeThread.start(); }
    void stopStoreThread() { storeThread.stop(); }
    // A group is in the store's hands: until changesCommitted(), the store, its connection and
    // the database file are not the event loop's to touch.
    bool storeBusy() const { return storeThread.busy(); }
    // The writes waiting for the store fill a group: the sockets are to stop reading until the
    // next changesCommitted().
    bool backlogFull() const { return filling.writes.size() >= MaximumGroupWrites; }
    // Hands over every change not yet committed and waits for each group in turn, so that the
    // store is idle and memory is on the disk when it returns.
    void drain();
    // Between groups of a long event: takes back the group the store has finished, if it has,
    // so that what waited for it goes out and the next group goes in without waiting for the
    // event loop.
    void collectCommitted()
    {
        if (storeThread.busy())
            storeThread.collect();
    }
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
    qint64 lastCommitTime() const { return lastCommit; }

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
    // The changes since the last announcement are handed to the store as one group.
    void changesSubmitted();
    // The oldest group handed over is committed to the store (or its failure reported): what
    // waited for it is released. The store is idle until the next group is handed over.
    void changesCommitted();
    // After changesCommitted(), once the next group, if one was waiting, is in the store's
    // hands: the time to send what the committed group released, beside the store's work.
    void changesReleased();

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
    // Whether a loaded radio is Registered with a recent contact, so that loading makes it
    // Unconfirmed: the start-up's count of such rows and its adjustment of each radio must agree.
    static bool unconfirmsOnLoad(const RadioEntry &radio, qint64 now);
    // Set by beginLoad(): the time the load adjusts the records for, and the rows its one
    // statement changed (-1: it failed).
    bool loadBegun = false;
    qint64 loadTime = 0;
    qint64 loadUnconfirmedRows = 0;
    // What a loaded radio's row needs once the record is adjusted for the time it was away.
    enum class LoadedRowWrite : quint8 { None, Delete, Unconfirm, Update };
    // Adjusts a loaded radio in memory and says what its row needs; all but a Delete enter the
    // registry and the discovery schedule, which the caller fills in order.
    static LoadedRowWrite adjustLoadedRadio(RadioEntry &radio, qint64 now);

    // Queues a write of the radio's row, with its values as they are now, in the group being
    // filled.
    void queueWrite(StoreWrite::Kind kind, const RadioPointer &radio);
    // Hands the group being filled to the store.
    void submitFilling();
    // A group came back from the store: its outcomes are reported and noted, and what waited
    // for it may go out.
    void groupCommitted(StoreGroup &group);
    // Whether a write of the radio is in a group not yet committed.
    bool writePending(const RadioEntry &radio) const;

    // The writes made directly on the idle store, outside the groups: the start-up's and the
    // rewrite of a replaced file. Reports what a write of the radio's row had to say, and notes
    // whether the row is saved.
    void keep(const RadioEntry &radio, const StoreStatus &status);
    // Commits the open batch of direct writes, reporting a failure; returns whether it committed.
    bool commitBatch();
    // Notes the end of a transaction, direct or a group's.
    void noteCommit(const StoreStatus &committed, qint64 nanoseconds, quint64 operations);
    // Queues writes, as memory holds them, of the rows that earlier failures kept from the disk.
    void catchUpStore();

    // changed: whether the registration changed what the record shows or the radio's state.
    void logRegistered(const RadioEntry &radio, bool secondary, bool changed = true);
    void logDeregistered(const RadioEntry &radio, bool secondary);
    // Whether registrationRecords leaves out a record of a registration that changed or did
    // not; one left out is counted.
    bool leavesOut(bool changed) const;

    // The scheduling steps under the names the rules use; each re-arms its schedule's timer.
    void addToDiscovery(const RadioPointer &radio) { discovery.add(radio); }
    void removeFromDiscovery(const RadioPointer &radio) { discovery.remove(radio); }
    void addToHeartbeat(const RadioPointer &radio) { heartbeat.add(radio); }
    void removeFromHeartbeat(const RadioPointer &radio) { heartbeat.remove(radio); }

    SubscriberStore &store;
    const Clock &clock;
    // The records a peer or a failing disk can repeat at will: an unknown radio's
    // deregistration, the store's errors.
    LogRateLimiter repeatedRecords;
    const LogSink limitedLog
        = [this](LogType type, const QString &text) { repeatedRecords.log(type, text); };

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
    qint64 lastCommit = 0;
    UnsavedRadios unsaved;

    StoreThread storeThread;
    // The writes of the changes not yet handed over, and whether any group of changes ended
    // since the last hand-over (it may have written nothing and still wait for its turn).
    StoreGroup filling;
    bool fillingOpen = false;
    // The number of the group in the store's hands, while storeBusy().
    quint32 committing = 0;
};

} // namespace TVL
