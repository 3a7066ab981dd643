// Feeds arbitrary datagrams to the radio codec and checks it against the rules of
// docs/protocol.md, restated here the plain way: the datagram is copied into a zero-filled
// 280-byte buffer, as the service's read does, so no rule needs to reason about bounds.

#include "radio/RadioMessage.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace TVL;

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// What the rules give for one datagram: a refusal, or None with the fields the decoder must
// produce. With a refusal set, the datagram may be partly filled and is not compared.
struct Expected
{
    RadioRefusal refusal = RadioRefusal::None;
    RadioDatagram datagram;
};

// The size must not exceed RadioMaxDatagram, since the datagram is copied whole into the buffer.
// The checks run in a fixed order and the first that fails decides the refusal, so the decoder has
// to arrive at the same one when several rules are broken.
Expected expectedDecoding(const quint8 *data, qsizetype size)
{
    Expected expected;
    if (size < RadioHeaderSize) {
        expected.refusal = RadioRefusal::InvalidMessage;
        return expected;
    }
    std::array<quint8, RadioMaxDatagram> buffer {};
    std::memcpy(buffer.data(), data, size);
    const quint8 version = buffer[4];
    const quint8 opcode = buffer[13];
    const int lengthField = buffer[14] + 256 * buffer[15];
    if (std::memcmp(buffer.data(), "TVLS", 4) != 0 || version == 0 || version > 3
        || lengthField > 264) {
        expected.refusal = RadioRefusal::InvalidMessage;
        return expected;
    }
    // The payload is measured from the received size. The header's length field is only held to
    // its maximum above, so a datagram whose field disagrees with its size can still be accepted.
    const qsizetype payload = size - 16;
    RadioDatagram &d = expected.datagram;
    std::memcpy(d.esn.data(), &buffer[5], 8);
    int servicesAt = 0;
    int count = 0;
    if (opcode == 1) {
        // A bare 16-byte header reads a zero count here from the filled buffer: payload 0 is not 1
        // + 0, so it is refused.
        if (payload != 1 + buffer[16]) {
            expected.refusal = RadioRefusal::InvalidLength;
            return expected;
        }
        d.command = RadioDatagram::Register;
        d.protocolVersion = 1;
        servicesAt = 17;
        count = buffer[16];
    } else if (opcode == 3) {
        if (payload != 0) {
            expected.refusal = RadioRefusal::InvalidLength;
            return expected;
        }
        d.command
            = d.esn == Esn {} ? RadioDatagram::DeregisterByAddress : RadioDatagram::DeregisterByEsn;
        d.protocolVersion = version;
    } else if (opcode == 5) {
        // Tested before the length, so a version 1 datagram gets this refusal whatever its
        // payload.
        if (version == 1) {
            expected.refusal = RadioRefusal::InvalidOpcodeForVersion;
            return expected;
        }
        // The nine fixed bytes are 7 of suid, the secondary flag and the count. A count of 255
        // gives 264, which fills the 280-byte datagram exactly.
        if (payload != 9 + buffer[24]) {
            expected.refusal = RadioRefusal::InvalidLength;
            return expected;
        }
        d.command = RadioDatagram::Register;
        d.protocolVersion = version;
        std::memcpy(d.suid.data(), &buffer[16], 7);
        d.secondary = version == 3 && buffer[23] != 0;
        // An ESN equal to Esn {} is replaced by one built from the suid: 0xF1, then its seven
        // bytes.
        if (d.esn == Esn {}) {
            d.esn[0] = 0xF1;
            std::memcpy(&d.esn[1], d.suid.data(), 7);
        }
        servicesAt = 25;
        count = buffer[24];
    } else {
        expected.refusal = RadioRefusal::UnknownOpcode;
        return expected;
    }
    // Unknown codes are dropped without a refusal; order and duplicates stay. Codes 1, 9, 1, 3
    // give 1, 1, 3.
    for (int i = 0; i < count; ++i) {
        const quint8 code = buffer[servicesAt + i];
        if (code == 1 || code == 2 || code == 3)
            d.services.push_back(code);
    }
    return expected;
}

