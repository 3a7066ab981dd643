/*
 * Turns a byte stream into RadioStatus records and builds the one request that goes the other way.
 * append() collects bytes in whatever pieces they arrive, and next() is called until it returns
 * None, since one piece may complete several messages. offset marks how far next() has read.
 */
#include "ApplicationClientCodec.h"

#include "application/ApplicationMessage.h"

#include <algorithm>
#include <cstring>

namespace TVL {

void RadioStatusDecoder::append(const QByteArray &bytes)
{
    // Drop what was taken before growing, so a long-lived connection's buffer stays small.
    if (offset > 0) {
        buffer.remove(0, offset);
        offset = 0;
    }
    buffer.append(bytes);
}

RadioStatusDecoder::Result RadioStatusDecoder::next(RadioStatusRecord &out)
{
    if (broken)
        return Result::Broken;
    if (buffer.size() - offset < ApplicationHeaderSize)
        return Result::None;

    // Points into buffer, which next() leaves unchanged; only append() and reset() move the bytes.
    const auto *header = reinterpret_cast<const quint8 *>(buffer.constData() + offset);
    const int version = header[4];
    const int type = header[5];
    // Low byte first: 0x2C 0x01 is 300. It is checked against the maximum before any wait for the
    // payload.
    const int length = header[6] | header[7] << 8;
    if (std::memcmp(header, "TVLA", 4) != 0 || version != ApplicationVersion
        || length > ApplicationMaxPayload) {
        broken = true;
        lastProblem = std::memcmp(header, "TVLA", 4) != 0
            ? QStringLiteral("a message without the magic \"TVLA\"")
            : version != ApplicationVersion
            ? QStringLiteral("a message of protocol version %1").arg(version)
            : QStringLiteral("a message with %1 payload bytes").arg(length);
        return Result::Broken;
    }
    if (buffer.size() - offset < ApplicationHeaderSize + length)
        return Result::None;

    const quint8 *p = header + ApplicationHeaderSize;
    // Moved on before the content is checked, so a skipped message is consumed and the next call
    // starts at the following header.
    offset += ApplicationHeaderSize + length;
    if (type != RadioStatus) {
        lastProblem = QStringLiteral("a message of type %1").arg(type);
        return Result::Skipped;
    }
    // The length test comes first, as it keeps p[21] inside the payload. With three bytes beyond
    // the fixed part, p[21] must be 3.
    if (length < RadioStatusFixedPayload || p[21] != length - RadioStatusFixedPayload) {
        lastProblem = QStringLiteral("a RadioStatus of %1 payload bytes whose service count "
                                     "does not fit")
                          .arg(length);
        return Result::Skipped;
    }
    std::copy(p, p + 8, out.esn.begin());
    std::copy(p + 8, p + 15, out.suid.begin());
    out.secondary = p[15] != 0;
    out.address
        = quint32(p[16]) | quint32(p[17]) << 8 | quint32(p[18]) << 16 | quint32(p[19]) << 24;
    out.availability = p[20];
    out.services.assign(p + RadioStatusFixedPayload, p + length);
    return Result::Status;
}

void RadioStatusDecoder::reset()
{
    buffer.clear();
    offset = 0;
    broken = false;
    lastProblem.clear();
}

QByteArray rediscoveryRequest(const Esn &esn, quint32 address)
{
    QByteArray message("TVLA");
    message.append(char(ApplicationVersion));
    message.append(char(RediscoveryRequest));
    // The payload length, low byte first: 8 bytes of ESN and 4 of address.
    message.append(char(12));
    message.append(char(0));
    message.append(reinterpret_cast<const char *>(esn.data()), qsizetype(esn.size()));
    for (int shift = 0; shift < 32; shift += 8)
        message.append(char(quint8(address >> shift)));
    return message;
}

} // namespace TVL
