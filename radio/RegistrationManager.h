#pragma once

#include "base/NetworkAllowlist.h"
#include "base/RadioEntry.h"
#include "base/RateLimitedWarning.h"
#include "radio/DatagramSocket.h"
#include "radio/RadioMessage.h"
#include "radio/SendThread.h"
#include "registry/LogRateLimiter.h"
#include "registry/Outbox.h"

#include <QHostAddress>
#include <QObject>

#include <vector>

namespace TVL {

class Registry;

// The UDP socket on which radios register. It reads the datagrams waiting on the socket,
// refuses invalid ones with their log texts, hands the valid ones to the registry as one group
// of changes, and sends the acknowledgements once the outbox releases that group, committed to
// the store, so no radio is told of a registration the store could still lose. While the store is a
// full group behind, it stops reading, and the socket's buffer holds the rest. It also sends the
// probes.
class RegistrationManager : public QObject, private Outbox::Subscriber
{
    Q_OBJECT

public:
    // Binds address at port; a failure is logged with the port and the system's reason, and
    // the manager lives on unbound. Port 0 binds one the system picks, logged. The registry
    // outlives the manager, which takes part in its outbox while it lives. receiveBuffer: see
    // setReceiveBuffer().
    RegistrationManager(
        Registry &registry, const QHostAddress &address, quint16 port, int receiveBuffer);
    ~RegistrationManager() override;

    // The bound port, also the destination port of every probe.
    quint16 port() const { return boundPort; }
    bool isBound() const { return bound; }

    // A datagram from outside networks is dropped before it is decoded; a registration of a
    // radio the registry does not hold yet, while it holds maximumRadios, is dropped unanswered.
    void setLimits(quint32 maximumRadios, const NetworkAllowlist &networks);
    // Asks for bytes of room for the datagrams waiting to be read; a Warning says so when the
    // system grants less (net.core.rmem_max), as a storm may then overflow it.
    void setReceiveBuffer(int bytes);

    // Writes the header and sends the first 16 + payloadLength bytes of message to the radio's
    // secondary or primary address at port.
    void sendMessage(quint8 opcode, quint16 payloadLength, RadioMessage &message,
        const RadioEntry &radio, quint16 port, bool secondary);

    // Puts the acknowledgement of the registration just handled in the outbox.
    void sendRegistrationAck(const TVL::RadioEntry &radio, quint16 port, bool secondary);
    // Sends a Discovery probe to the radio's primary address at this manager's port.
    void sendDiscovery(const TVL::RadioEntry &radio);

private Q_SLOTS:
    void radioMessageReceived();

private:
    // A group is committed: its acknowledgements are released, and reading starts again if it
    // waited for the store.
    void release(quint64 group) override;
    // Hands the released acknowledgements to the send thread, which sends them in the order of
    // their registrations.
    void send() override;

    void handleDatagram(const quint8 *data, qsizetype size, HostAddress sender, quint16 senderPort);
    // Whether a datagram from sender may be decoded at all.
    bool admits(HostAddress sender);
    // Whether the registration may go to the registry.
    bool hasRoomFor(const Esn &esn, HostAddress sender);

    Registry &registry;
    DatagramSocket socket;
    quint16 boundPort;
    bool bound = false;
    // Reused for every datagram, so decoding allocates nothing once the lists have grown.
    RadioDatagram datagram;
    Outbox::Queue<SendThread::Datagram> pendingAcks;
    SendThread::Batch releasedAcks;
    // After the socket, so that it is gone, its queue sent, before the socket closes.
    SendThread sender { socket };
    // A flood of refused datagrams, or of answers that cannot be sent, logs its first records
    // and a count of the rest.
    LogRateLimiter refusals;
    NetworkAllowlist networks;
    quint32 maximumRadios = 16777216;
    // The local address the datagram being handled was sent to: its answer leaves from there.
    HostAddress answerSource;
    RateLimitedWarning refusedOutside;
    RateLimitedWarning refusedAtLimit;
};

} // namespace TVL
