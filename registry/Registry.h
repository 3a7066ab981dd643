#pragma once

#include "RadioIndex.h"
#include "Schedules.h"

#include <QObject>
#include <QTimer>

namespace TVL {

class Clock;
class SubscriberStore;

// The registry of radios and the rules by which it follows what radios and applications say:
// registration, deregistration, rediscovery, the probing of radios in doubt, the 12-hour contact
// timeout and the 17-second life of secondary registrations.
//
// Every change is written through to the subscriber store. What the outside world must be told
// leaves as signals: the service object connects them to the sockets. Changes are grouped: the
// store writes made between the outermost beginChanges() and endChanges() are one transaction,
// and changesCommitted() tells the sockets that what they queued may now go out. The operations
// that radios, applications and timers start (registerRadio, the deregistrations, rediscoverRadio,
// loadRadios and the timer slots) group themselves, so a caller that does not group gets one
// transaction per operation; the operations they call in turn (setAvailability and the
// secondary-registration steps) join the group they run in.
class Registry : public QObject
{
    Q_OBJECT

public:
    // 43200 s: a primary registration older than this is stale.
    static constexpr qint64 ContactTimeout = 43200 * 1000;
    static constexpr qint64 SecondaryLifetime = 17 * 1000;
    static constexpr int TimeoutCheckInterval = 300000;
    static constexpr int ProbesBeforeGivingUp = 3;

    Registry(SubscriberStore &store, const Clock &clock);
    ~Registry() override;

    // Registry access, in ascending ESN order where it walks.
    RadioPointer findRadio(const Esn &esn) const { return index.find(esn); }
    const RadioIndex::Map &radios() const { return index.map(); }
    const DiscoverySchedule &discoverySchedule() const { return discovery; }
    const HeartbeatSchedule &heartbeatSchedule() const { return heartbeat; }

    // A registration datagram from address:port. Acknowledged through acknowledgementDue().
    void registerRadio(const Esn &esn, qint32 protocolVersion, const Suid &suid,
        HostAddress address, quint16 port, bool secondary, const ServiceList &services);
    // A deregistration naming the radio, from address.
    void deregisterRadio(const Esn &esn, HostAddress address);
    // A deregistration with an all-zero ESN: ends one registration of the first radio of
    // version 2 or later that holds the address.
    void deregisterRadioAtAddress(HostAddress address);
    // An application says the radio is unreachable at address: a Registered radio there
    // becomes Unconfirmed and is probed.
    void rediscoverRadio(const Esn &esn, HostAddress address);

    // The one way a primary registration changes its availability.
    void setAvailability(RadioPointer radio, Availability availability);
    void addSecondaryRegistration(RadioPointer radio);
    void renewSecondaryRegistration(RadioPointer radio, bool changed);
    void removeSecondaryRegistration(RadioPointer radio);

    // Brings the stored radios into the registry, adjusted for the time they were away, and
    // schedules their probes.
    void loadRadios();
    void startTimeoutCheck();
    // Stops the timers and empties the schedules and the registry; the store keeps its rows.
    void stop();

    quint32 minimumDiscoveryPeriod() const { return discoveryPeriod; }
    // Takes effect at the next re-arming of the discovery timer; rearm() does that at once.
    void setMinimumDiscoveryPeriod(quint32 seconds) { discoveryPeriod = seconds; }
    void rearmDiscoveryTimer() { restartDiscoveryTimer(); }

    // Grouping of changes into one store transaction; may nest.
    void beginChanges();
    void endChanges();

    // For tests and status: the armed interval in ms, or -1 when the timer is stopped.
    int discoveryTimerInterval() const;
    int heartbeatTimerInterval() const;
    bool timeoutCheckRunning() const { return timeoutCheckTimer.isActive(); }

Q_SIGNALS:
    // The record changed in a way applications see; they are to get its RadioStatus.
    void radioChanged(const TVL::RadioEntry &radio);
    // The registration just handled is to be acknowledged at its address and this port.
    void acknowledgementDue(const TVL::RadioEntry &radio, quint16 port, bool secondary);
    // A Discovery probe is to go to the radio's primary address.
    void probeDue(const TVL::RadioEntry &radio);
    // The outermost group of changes is committed to the store.
    void changesCommitted();

private Q_SLOTS:
    void eventDiscoveryTimerExpired();
    void eventTimeoutCheckTimerExpired();
    void eventHeartbeatTimerExpired();

private:
    void addToDiscovery(const RadioPointer &radio);
    void removeFromDiscovery(const RadioPointer &radio);
    void addToHeartbeat(const RadioPointer &radio);
    void removeFromHeartbeat(const RadioPointer &radio);
    void restartDiscoveryTimer();
    void restartHeartbeatTimer();
    // Adjusts a loaded radio; true when it is to enter the registry and the discovery schedule,
    // which the caller fills in order.
    bool examineLoadedRadio(const RadioPointer &radio, qint64 now);
    // setAvailability for a radio whose row is still to be written: the row is inserted with
    // the values the update would have given it.
    void setAvailability(RadioPointer radio, Availability availability, bool rowMissing);

    // Writes, as memory holds them, the rows that earlier failures kept from the disk.
    void catchUpStore();

    void logRegistered(const RadioEntry &radio, bool secondary);
    void logDeregistered(const RadioEntry &radio, bool secondary);

    SubscriberStore &store;
    const Clock &clock;

    // The containers: records by ESN (with their addresses indexed) and the two schedules.
    RadioIndex index;
    DiscoverySchedule discovery;
    HeartbeatSchedule heartbeat;

    QTimer discoveryTimer;
    QTimer heartbeatTimer;
    QTimer timeoutCheckTimer;
    qint64 lastProbeTime = 0;
    quint32 discoveryPeriod = 30;
    int changeDepth = 0;
};

} // namespace TVL
