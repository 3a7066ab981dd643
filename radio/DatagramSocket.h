#pragma once

#include "base/RadioEntry.h"
#include "radio/RadioMessage.h"

#include <QHostAddress>
#include <QObject>

#include <array>

class QSocketNotifier;

struct mmsghdr;

namespace TVL {

// A UDP socket on every IPv4 address that reads and writes many datagrams per system call
// (recvmmsg, sendmmsg): in a registration storm the calls, not the bytes, are the cost. Each
// datagram read says which local address it was sent to (IP_PKTINFO), so that the answer can
// leave from that address: a radio behind a firewall, or whose socket is connected, drops an
// answer from any other, and on a host with several addresses the routing may pick another.
class DatagramSocket : public QObject
{
    Q_OBJECT

public:
    // How many datagrams one receive() reads at most.
    static constexpr int Batch = 64;

    // A datagram to send: size bytes of data to address:port, from the local address source
    // when one is given, else from the one the routing chooses.
    struct Outgoing
    {
        const quint8 *data;
        qsizetype size;
        HostAddress address;
        quint16 port;
        HostAddress source = {};
    };

    DatagramSocket();
    ~DatagramSocket() override;

    // Binds the port on the IPv4 address (every one for AnyIPv4), without address reuse, so a
    // port that another program holds is refused. An unbound socket can still send.
    bool bind(const QHostAddress &address, quint16 port);
    // After a failed bind(): the system's reason.
    QString errorString() const { return bindError; }
    // The port bound, the system's pick for port 0; 0 when unbound.
    quint16 localPort() const;

    // Reads the datagrams waiting, at most Batch, each cut to RadioMaxDatagram bytes; returns
    // how many (0 when none is waiting).
    int receive();
    const quint8 *data(int i) const { return buffers[i].data.data(); }
    qsizetype size(int i) const;
    HostAddress sender(int i) const;
    quint16 senderPort(int i) const;
    // The local address the datagram was sent to; none when the system did not say.
    HostAddress destination(int i) const;

    // Asks for bytes of room for the datagrams waiting to be read, beyond net.core.rmem_max
    // where the process may (CAP_NET_ADMIN, as root); returns the room granted, in the same
    // measure (the system counts each small datagram as about 830 bytes of it), or -1 without a
    // socket.
    int setReceiveBuffer(int bytes);

    // Whether readyRead() is to be emitted while datagrams wait; on after bind().
    void setReading(bool reading);

    // Sends one datagram; returns the bytes sent, or -1.
    qint64 send(const quint8 *data, qsizetype size, HostAddress address, quint16 port,
        HostAddress source = {});
    // Sends count datagrams in order; returns how many did not go out whole.
    int send(const Outgoing *datagrams, int count);

Q_SIGNALS:
    // Datagrams are waiting; the notification repeats while any are left.
    void readyRead();

private:
    int fd = -1;
    int socketErrno = 0;
    QString bindError;
    QSocketNotifier *notifier = nullptr;
    std::array<RadioMessage, Batch> buffers;
    struct Received;
    Received *received;
};

} // namespace TVL
