/*
 * Builds the datagrams a radio sends and classifies those it receives. The encoders place the
 * payload behind the header in the caller's message, then let encodeRadioHeader complete it and
 * give the size to send. Reading checks size, magic and opcode in that order, and kind stays
 * Unexpected, with the reason in problem, unless the checks for a known opcode pass.
 */
#include "RadioDatagrams.h"

#include <algorithm>
#include <cstring>

namespace TVL {

qsizetype encodeRegistration(RadioMessage &message, int version, const Esn &esn, const Suid &suid,
    bool secondary, const std::vector<quint8> &services)
{
    Q_ASSERT(services.size() <= 255);
    quint8 *payload = message.data.data() + RadioHeaderSize;
    // Version 1 carries neither SUID nor secondary flag, so both arguments are ignored. Services 1
    // and 2 give the payload 02 01 02, length 3.
    if (version == 1) {
        payload[0] = quint8(services.size());
        std::copy(services.begin(), services.end(), payload + 1);
        return encodeRadioHeader(message, Registration, quint16(1 + services.size()), version, esn);
    }
    std::copy(suid.begin(), suid.end(), payload);
    // Bytes 0 to 6 hold the SUID, 7 the flag, 8 the count, and the codes start at 9: three
    // services make a length of 12.
    payload[7] = secondary ? 1 : 0;
    payload[8] = quint8(services.size());
    std::copy(services.begin(), services.end(), payload + 9);
    return encodeRadioHeader(
        message, ExtendedRegistration, quint16(9 + services.size()), version, esn);
}

qsizetype encodeDeregistration(RadioMessage &message, int version, const Esn &esn)
{
    return encodeRadioHeader(message, Deregistration, 0, version, esn);
}

Esn registeredEsn(int version, const Esn &esn, const Suid &suid)
{
    // Version 1 has no SUID to derive from, so even a zero ESN is returned unchanged.
    if (version == 1 || !isZero(esn))
        return esn;
    Esn derived {};
    derived[0] = 0xF1;
    std::copy(suid.begin(), suid.end(), derived.begin() + 1);
    return derived;
}

ServiceDatagram readServiceDatagram(const quint8 *data, qsizetype size)
{
    ServiceDatagram datagram;
    // Must come first: the reads below reach up to byte 15 of the header.
    if (size < RadioHeaderSize) {
        datagram.problem = QStringLiteral("a datagram of %1 bytes").arg(size);
        return datagram;
    }
    if (std::memcmp(data, "TVLS", 4) != 0) {
        datagram.problem = QStringLiteral("a datagram without the magic \"TVLS\"");
        return datagram;
    }
    // Filled in before the opcode is judged, so an Unexpected datagram with the right magic still
    // carries its version and ESN.
    datagram.version = data[4];
    std::copy(data + 5, data + 13, datagram.esn.begin());
    const quint8 opcode = data[13];
    // Low byte first: 01 00 is a length of 1.
    const int length = data[14] | data[15] << 8;
    if (opcode == RegistrationAck) {
        // The size is tested before data[16] is read, since that byte exists only in a datagram
        // longer than the header.
        if (size != RadioHeaderSize + 1 || length != 1 || data[16] != 0)
            datagram.problem = QStringLiteral("a RegistrationAck of %1 bytes, length field %2")
                                   .arg(size)
                                   .arg(length);
        else
            datagram.kind = ServiceDatagram::Acknowledgement;
    } else if (opcode == TVL::Discovery) {
        if (size != RadioHeaderSize || length != 0)
            datagram.problem
                = QStringLiteral("a Discovery of %1 bytes, length field %2").arg(size).arg(length);
        else
            datagram.kind = ServiceDatagram::Discovery;
    } else {
        datagram.problem = QStringLiteral("a datagram with %1").arg(opcodeName(opcode));
    }
    return datagram;
}

QString opcodeName(quint8 opcode)
{
    switch (opcode) {
    case Registration:
        return QStringLiteral("Registration");
    case RegistrationAck:
        return QStringLiteral("RegistrationAck");
    case Deregistration:
        return QStringLiteral("Deregistration");
    case TVL::Discovery:
        return QStringLiteral("Discovery");
    case ExtendedRegistration:
        return QStringLiteral("ExtendedRegistration");
    default:
        return QStringLiteral("opcode %1").arg(opcode);
    }
}

} // namespace TVL
