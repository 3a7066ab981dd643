#pragma once

#include "storage/Leadership.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace TVL {

// Keeps after the lead on a thread of its own, so that no wait on the store's network ever
// holds the event loop: once a period it tries to take the lock while it holds none, and writes
// the heartbeat that proves it while it does. What happens comes back as signals, on the thread
// that owns this object. The event loop decides on them (ActiveRole), and also on their
// absence: a heartbeat that does not come back in time counts as a failed one there, whatever
// the thread is still waiting for.
class LeadershipThread : public QObject
{
    Q_OBJECT

public:
    explicit LeadershipThread(
        std::unique_ptr<Leadership> leadership, std::chrono::milliseconds period);
    // Ends the thread; the lock goes with the connection.
    ~LeadershipThread() override;

    void start();
    // Ends the thread and releases the lock, within the bound of the call in progress.
    void stop();
    bool isRunning() const { return worker.joinable(); }

    // Lets the lock go at the thread's next turn, and tries for it again a period later: for an
    // event loop that has stepped down on its own account.
    void stepDown();

Q_SIGNALS:
    // The lock is taken. predecessor is empty when no other instance ever led on the store;
    // otherwise ageMilliseconds is its last heartbeat's age at the moment of taking.
    void taken(const QString &predecessor, qint64 ageMilliseconds);
    // A heartbeat proved the lock still held.
    void proved();
    // The lock is gone or could not be proved: its connection is closed.
    void lost(const QString &reason);
    // A try for the lock failed; reason says whether another holds it or the store is away.
    void refused(const QString &reason);

private:
    void run();
    // Waits for the period, or less when told to stop; false when told to.
    bool pause();

    std::unique_ptr<Leadership> leadership;
    std::chrono::milliseconds period;
    std::thread worker;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    std::atomic<bool> steppingDown = false;
};

} // namespace TVL
