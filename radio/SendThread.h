#pragma once

#include "base/RadioEntry.h"
#include "radio/DatagramSocket.h"
#include "radio/RadioMessage.h"

#include <QObject>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace TVL {

// Sends the acknowledgements on a thread of its own ("tvl-send"), so that the event loop's
// thread, which reads the datagrams and hands them to the registry, does not also pay the
// system time of every datagram sent (on loopback the sender pays for the delivery too).
//
// What crosses to the thread is a whole batch that the event loop gives away: the bytes and
// addresses of each datagram, owned by the batch, nothing the event loop still touches. The
// batches go out in the order posted, each datagram in its batch's order, so the answers keep
// the order in which their groups were committed; nothing is posted before its commit. The
// queue holds at most a bound of batches: past it, post() waits for the thread, so a socket
// that cannot keep up slows the reading instead of growing the memory. The thread only calls
// DatagramSocket::send(), which touches nothing but the descriptor.
//
// On fewer than three processors the thread does not pay: the event loop, the store and the
// sends then take turns on two cores, and every batch waits for the scheduler to wake the
// thread. There post() sends the batch at once, on the caller's thread, as if the queue were
// always empty.
class SendThread : public QObject
{
    Q_OBJECT

public:
    static constexpr int AckSize = RadioHeaderSize + 1;

    // One datagram of a batch: an acknowledgement, sent from source when it is set.
    struct Datagram
    {
        std::array<quint8, AckSize> bytes;
        HostAddress address;
        quint16 port;
        HostAddress source;
    };
    using Batch = std::vector<Datagram>;

    // Batches queued at most before post() waits.
    static constexpr size_t DefaultBound = 64;

    // The socket outlives this object. threaded: whether the batches go to a thread of their
    // own at all, by default when the process may run on three processors or more.
    explicit SendThread(
        DatagramSocket &socket, size_t bound = DefaultBound, bool threaded = threadPays());
    // Sends every batch still queued, then ends the thread.
    ~SendThread() override;

    // Queues the batch, which the thread owns from now on; waits while bound batches are queued.
    // An empty batch is not queued.
    void post(Batch &&batch);

    // Whether the process may run on three processors or more.
    static bool threadPays();

Q_SIGNALS:
    // count datagrams of a batch did not go out whole; emitted on the sending thread, so a
    // receiver on another thread gets it queued.
    void sendFailed(int count);

private:
    void run();
    void send(const Batch &batch, std::vector<DatagramSocket::Outgoing> &outgoing);

    DatagramSocket &socket;
    const size_t bound;
    std::mutex mutex;
    std::condition_variable changed;
    // Under the mutex: the batches posted and not yet taken by the thread, oldest first.
    std::deque<Batch> queue;
    bool stopping = false;
    // For the sends on the caller's thread, without one of their own.
    std::vector<DatagramSocket::Outgoing> outgoingHere;
    std::thread worker;
};

} // namespace TVL
