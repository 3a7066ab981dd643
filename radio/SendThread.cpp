#include "radio/SendThread.h"

#include <pthread.h>

namespace TVL {

SendThread::SendThread(DatagramSocket &socket, size_t bound)
    : socket(socket), bound(std::max<size_t>(bound, 1))
{
    worker = std::thread([this] { run(); });
}

SendThread::~SendThread()
{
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
    std::unique_lock lock(mutex);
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
        outgoing.clear();
        for (const Datagram &d : batch)
            outgoing.push_back({ d.bytes.data(), AckSize, d.address, d.port, d.source });
        if (const int failed = socket.send(outgoing.data(), int(outgoing.size())))
            Q_EMIT sendFailed(failed);
    }
}

} // namespace TVL
