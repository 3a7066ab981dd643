/*
 * Runs the contest for the lock as a loop on a worker thread: each turn releases, tries or beats,
 * emits what came of a try or beat, then waits in pause(). stop() and stepDown() set a flag under
 * the mutex and wake that wait, but do not interrupt a leadership call in progress.
 */
#include "storage/LeadershipThread.h"

namespace TVL {

LeadershipThread::LeadershipThread(
    std::unique_ptr<Leadership> leadership, std::chrono::milliseconds period)
    : QObject(nullptr), leadership(std::move(leadership)), period(period)
{
}

LeadershipThread::~LeadershipThread()
{
    // Destroying a std::thread that is still joinable would terminate the process.
    stop();
}

void LeadershipThread::start()
{
    if (isRunning())
        return;
    stopping = false;
    worker = std::thread([this] { run(); });
}

void LeadershipThread::stop()
{
    if (!isRunning())
        return;
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    worker.join();
    // Only after the join, so that two threads never use the leadership object at once.
    leadership->release();
}

void LeadershipThread::stepDown()
{
    {
        // Under the mutex, so that a thread about to wait cannot miss it.
        std::lock_guard lock(mutex);
        steppingDown = true;
    }
    changed.notify_all();
}

bool LeadershipThread::pause()
{
    std::unique_lock lock(mutex);
    changed.wait_for(lock, period, [this] { return stopping || steppingDown.load(); });
    return !stopping;
}

void LeadershipThread::run()
{
    do {
        // A period passes before the next try, so that a standby's try may come first.
        if (steppingDown.exchange(false)) {
            leadership->release();
            // In a do-while, continue still evaluates pause(); with the flag cleared above, that
            // wait can last the full period.
            continue;
        }
        if (!leadership->holds()) {
            if (!leadership->tryTake()) {
                Q_EMIT refused(leadership->reason());
                continue;
            }
            const std::optional<Heartbeat> before = leadership->predecessor();
            Q_EMIT taken(
                before ? before->instance : QString(), before ? before->ageMilliseconds : 0);
        }
        // Also reached in the turn that took the lock, so the first heartbeat follows without a
        // wait.
        if (leadership->beat())
            Q_EMIT proved();
        else
            Q_EMIT lost(leadership->reason());
    } while (pause());
}

} // namespace TVL
