// The thread that sends the acknowledgements: what is posted leaves in the order posted, each
// batch whole, and a stop sends everything still queued before the socket may close. A receiver
// on loopback reads what arrives on a thread of its own, so its buffer never decides the count.

#include "radio/DatagramSocket.h"
#include "radio/SendThread.h"

#include <QHostAddress>
#include <QTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using TVL::DatagramSocket;
using TVL::HostAddress;
using TVL::SendThread;

namespace {

constexpr quint32 Loopback = 0x7F000001;

// A UDP socket on 127.0.0.1 that collects the sequence number of each datagram (its first four
// bytes) until it has expected of them or the time is up.
class Receiver
{
public:
    explicit Receiver(int expected) : expected(expected)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int bytes = 8 * 1024 * 1024;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        const timeval wait { 0, 200 * 1000 };
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(Loopback);
        socklen_t length = sizeof local;
        ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
        port = ntohs(local.sin_port);
        reader = std::thread([this] { read(); });
    }
    ~Receiver()
    {
        if (reader.joinable())
            reader.join();
        ::close(fd);
    }

    // Waits for the reader to end: every datagram expected came, or none came for 2 s.
    const std::vector<quint32> &wait()
    {
        if (reader.joinable())
            reader.join();
        return sequence;
    }

    quint16 port = 0;

private:
    void read()
    {
        int quiet = 0;
        while (int(sequence.size()) < expected && quiet < 10) {
            quint8 data[64];
            const ssize_t n = ::recv(fd, data, sizeof data, 0);
            if (n < 0) {
                ++quiet;
                continue;
            }
            quiet = 0;
            if (n == SendThread::AckSize)
                sequence.push_back(quint32(data[0]) << 24 | quint32(data[1]) << 16
                    | quint32(data[2]) << 8 | data[3]);
        }
    }

    const int expected;
    int fd = -1;
    std::vector<quint32> sequence;
    std::thread reader;
};

// count datagrams numbered from first on, to the receiver's port.
SendThread::Batch batch(quint32 first, int count, quint16 port)
{
    SendThread::Batch batch;
    for (quint32 n = first; n < first + quint32(count); ++n) {
        SendThread::Datagram &d = batch.emplace_back();
        d.bytes.fill(0);
        d.bytes[0] = quint8(n >> 24);
        d.bytes[1] = quint8(n >> 16);
        d.bytes[2] = quint8(n >> 8);
        d.bytes[3] = quint8(n);
        d.address = HostAddress(Loopback);
        d.port = port;
    }
    return batch;
}

std::vector<quint32> numbers(quint32 count)
{
    std::vector<quint32> all(count);
    for (quint32 n = 0; n < count; ++n)
        all[n] = n;
    return all;
}

} // namespace

class tst_SendThread : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void batchesLeaveInTheOrderPosted_data();
    void batchesLeaveInTheOrderPosted();
    void stopSendsWhatIsQueued();
    void failedDatagramsAreReported();
};

void tst_SendThread::batchesLeaveInTheOrderPosted_data()
{
    QTest::addColumn<int>("batches");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("bound");
    QTest::addColumn<bool>("threaded");
    QTest::newRow("single datagrams") << 500 << 1 << 64 << true;
    // Larger than one system call's chunk of 256: the chunks must follow each other.
    QTest::newRow("batches past one call") << 20 << 700 << 64 << true;
    // The poster waits for room at every batch.
    QTest::newRow("queue of one") << 200 << 50 << 1 << true;
    // On two processors the batches go out at once, on the poster's thread.
    QTest::newRow("without a thread") << 20 << 700 << 64 << false;
}

void tst_SendThread::batchesLeaveInTheOrderPosted()
{
    QFETCH(int, batches);
    QFETCH(int, size);
    QFETCH(int, bound);
    QFETCH(bool, threaded);
    const int total = batches * size;
    Receiver receiver(total);
    DatagramSocket socket;
    {
        SendThread sender(socket, size_t(bound), threaded);
        for (int b = 0; b < batches; ++b)
            sender.post(batch(quint32(b * size), size, receiver.port));
    }
    QCOMPARE(receiver.wait(), numbers(quint32(total)));
}

void tst_SendThread::stopSendsWhatIsQueued()
{
    // Posted faster than they are sent, the batches wait in the queue when the stop comes.
    constexpr int Batches = 64;
    constexpr int Size = 256;
    Receiver receiver(Batches * Size);
    DatagramSocket socket;
    auto sender = std::make_unique<SendThread>(socket, size_t(Batches), true);
    for (int b = 0; b < Batches; ++b)
        sender->post(batch(quint32(b * Size), Size, receiver.port));
    sender.reset();
    QCOMPARE(receiver.wait(), numbers(Batches * Size));
}

void tst_SendThread::failedDatagramsAreReported()
{
    // From an address this host does not have, the system refuses to send; the datagrams
    // around it still go out.
    Receiver receiver(4);
    DatagramSocket socket;
    SendThread::Batch datagrams = batch(0, 5, receiver.port);
    datagrams[2].source = HostAddress(0xC0000201);
    std::atomic<int> reports = 0;
    std::atomic<int> failed = 0;
    {
        SendThread sender(socket, SendThread::DefaultBound, true);
        QObject::connect(
            &sender, &SendThread::sendFailed, &sender,
            [&](int count) {
                ++reports;
                failed += count;
            },
            Qt::DirectConnection);
        sender.post(std::move(datagrams));
    }
    QCOMPARE(reports.load(), 1);
    QCOMPARE(failed.load(), 1);
    QCOMPARE(receiver.wait(), std::vector<quint32>({ 0, 1, 3, 4 }));
}

QTEST_GUILESS_MAIN(tst_SendThread)
#include "tst_sendthread.moc"
