#pragma once

// The radio's side of the "TVLS" datagrams (docs/protocol.md, "Radio datagrams"): building what
// a radio sends and reading what the service sends it. Pure code: bytes in, values out.

#include "radio/RadioMessage.h"

#include <QString>

#include <vector>

namespace TVL {

// A Registration (opcode 1) for version 1, an ExtendedRegistration (opcode 5) for versions 2
// and 3; the secondary byte is written as given. Returns the number of bytes of message to
// send. Requires at most 255 services.
qsizetype encodeRegistration(RadioMessage &message, int version, const Esn &esn, const Suid &suid,
    bool secondary, const std::vector<quint8> &services);

// A Deregistration (opcode 3): 16 bytes.
qsizetype encodeDeregistration(RadioMessage &message, int version, const Esn &esn);

// The ESN the service keeps a radio under: an ExtendedRegistration with an all-zero ESN is
// registered as 0xF1 followed by the SUID.
Esn registeredEsn(int version, const Esn &esn, const Suid &suid);

// A datagram from the service, as far as a radio can judge it alone.
struct ServiceDatagram
{
    enum Kind { Acknowledgement, Discovery, Unexpected } kind = Unexpected;
    int version = 0;
    Esn esn {};
    // Unexpected: what is wrong with it.
    QString problem;
};

// Reads one received datagram: a RegistrationAck must be 17 bytes with length 1 and payload
// byte 0, a Discovery 16 bytes with length 0. The caller compares version and ESN.
ServiceDatagram readServiceDatagram(const quint8 *data, qsizetype size);

// The opcode's name ("ExtendedRegistration"), or "opcode n".
QString opcodeName(quint8 opcode);

} // namespace TVL
