#pragma once

#include "base/Log.h"
#include "registry/Outbox.h"
#include "registry/UnsavedRadios.h"
#include "storage/StoreThread.h"

#include <QObject>
#include <QTimer>

#include <functional>

namespace TVL {

class Clock;
class LogRateLimiter;
class RadioIndex;
class StoreStatus;
class Store;

// Proof that the store is idle: no group is in the store thread's hands, so the store, its
// connection and the database file are the event loop's to use. Only the commit pipeline makes
// one, and only while that holds; whatever needs the idle store asks for one as a parameter.
class StoreIdle
{
public:
    StoreIdle(const StoreIdle &) = delete;
    StoreIdle &operator=(const StoreIdle &) = delete;

private:
    friend class CommitPipeline;
    StoreIdle() = default;
};

// The road from the registry's changes to the disk and back. The registry queues the writes
// its rules make; the pipeline gathers them into groups, hands each group to the store thread
// as one transaction, notes what came back (the rows' ids, the rows that did not reach the
// disk, which it writes again once the disk takes writes), and then releases the group's
// output through the outbox. It owns the store thread, and while the service runs it is the
// only code that touches the store: everything else that needs the store idle goes through
// runWhileIdle() or the idle check.
//
// One group is in the store's hands at a time: while it commits, the groups of changes that end
// meanwhile gather into the next one, handed over when it comes back. Memory then runs ahead of
// the store by at most those two groups, and nothing that depends on them leaves before they
// are committed.
class CommitPipeline : public QObject
{
    Q_OBJECT

public:
    // Writes that one group gathers before the sockets wait for the store.
    static constexpr size_t MaximumGroupWrites = 16384;
    // While the store has lost its server, the waits before it is tried again: the first, and
    // the longest the doubling reaches.
    static constexpr int FirstRetryMs = 1000;
    static constexpr int LongestRetryMs = 30000;

    // The store, the clock, the index (read for the rows to catch up with) and the log limiter
    // outlive the pipeline.
    CommitPipeline(
        Store &store, const Clock &clock, const RadioIndex &index, LogRateLimiter &repeatedRecords);
    // Drains: the group in the store's hands comes back to an object still whole.
    ~CommitPipeline() override;

    // What leaves once its group has committed.
    Outbox &outbox() { return out; }

    // Queues a write of the radio's row, with its values as they are now, in the group being
    // filled.
    void queueWrite(StoreWrite::Kind kind, const RadioPointer &radio);
    // A group of changes ended: it is handed over now if the store is idle, else with the
    // next commit.
    void endGroup();

    // Whether the store has lost its server: groups gather, and what waits for them is held,
    // until a commit succeeds again.
    bool serverLost() const { return retryDelay > 0; }

    // Writes the groups on a thread of their own from now on, or again on the caller's.
    void startThread();
    // Also ends a wait for a lost server: the store may go once the thread has stopped. The
    // next startThread() tries it again at once.
    void stopThread();
    // A group is in the store's hands until it has come back.
    bool busy() const { return storeThread.busy(); }
    // The writes waiting for the store fill a group: the sockets are to stop reading until the
    // next commit.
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
    // Drains, then runs work with the store idle.
    void runWhileIdle(const std::function<void(const StoreIdle &)> &work);

    // A check of the database file, run with the store idle: after every group, before its
    // output is released, so that nothing goes out for a commit that is in no file the next
    // start would open; and every interval ms while no group commits, so that a file removed
    // while nothing commits is noticed. None stops it.
    void setIdleCheck(std::function<void(const StoreIdle &)> check, int interval);
    void clearIdleCheck();

    // The writes made directly on the idle store, outside the groups (the start-up's load and
    // the rewrite of a replaced file). Reports what a write of the radio's row had to say, and
    // notes whether the row is saved.
    void keep(const RadioEntry &radio, const StoreStatus &status, const StoreIdle &idle);
    // Notes the end of the direct writes' transaction, committed or not.
    void noteDirectCommit(const StoreStatus &committed, const StoreIdle &idle);
    // Writes every primary registration to the store anew, as rows the store has never seen:
    // for a database file that replaced the one the rows were in. The writes queued for the old
    // file are dropped, as these rewrite what they would have.
    void rewriteStore(const StoreIdle &idle);

    // When a group of changes was last committed, in ms since the epoch; 0 for never.
    qint64 lastCommitTime() const { return lastCommit; }
    // How long the last committed transaction took in the store, in ns; 0 for none yet.
    qint64 lastCommitNanoseconds() const { return lastCommitDuration; }
    // Whether the last transaction failed, so that the store lags the registry.
    bool storeFailing() const { return lastCommitFailed; }

Q_SIGNALS:
    // The group numbered group (Outbox::openGroup() when it was filled) is committed, or its
    // failure reported, and its output released.
    void committed(quint64 group);

private:
    // Hands the group being filled to the store.
    void submitFilling();
    // A group came back from the store: its outcomes are reported and noted, the file is
    // checked, and what waited for it may go out.
    void groupCommitted(StoreGroup &group);
    // Whether a write of the radio is in a group not yet committed.
    bool writePending(const RadioEntry &radio) const;
    // Notes the end of a transaction, direct or a group's, once its records are logged.
    void noteCommit(const StoreStatus &committed, qint64 nanoseconds, quint64 operations);
    // Queues writes, as memory holds them, of the rows that earlier failures kept from the disk.
    void catchUpStore();
    // A group came back without its server: its output is held, and the store tried again
    // after a wait that doubles with each failure.
    void holdForServer(const StoreStatus &committed);
    // The wait is over: what failed and what gathered meanwhile go to the store together.
    void retryStore();

    Store &store;
    const Clock &clock;
    const RadioIndex &index;
    const LogSink limitedLog;

    UnsavedRadios unsaved;
    qint64 lastCommit = 0;
    qint64 lastCommitDuration = 0;
    bool lastCommitFailed = false;
    Outbox out;
    std::function<void(const StoreIdle &)> idleCheck;
    QTimer idleCheckTimer;
    // While the server is lost: the next wait (0 while it is not), since when, the groups whose
    // output is held, and the timer of the next try.
    int retryDelay = 0;
    qint64 lostSince = 0;
    quint64 heldGroups = 0;
    QTimer retryTimer;

    StoreThread storeThread;
    // The writes of the changes not yet handed over, and whether any group of changes ended
    // since the last hand-over (it may have written nothing and still wait for its turn).
    StoreGroup filling;
    bool fillingOpen = false;
    // The number of the group in the store's hands, while busy().
    quint32 committing = 0;
};

} // namespace TVL
