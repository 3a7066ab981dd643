#pragma once

// The radio datagram format ("TVLS"), as pure code: bytes in, values out. The layout, the
// acceptance rules and the refusal texts are written down in docs/protocol.md, section
// "Radio datagrams"; the constants below are its figures.

#include "base/RadioEntry.h"

#include <QString>

#include <array>

namespace TVL {

// Sizes of one datagram: a 16-byte header and at most 264 payload bytes (an extended
// registration with 255 services).
constexpr int RadioHeaderSize = 16, RadioMaxPayload = 264, RadioMaxDatagram = 280;

// The header's opcode byte. Radios send 1, 3 and 5; the service sends 2 and 4.
enum RadioOpcode : quint8 {
    Registration = 1,
    RegistrationAck = 2,
    Deregistration = 3,
    Discovery = 4,
    ExtendedRegistration = 5
};

// The buffer of one datagram in either direction, meant to live on the stack. A fresh one is all
// zero, so a RegistrationAck's payload byte and a Discovery's missing ESN need no writing.
struct RadioMessage
{
    std::array<quint8, RadioMaxDatagram> data {};
};

// Why a received datagram was refused; None when it was accepted.
enum class RadioRefusal {
    None,
    InvalidMessage, // too short, failed read, wrong magic, version not 1 to 3, length field > 264
    InvalidOpcodeForVersion, // an extended registration in version 1
    InvalidLength, // payload size does not fit the opcode
    UnknownOpcode // anything but 1, 3 and 5
};

// The Warning logged for a refusal, exactly as operators know it; empty for None.
QString radioRefusalText(RadioRefusal refusal);

// What an accepted datagram asks for.
struct RadioDatagram
{
    enum Command { Register, DeregisterByEsn, DeregisterByAddress } command = Register;
    // Register: the radio's ESN (an extended registration's all-zero ESN already replaced by
    // 0xF1 and the SUID). DeregisterByEsn: the header's ESN. DeregisterByAddress: all zero.
    Esn esn {};
    // Register: 1 for a Registration whatever its header says, the header's version for an
    // ExtendedRegistration. Deregistrations: the header's version.
    qint32 protocolVersion = 0;
    // Register: the registration's SUID, all zero for a Registration; otherwise all zero.
    Suid suid {};
    // Register: a version-3 ExtendedRegistration with a non-zero secondary byte.
    bool secondary = false;
    // Register: the service bytes 1 to 3 in datagram order, duplicates kept; others skipped.
    ServiceList services;
};

// Checks a received datagram in the order of docs/protocol.md, stopping at the first failure.
// data holds size bytes, what the read delivered (at most RadioMaxDatagram; negative for a failed
// read). Nothing beyond data[size - 1] is read. When accepted, fills out and returns None;
// out.services is cleared and refilled, so its storage is reused when out is kept across
// datagrams. When refused, out is left as it was.
RadioRefusal decodeRadioDatagram(const quint8 *data, qsizetype size, RadioDatagram &out);

// Writes the header in front of a payload already in message: "TVLS", the low 8 bits of
// protocolVersion, the 8 ESN bytes, the opcode and the little-endian payload length (at most
// RadioMaxPayload). Returns 16 + payloadLength, the number of bytes of message to send.
qsizetype encodeRadioHeader(RadioMessage &message, quint8 opcode, quint16 payloadLength,
    qint32 protocolVersion, const Esn &esn);

} // namespace TVL
