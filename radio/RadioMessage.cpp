/*
 * Turns received bytes into a RadioDatagram or a reason to refuse them, and writes the header of
 * outgoing messages. Decoding checks the header first, then lets the opcode choose the payload
 * layout. It assigns to out only after the last check that can fail, which is how a refusal leaves
 * the caller's struct untouched. Both directions share the offsets and the magic.
 */
#include "radio/RadioMessage.h"

#include <algorithm>
#include <cstring>

namespace TVL {

namespace {

// Byte offsets from the start of the datagram (docs/protocol.md, "Radio datagrams").
constexpr int MagicOffset = 0, VersionOffset = 4, EsnOffset = 5, OpcodeOffset = 13,
              LengthOffset = 14;
constexpr int RegistrationCountOffset = 16;
// The SUID starts at 16 and the services at 25, so 9 payload bytes are fixed; 255 services make
// 264, which is RadioMaxPayload.
constexpr int ExtendedSuidOffset = 16, ExtendedSecondaryOffset = 23, ExtendedCountOffset = 24;
// Payload bytes in front of the services.
constexpr int RegistrationFixedPayload = 1, ExtendedFixedPayload = 9;

constexpr char Magic[4] = { 'T', 'V', 'L', 'S' };

// The caller has matched count to the payload size, which keeps these reads inside the datagram.
// Bytes 2, 9, 2 give the list 2, 2.
void takeServices(const quint8 *first, int count, ServiceList &services)
{
    services.clear();
    for (const quint8 *p = first; p != first + count; ++p)
        if (*p >= 1 && *p <= 3)
            services.push_back(*p);
}

} // namespace

QString radioRefusalText(RadioRefusal refusal)
{
    static const QString invalidMessage
        = QStringLiteral("TVLS Protocol error: invalid message received (1)");
    static const QString invalidOpcodeForVersion
        = QStringLiteral("TVLS Protocol error: invalid opcode for protocol version");
    static const QString invalidLength = QStringLiteral("Protocol error: invalid length");
    static const QString unknownOpcode = QStringLiteral("TVLS Protocol error: invalid message (2)");

    switch (refusal) {
    case RadioRefusal::None:
        break;
    case RadioRefusal::InvalidMessage:
        return invalidMessage;
    case RadioRefusal::InvalidOpcodeForVersion:
        return invalidOpcodeForVersion;
    case RadioRefusal::InvalidLength:
        return invalidLength;
    case RadioRefusal::UnknownOpcode:
        return unknownOpcode;
    }
    // Reached for None. The switch has no default, so the compiler can warn when a new refusal
    // lacks a case.
    return QString();
}

RadioRefusal decodeRadioDatagram(const quint8 *data, qsizetype size, RadioDatagram &out)
{
    // Must stay first: the header reads below reach offset 15. The comparison is signed, so the
    // negative size of a failed read ends here too.
    if (size < RadioHeaderSize)
        return RadioRefusal::InvalidMessage;
    if (std::memcmp(data + MagicOffset, Magic, sizeof Magic) != 0)
        return RadioRefusal::InvalidMessage;
    const quint8 version = data[VersionOffset];
    if (version < 1 || version > 3)
        return RadioRefusal::InvalidMessage;
    // Low byte first: 08 01 is 8 + 256 = 264 and passes, 09 01 is 265 and is refused.
    const int lengthField = data[LengthOffset] | data[LengthOffset + 1] << 8;
    if (lengthField > RadioMaxPayload)
        return RadioRefusal::InvalidMessage;

    // The length field has done its part: the payload is what arrived, whatever the field says.
    const qsizetype payloadLength = size - RadioHeaderSize;
    Esn esn;
    std::copy_n(data + EsnOffset, esn.size(), esn.begin());

    switch (data[OpcodeOffset]) {
    // The size test stands before the read of the count, which a bare 16-byte header does not
    // have. A count of 3 needs 4 payload bytes, a datagram of 20.
    case Registration: {
        // Without its count byte the payload can match no count.
        if (payloadLength < RegistrationFixedPayload
            || payloadLength != RegistrationFixedPayload + data[RegistrationCountOffset])
            return RadioRefusal::InvalidLength;
        out.command = RadioDatagram::Register;
        out.esn = esn;
        out.protocolVersion = 1;
        // The caller may reuse out, so fields this opcode does not carry are reset; otherwise an
        // earlier registration's values would remain.
        out.suid = {};
        out.secondary = false;
        takeServices(
            data + RegistrationCountOffset + 1, data[RegistrationCountOffset], out.services);
        return RadioRefusal::None;
    }
    case Deregistration:
        if (payloadLength != 0)
            return RadioRefusal::InvalidLength;
        out.command
            = isZero(esn) ? RadioDatagram::DeregisterByAddress : RadioDatagram::DeregisterByEsn;
        out.esn = esn;
        out.protocolVersion = version;
        out.suid = {};
        out.secondary = false;
        out.services.clear();
        return RadioRefusal::None;
    case ExtendedRegistration: {
        if (version < 2)
            return RadioRefusal::InvalidOpcodeForVersion;
        // The count is the ninth payload byte, so nine must be present before it is read; 2
        // services need exactly 11.
        if (payloadLength < ExtendedFixedPayload
            || payloadLength != ExtendedFixedPayload + data[ExtendedCountOffset])
            return RadioRefusal::InvalidLength;
        out.command = RadioDatagram::Register;
        std::copy_n(data + ExtendedSuidOffset, out.suid.size(), out.suid.begin());
        if (isZero(esn)) {
            // A radio without an ESN of its own is keyed by its SUID from here on, so the
            // registry and every later datagram treat it like any other radio.
            esn[0] = 0xF1;
            // With 0xF1 in front, the key is non-zero even when the SUID is all zero.
            std::copy(out.suid.begin(), out.suid.end(), esn.begin() + 1);
        }
        out.esn = esn;
        out.protocolVersion = version;
        // In version 2 the byte still takes its place in the payload, but its value is ignored.
        out.secondary = version >= 3 && data[ExtendedSecondaryOffset] != 0;
        takeServices(data + ExtendedCountOffset + 1, data[ExtendedCountOffset], out.services);
        return RadioRefusal::None;
    }
    default:
        return RadioRefusal::UnknownOpcode;
    }
}

qsizetype encodeRadioHeader(RadioMessage &message, quint8 opcode, quint16 payloadLength,
    qint32 protocolVersion, const Esn &esn)
{
    // Release builds drop this check, so the caller must keep the limit: the returned size is what
    // gets sent from a 280-byte buffer.
    Q_ASSERT(payloadLength <= RadioMaxPayload);
    quint8 *data = message.data.data();
    std::memcpy(data + MagicOffset, Magic, sizeof Magic);
    data[VersionOffset] = quint8(protocolVersion);
    std::copy(esn.begin(), esn.end(), data + EsnOffset);
    data[OpcodeOffset] = opcode;
    data[LengthOffset] = quint8(payloadLength);
    data[LengthOffset + 1] = quint8(payloadLength >> 8);
    return RadioHeaderSize + payloadLength;
}

} // namespace TVL
