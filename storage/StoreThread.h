#pragma once

#include "storage/StoreGroup.h"

#include <QObject>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace TVL {

class SubscriberStore;

// Writes groups of store writes, each as one transaction, on a thread of its own, so that the
// inserts, the commit and its sync run beside the event loop instead of after it. One group is
// in its hands at a time; the caller fills the next meanwhile and hands it over once the
// previous one has come back. Each group comes back through committed(), on the thread that
// owns this object, in the order handed over.
//
// While a group is in its hands, the thread owns the store and its connection: nobody else may
// touch either (the write-ahead log hook runs on it, too). When no group is, they are the
// caller's again.
//
// Until start() and after stop(), a group is written on the caller's thread, inside submit(),
// and committed() is emitted before submit() returns: the same order of events without a
// thread, for the start-up and for tests.
class StoreThread : public QObject
{
    Q_OBJECT

public:
    // The store outlives this object.
    explicit StoreThread(SubscriberStore &store);
    // Stops the thread; a group still in its hands is written and delivered first.
    ~StoreThread() override;

    void start();
    // Waits for the group in hand, if any, delivers it, and ends the thread.
    void stop();
    bool isRunning() const { return worker.joinable(); }

    // Whether a group was handed over and has not come back: the store is not the caller's.
    bool busy() const { return inHand; }
    // Hands the group over. Only while not busy().
    void submit(StoreGroup &&group);
    // Blocks until the group in hand is written, and delivers it. Nothing when not busy().
    void waitForCommit();
    // Delivers the group in hand if it is written already, without waiting: for a caller busy
    // with a long event, who would otherwise leave the store idle until the event loop's turn.
    void collect() { deliver(); }

    // Writes the group's writes in one transaction and fills in their outcomes.
    static void write(SubscriberStore &store, StoreGroup &group);

Q_SIGNALS:
    // The group is written and its transaction ended, committed or rolled back: its outcome is
    // in it. The receiver may submit the next group from the slot.
    void committed(TVL::StoreGroup &group);

private:
    void run();
    // One write on its own, and its outcome.
    static void writeOne(SubscriberStore &store, StoreWrite &write);
    // Takes the written group from the thread, if there is one, and emits committed().
    void deliver();

    SubscriberStore &store;
    std::thread worker;
    std::mutex mutex;
    std::condition_variable changed;
    // Under the mutex: the group handed to the thread, and the one it has written.
    std::optional<StoreGroup> queued;
    std::optional<StoreGroup> written;
    bool stopping = false;
    // The event loop's own view: a group is out and has not been delivered.
    bool inHand = false;
};

} // namespace TVL
