/*
 * Sends batches of acknowledgements in posting order, on a worker thread or, without one, inside
 * post() itself. post() queues a batch under the mutex; run() takes the oldest and sends it with
 * the lock released, so posting can go on during the system calls. Both waits, for room and for
 * work, share one condition variable.
 */
#include "radio/SendThread.h"

#include <pthread.h>
#include <sched.h>

namespace TVL {

SendThread::SendThread(DatagramSocket &socket, size_t bound, bool threaded)
    : socket(socket), bound(std::max<size_t>(bound, 1))
{
    if (threaded)
        worker = std::thread([this] { run(); });
}

SendThread::~SendThread()
{
    if (!worker.joinable())
        return;
    {
        const std::lock_guard lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    worker.join();
}

void SendThread::post(Batch &&batch)
{
    if (batch.empty())
        return;
    if (!worker.joinable()) {
        send(batch, outgoingHere);
        batch.clear();
        return;
    }
    std::unique_lock lock(mutex);
    // Holds the poster back while the queue is full. A batch being sent no longer counts: with
    // bound 1, one can wait behind it.
    changed.wait(lock, [this] { return queue.size() < bound; });
    queue.push_back(std::move(batch));
    batch.clear();
    lock.unlock();
    changed.notify_all();
}

void SendThread::run()
{
    // The name the per-thread figures (top -H, /proc/PID/task) show.
    pthread_setname_np(pthread_self(), "tvl-send");
    std::vector<DatagramSocket::Outgoing> outgoing;
    for (;;) {
        Batch batch;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [this] { return !queue.empty() || stopping; });
            // Stopping sends what was posted first: those answers were committed.
            if (queue.empty())
                return;
            batch = std::move(queue.front());
            queue.pop_front();
        }
        changed.notify_all();
        send(batch, outgoing);
    }
}

// The entries point into batch's bytes, so batch must stay unchanged until socket.send() returns.
void SendThread::send(const Batch &batch, std::vector<DatagramSocket::Outgoing> &outgoing)
{
    outgoing.clear();
    for (const Datagram &d : batch)
        outgoing.push_back({ d.bytes.data(), AckSize, d.address, d.port, d.source });
    if (const int failed = socket.send(outgoing.data(), int(outgoing.size())))
        Q_EMIT sendFailed(failed);
}

// Counts the CPUs the calling thread may run on, not those of the machine: 2 give false, 3 true, a
// failed query false.
bool SendThread::threadPays()
{
    cpu_set_t allowed;
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) >= 3;
}

} // namespace TVL
