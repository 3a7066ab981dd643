#include "storage/StoreThread.h"

#include "storage/Store.h"

#include <pthread.h>

namespace TVL {

StoreThread::StoreThread(Store &store) : QObject(nullptr), store(store) { }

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
        store.write(group);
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
    // The name the per-thread figures (top -H, /proc/PID/task) show.
    pthread_setname_np(pthread_self(), "tvl-store");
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
        store.write(group);
        {
            std::lock_guard lock(mutex);
            written = std::move(group);
        }
        changed.notify_all();
        // Posted to this object, which lives on the event loop's thread: the slot runs there.
        QMetaObject::invokeMethod(this, &StoreThread::deliver, Qt::QueuedConnection);
    }
}

} // namespace TVL
