#include "RegistrationManager.h"

#include "Log.h"
#include "Tavelle.h"

#include <QHostAddress>

namespace TVL {

namespace {

// How many waiting datagrams one notification handles as a group before the event loop gets
// its turn again (timers, applications).
constexpr int MaxDatagramsPerGroup = 1024;

} // namespace

RegistrationManager::RegistrationManager(Tavelle *owner, quint16 port)
    : QObject(nullptr), owner(owner), socket(nullptr), boundPort(port)
{
    if (!socket.bind(QHostAddress::AnyIPv4, port, QAbstractSocket::DefaultForPlatform))
        logError(QStringLiteral("Unable to bind registration socket"));
    connect(&socket, &QUdpSocket::readyRead, this, &RegistrationManager::radioMessageReceived);
}

RegistrationManager::~RegistrationManager() = default;

void RegistrationManager::radioMessageReceived()
{
    RadioMessage message;
    QHostAddress sender;
    quint16 senderPort = 0;
    owner->registry().beginChanges();
    for (int n = 0; n < MaxDatagramsPerGroup && socket.hasPendingDatagrams(); ++n) {
        const qint64 size = socket.readDatagram(reinterpret_cast<char *>(message.data.data()),
                                                RadioMaxDatagram, &sender, &senderPort);
        handleDatagram(message.data.data(), size, HostAddress(sender.toIPv4Address()),
                       senderPort);
    }
    owner->registry().endChanges();
}

void RegistrationManager::handleDatagram(const quint8 *data, qsizetype size, HostAddress sender,
                                         quint16 senderPort)
{
    const RadioRefusal refusal = decodeRadioDatagram(data, size, datagram);
    if (refusal != RadioRefusal::None) {
        logWarning(radioRefusalText(refusal));
        return;
    }
    Registry &registry = owner->registry();
    switch (datagram.command) {
    case RadioDatagram::Register:
        registry.registerRadio(datagram.esn, datagram.protocolVersion, datagram.suid, sender,
                               senderPort, datagram.secondary, datagram.services);
        break;
    case RadioDatagram::DeregisterByEsn:
        registry.deregisterRadio(datagram.esn, sender);
        break;
    case RadioDatagram::DeregisterByAddress:
        registry.deregisterRadioAtAddress(sender);
        break;
    }
}

void RegistrationManager::sendMessage(quint8 opcode, quint16 payloadLength, RadioMessage &message,
                                      const RadioEntry &radio, quint16 port, bool secondary)
{
    const qsizetype size =
            encodeRadioHeader(message, opcode, payloadLength, radio.protocolVersion, radio.esn);
    const HostAddress address = secondary ? radio.secondaryIpAddress : radio.ipAddress;
    const qint64 sent = socket.writeDatagram(reinterpret_cast<const char *>(message.data.data()),
                                             size, QHostAddress(address.toIPv4Address()), port);
    if (sent != size)
        logError(QStringLiteral("Network error: write message failed"));
}

void RegistrationManager::sendRegistrationAck(const RadioEntry &radio, quint16 port,
                                              bool secondary)
{
    PendingAck &ack = pendingAcks.emplace_back();
    encodeRadioHeader(ack.message, RegistrationAck, 1, radio.protocolVersion, radio.esn);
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
    constexpr qsizetype AckSize = RadioHeaderSize + 1;
    for (const PendingAck &ack : pendingAcks) {
        const qint64 sent =
                socket.writeDatagram(reinterpret_cast<const char *>(ack.message.data.data()),
                                     AckSize, QHostAddress(ack.address.toIPv4Address()), ack.port);
        if (sent != AckSize)
            logError(QStringLiteral("Network error: write message failed"));
    }
    pendingAcks.clear();
}

} // namespace TVL
