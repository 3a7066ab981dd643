#include "radio/RegistrationManager.h"

#include "base/Log.h"
#include "base/Metrics.h"
#include "registry/Registry.h"

namespace TVL {

namespace {

// How many reads of waiting datagrams one notification handles before the event loop gets its
// turn again (timers, applications, the store's commits).
constexpr int MaxReadsPerNotification = 16;

Metrics::RefusalReason refusalReason(RadioRefusal refusal)
{
    switch (refusal) {
    case RadioRefusal::None:
    case RadioRefusal::InvalidMessage:
        break;
    case RadioRefusal::InvalidOpcodeForVersion:
        return Metrics::InvalidOpcodeForVersion;
    case RadioRefusal::InvalidLength:
        return Metrics::InvalidLength;
    case RadioRefusal::UnknownOpcode:
        return Metrics::UnknownOpcode;
    }
    return Metrics::InvalidMessage;
}

} // namespace

RegistrationManager::RegistrationManager(
    Registry &registry, const QHostAddress &address, quint16 port, int receiveBuffer)
    : QObject(nullptr), registry(registry), boundPort(port), refusals(registry.clockSource())
{
    // A sender can make every answer fail (a source address no route leads back to).
    connect(&sender, &SendThread::sendFailed, this, [this](int failed) {
        for (int i = 0; i < failed; ++i)
            refusals.log(LogType::Error, QStringLiteral("Network error: write message failed"));
    });
    bound = socket.bind(address, port);
    if (!bound) {
        logError(QStringLiteral("Unable to bind registration socket"));
        logError(QStringLiteral("Radio Registration Port %1 (UDP) cannot be bound: %2; another "
                                "process may be receiving the radios' registrations")
                     .arg(port)
                     .arg(socket.errorString()));
    } else if (port == 0) {
        // Probes go out from and to the port actually bound, not to port 0.
        boundPort = socket.localPort();
        logInformation(QStringLiteral("Radio Registration Port 0 (UDP): the system picked port %1")
                           .arg(boundPort));
    }
    setReceiveBuffer(receiveBuffer);
    connect(&socket, &DatagramSocket::readyRead, this, &RegistrationManager::radioMessageReceived);
    registry.pipeline().outbox().subscribe(this);
}

RegistrationManager::~RegistrationManager()
{
    registry.pipeline().outbox().unsubscribe(this);
}

void RegistrationManager::setLimits(quint32 maximum, const NetworkAllowlist &allowed)
{
    maximumRadios = maximum;
    networks = allowed;
}

void RegistrationManager::setReceiveBuffer(int bytes)
{
    const int granted = socket.setReceiveBuffer(bytes);
    if (granted >= 0 && granted < bytes)
        logWarning(QStringLiteral("Radio Registration Port %1 (UDP): the receive buffer holds %2 "
                                  "bytes, not the %3 of radioReceiveBuffer, as net.core.rmem_max "
                                  "caps it; a registration storm may overflow it, and each radio "
                                  "whose registration is dropped registers again only after its "
                                  "retry interval")
                       .arg(boundPort)
                       .arg(granted)
                       .arg(bytes));
}

bool RegistrationManager::admits(HostAddress sender)
{
    if (networks.admits(sender))
        return true;
    if (const qint64 count = refusedOutside.occurred())
        logWarning(QStringLiteral("Datagram from %1 dropped: outside radioNetworks (%2 dropped "
                                  "since the last report)")
                       .arg(sender.toString())
                       .arg(count));
    return false;
}

bool RegistrationManager::hasRoomFor(const Esn &esn, HostAddress sender)
{
    if (registry.radios().size() < maximumRadios || registry.findRadio(esn))
        return true;
    if (const qint64 count = refusedAtLimit.occurred())
        logWarning(QStringLiteral("Registration of a new radio from %1 refused: the registry "
                                  "holds maximumRadios (%2); %3 refused since the last report")
                       .arg(sender.toString())
                       .arg(maximumRadios)
                       .arg(count));
    return false;
}

void RegistrationManager::radioMessageReceived()
{
    // The store is a group behind: what waits is read once it has caught up.
    if (registry.pipeline().backlogFull()) {
        socket.setReading(false);
        return;
    }
    // The datagrams already waiting are handled in arrival order, each read as a group of its
    // own: the first goes to an idle store at once, and those read while it commits gather
    // into the next group, so that the store's work overlaps the reading instead of following
    // it. A radio waits for its acknowledgement until its group is committed, and so does the
    // next registration its window allows.
    for (int read = 0; read < MaxReadsPerNotification; ++read) {
        int count;
        {
            Registry::ChangeScope changes(registry);
            count = socket.receive();
            for (int i = 0; i < count; ++i) {
                answerSource = socket.destination(i);
                handleDatagram(
                    socket.data(i), socket.size(i), socket.sender(i), socket.senderPort(i));
            }
            answerSource = HostAddress();
        }
        if (count < DatagramSocket::Batch)
            break;
        registry.pipeline().collectCommitted();
        if (registry.pipeline().backlogFull())
            break;
    }
}

void RegistrationManager::handleDatagram(
    const quint8 *data, qsizetype size, HostAddress sender, quint16 senderPort)
{
    if (!admits(sender))
        return;
    const RadioRefusal refusal = decodeRadioDatagram(data, size, datagram);
    Metrics &metrics = Metrics::global();
    if (refusal != RadioRefusal::None) {
        ++metrics.datagrams[Metrics::Refused];
        ++metrics.refusals[refusalReason(refusal)];
        refusals.log(LogType::Warning, radioRefusalText(refusal));
        return;
    }
    switch (datagram.command) {
    case RadioDatagram::Register:
        ++metrics.datagrams[Metrics::Registration];
        if (!hasRoomFor(datagram.esn, sender))
            break;
        registry.registerRadio(
            { datagram.esn, datagram.protocolVersion, datagram.suid, sender, senderPort,
                datagram.secondary ? RegistrationRequest::Secondary : RegistrationRequest::Primary,
                datagram.services, answerSource });
        break;
    case RadioDatagram::DeregisterByEsn:
        ++metrics.datagrams[Metrics::DeregistrationByEsn];
        registry.deregisterRadio(datagram.esn, sender);
        break;
    case RadioDatagram::DeregisterByAddress:
        ++metrics.datagrams[Metrics::DeregistrationByAddress];
        registry.deregisterRadioAtAddress(sender);
        break;
    }
}

void RegistrationManager::sendMessage(quint8 opcode, quint16 payloadLength, RadioMessage &message,
    const RadioEntry &radio, quint16 port, bool secondary)
{
    const qsizetype size
        = encodeRadioHeader(message, opcode, payloadLength, radio.protocolVersion, radio.esn);
    const HostAddress address = radio.registration(secondary).ipAddress;
    const HostAddress source = radio.localAddress ? HostAddress(radio.localAddress) : HostAddress();
    if (socket.send(message.data.data(), size, address, port, source) != size)
        refusals.log(LogType::Error, QStringLiteral("Network error: write message failed"));
}

void RegistrationManager::sendRegistrationAck(const RadioEntry &radio, quint16 port, bool secondary)
{
    RadioMessage message;
    encodeRadioHeader(message, RegistrationAck, 1, radio.protocolVersion, radio.esn);
    SendThread::Datagram ack;
    std::copy_n(message.data.begin(), SendThread::AckSize, ack.bytes.begin());
    ack.address = radio.registration(secondary).ipAddress;
    ack.port = port;
    ack.source = answerSource;
    pendingAcks.put(registry.pipeline().outbox().openGroup(), ack);
}

void RegistrationManager::sendDiscovery(const RadioEntry &radio)
{
    RadioMessage message;
    sendMessage(Discovery, 0, message, radio, boundPort, false);
}

void RegistrationManager::release(quint64 group)
{
    socket.setReading(true);
    // A group committed inside the submission of another (the store without its thread) adds
    // its acknowledgements after those of the group before it.
    pendingAcks.release(
        group, [this](const SendThread::Datagram &ack) { releasedAcks.push_back(ack); });
}

void RegistrationManager::send()
{
    sender.post(std::move(releasedAcks));
    releasedAcks.clear();
}

} // namespace TVL
