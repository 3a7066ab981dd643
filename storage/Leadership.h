#pragma once

#include <QString>

#include <chrono>
#include <optional>

namespace TVL {

// The last heartbeat an active instance left in the store: who it was and how long ago, by the
// store's own clock, so that the clocks of the service hosts never enter the gap.
struct Heartbeat
{
    QString instance;
    qint64 ageMilliseconds = 0;
};

// Which of several service instances on one store is the active one: a lock the store holds for
// one connection at a time, which goes when that connection does (the process dies, its host
// dies, or the server ends the session), and a heartbeat the holder keeps in the store for the
// next holder to read. Each engine that can be shared by several instances implements it.
//
// Every operation may wait on the network, each within the bound it was made with; none is for
// the event loop's thread. One thread at a time uses the object (LeadershipThread's).
class Leadership
{
public:
    virtual ~Leadership() = default;

    // Tries once to take the lock, connecting first when there is no connection. True when this
    // instance holds it now; false with reason() saying why not (another holds it, or the store
    // cannot be reached).
    virtual bool tryTake() = 0;
    // Proves the lock is still held and writes this instance's heartbeat, in one round trip on
    // the lock's connection. False with reason() when it is not proved within the bound: the
    // connection is then closed, so the lock is surely gone, and the instance no longer leads.
    virtual bool beat() = 0;
    // Ends the connection, and with it the lock. Nothing when it holds none.
    virtual void release() = 0;
    virtual bool holds() const = 0;

    // The most recent heartbeat of another instance, read once the lock is taken: the
    // predecessor. None when no other instance ever led on this store.
    virtual std::optional<Heartbeat> predecessor() const = 0;
    // Why the last tryTake or beat failed, for the log.
    virtual QString reason() const = 0;
};

} // namespace TVL
