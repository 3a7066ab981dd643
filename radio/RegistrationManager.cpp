#include "radio/RegistrationManager.h"

#include "base/Log.h"
#include "base/Metrics.h"
#include "registry/Registry.h"

namespace TVL {

namespace {

// How many reads of waiting datagrams one notification handles as one group of changes before
// the event loop gets its turn again (timers, applications).
constexpr int MaxReadsPerGroup = 16;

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

RegistrationManager::RegistrationManager(Registry &registry, quint16 port)
    : QObject(nullptr), registry(registry), boundPort(port), refusals(registry.clockSource())
{
    bound = socket.bind(port);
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
    connect(&socket, &DatagramSocket::readyRead, this, &RegistrationManager::radioMessageReceived);
}

RegistrationManager::~RegistrationManager() = default;

void RegistrationManager::radioMessageReceived()
{
    // The datagrams already waiting are handled together, in arrival order, as one group: one
    // commit for all, then their acknowledgements.
    Registry::ChangeScope changes(registry);
    for (int read = 0; read < MaxReadsPerGroup; ++read) {
        const int count = socket.receive();
        for (int i = 0; i < count; ++i)
            handleDatagram(socket.data(i), socket.size(i), socket.sender(i), socket.senderPort(i));
        if (count < DatagramSocket::Batch)
            break;
    }
}

void RegistrationManager::handleDatagram(
    const quint8 *data, qsizetype size, HostAddress sender, quint16 senderPort)
{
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
        registry.registerRadio(
            { datagram.esn, datagram.protocolVersion, datagram.suid, sender, senderPort,
                datagram.secondary ? RegistrationRequest::Secondary : RegistrationRequest::Primary,
                datagram.services });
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
    const HostAddress address = secondary ? radio.secondaryIpAddress : radio.ipAddress;
    if (socket.send(message.data.data(), size, address, port) != size)
        logError(QStringLiteral("Network error: write message failed"));
}

void RegistrationManager::sendRegistrationAck(const RadioEntry &radio, quint16 port, bool secondary)
{
    RadioMessage message;
    encodeRadioHeader(message, RegistrationAck, 1, radio.protocolVersion, radio.esn);
    PendingAck &ack = pendingAcks.emplace_back();
    std::copy_n(message.data.begin(), AckSize, ack.bytes.begin());
    ack.address = secondary ? radio.secondaryIpAddress : radio.ipAddress;
    ack.port = port;
}

void RegistrationManager::sendDiscovery(const RadioEntry &radio)
{
    RadioMessage message;
    sendMessage(Discovery, 0, message, radio, boundPort, false);
}

void RegistrationManager::flush()
{
    if (pendingAcks.empty())
        return;
    outgoing.clear();
    for (const PendingAck &ack : pendingAcks)
        outgoing.push_back({ ack.bytes.data(), AckSize, ack.address, ack.port });
    const int failed = socket.send(outgoing.data(), int(outgoing.size()));
    for (int i = 0; i < failed; ++i)
        logError(QStringLiteral("Network error: write message failed"));
    pendingAcks.clear();
}

} // namespace TVL