bool sameFields(const RadioDatagram &a, const RadioDatagram &b)
{
    return a.command == b.command && a.esn == b.esn && a.protocolVersion == b.protocolVersion
        && a.suid == b.suid && a.secondary == b.secondary && a.services == b.services;
}

// Builds the datagram that a radio would send for the decoded fields.
qsizetype reencode(const RadioDatagram &d, RadioMessage &message)
{
    quint8 *p = message.data.data();
    const int count = int(d.services.size());
    // The ESN alone tells the two deregistrations apart, so one encoding serves both.
    if (d.command != RadioDatagram::Register)
        return encodeRadioHeader(message, Deregistration, 0, d.protocolVersion, d.esn);
    if (d.protocolVersion == 1) {
        p[16] = quint8(count);
        for (int i = 0; i < count; ++i)
            p[17 + i] = quint8(d.services[i]);
        return encodeRadioHeader(message, Registration, quint16(1 + count), 1, d.esn);
    }
    std::memcpy(p + 16, d.suid.data(), 7);
    p[23] = d.secondary ? 1 : 0;
    p[24] = quint8(count);
    for (int i = 0; i < count; ++i)
        p[25 + i] = quint8(d.services[i]);
    // An ESN built from the suid is written out as it is; decoding then finds it set and leaves it
    // alone.
    return encodeRadioHeader(
        message, ExtendedRegistration, quint16(9 + count), d.protocolVersion, d.esn);
}

void checkHeader(const RadioMessage &message, qsizetype size, quint8 opcode, const RadioDatagram &d)
{
    const quint8 *p = message.data.data();
    require(std::memcmp(p, "TVLS", 4) == 0);
    require(p[4] == quint8(d.protocolVersion));
    require(std::memcmp(p + 5, d.esn.data(), 8) == 0);
    require(p[13] == opcode);
    require(p[14] + 256 * p[15] == size - 16);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const quint8 *data, size_t size)
{
    // One datagram record for every input, as the registration manager keeps one: decoding must
    // neither reallocate its services nor touch it when refusing.
    static RadioDatagram kept = [] {
        // The count is one byte, so 255 entries are the most a datagram can bring.
        RadioDatagram d;
        d.services.reserve(255);
        return d;
    }();
    const qint32 *storage = kept.services.data();

    // The read delivers at most 280 bytes; a copy of exactly that many lets the sanitizer catch
    // any look beyond them.
    const qsizetype read = qsizetype(std::min<size_t>(size, RadioMaxDatagram));
    const std::vector<quint8> datagram(data, data + read);

    // Holds the fields the last accepted input left, which a refusal must not change.
    const RadioDatagram before = kept;
    const RadioRefusal refusal = decodeRadioDatagram(datagram.data(), read, kept);
    const Expected expected = expectedDecoding(datagram.data(), read);
    require(refusal == expected.refusal);
    require(kept.services.data() == storage);
    require(radioRefusalText(refusal).isEmpty() == (refusal == RadioRefusal::None));
    if (refusal != RadioRefusal::None) {
        require(sameFields(kept, before));
        return 0;
    }
    require(sameFields(kept, expected.datagram));

    RadioMessage message;
    const qsizetype sent = reencode(kept, message);
    const quint8 opcode = kept.command != RadioDatagram::Register ? Deregistration
        : kept.protocolVersion == 1                               ? Registration
                                                                  : ExtendedRegistration;
    checkHeader(message, sent, opcode, kept);
    // A fresh record, so that a field the decoder fails to set is not hidden by an earlier value.
    RadioDatagram again;
    require(decodeRadioDatagram(message.data.data(), sent, again) == RadioRefusal::None);
    require(sameFields(again, kept));
    return 0;
}
