#include "storage/StoreThread.h"

#include "storage/SubscriberStore.h"

#include <algorithm>

namespace TVL {

StoreThread::StoreThread(SubscriberStore &store) : QObject(nullptr), store(store) { }

StoreThread::~StoreThread()
{
    stop();
}

void StoreThread::start()
{
    if (isRunning())
        return;
    stopping = false;
    worker = std::thread([this] { run(); });
}

void StoreThread::stop()
{
    if (!isRunning())
        return;
    // Whoever receives a group may hand over the next one.
    while (inHand)
        waitForCommit();
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    worker.join();
}

void StoreThread::submit(StoreGroup &&group)
{
    Q_ASSERT(!inHand);
    inHand = true;
    if (!isRunning()) {
        write(store, group);
        inHand = false;
        Q_EMIT committed(group);
        return;
    }
    {
        std::lock_guard lock(mutex);
        queued = std::move(group);
    }
    changed.notify_all();
}

void StoreThread::waitForCommit()
{
    if (!inHand)
        return;
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return written.has_value(); });
    }
    deliver();
}

void StoreThread::deliver()
{
    std::optional<StoreGroup> group;
    {
        std::lock_guard lock(mutex);
        group.swap(written);
    }
    // A notice posted for a group that waitForCommit() delivered already finds nothing.
    if (!group)
        return;
    inHand = false;
    Q_EMIT committed(*group);
}

void StoreThread::run()
{
    for (;;) {
        StoreGroup group;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [this] { return stopping || queued.has_value(); });
            if (!queued)
                return;
            group = std::move(*queued);
            queued.reset();
        }
        write(store, group);
        {
            std::lock_guard lock(mutex);
            written = std::move(group);
        }
        changed.notify_all();
        // Posted to this object, which lives on the event loop's thread: the slot runs there.
        QMetaObject::invokeMethod(this, &StoreThread::deliver, Qt::QueuedConnection);
    }
}

void StoreThread::write(SubscriberStore &store, StoreGroup &group)
{
    store.beginBatch();
    std::vector<RadioEntry *> newRows;
    for (std::size_t i = 0; i < group.writes.size();) {
        // A run of new radios goes in multi-row statements, in the order they came; should one
        // of them fail, each is written alone below, with its own outcome.
        std::size_t end = i;
        newRows.clear();
        while (end < group.writes.size() && group.writes[end].kind == StoreWrite::Register)
            newRows.push_back(&group.writes[end++].row);
        if (newRows.size() > 1 && store.insertSubscribers(newRows)) {
            i = end;
            continue;
        }
        for (const std::size_t stop = std::max(end, i + 1); i < stop; ++i)
            writeOne(store, group.writes[i]);
    }
    group.committed = store.commitBatch();
    group.commitNanoseconds = store.lastCommitNanoseconds();
    // The group's writes as the registry asked for them: one whose insert fell back to a rewrite
    // is still one.
    group.operations = group.writes.size();
}

void StoreThread::writeOne(SubscriberStore &store, StoreWrite &write)
{
    RadioEntry &row = write.row;
    switch (write.kind) {
    case StoreWrite::Register:
        // One insert of the final row. One that fails (most often because a row for the ESN
        // is stored already, from elsewhere or from an earlier failure) falls back to the
        // rewrite by ESN, so that row still ends as this registration's.
        write.status = store.insertSubscriber(row);
        if (!write.status.ok()) {
            row.servicesUnsaved = true;
            const StoreStatus rewritten = store.updateSubscriber(row);
            write.status.append(rewritten);
            write.ok = rewritten.ok();
        }
        break;
    case StoreWrite::Update:
        // The registry did not know the row id yet: found here, so that services known to
        // be stored are not written again.
        if (row.rowId == 0 && !row.servicesUnsaved)
            row.rowId = store.findSubscriber(row.esn).value_or(0);
        write.status = store.updateSubscriber(row);
        write.ok = write.status.ok();
        break;
    case StoreWrite::Rewrite:
        write.status = store.writeSubscriber(row);
        write.ok = write.status.ok();
        break;
    case StoreWrite::Delete:
        write.status = store.deleteSubscriber(row);
        write.ok = write.status.ok();
        break;
    }
}

} // namespace TVL
