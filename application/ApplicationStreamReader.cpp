/*
 * Cuts one connection's byte stream into messages. append() puts bytes at the end of the buffer,
 * and next() takes items from its front by advancing readOffset, so a message split over several
 * arrivals stays put until its last byte is there. A Rediscovery leaves its fields in the reader,
 * where the next one overwrites them, so the caller reads them before calling next() again.
 * hasIncompleteMessage() and timeOut() judge the same unread bytes without taking them.
 */
#include "application/ApplicationStreamReader.h"

#include "application/ApplicationMessage.h"

#include <algorithm>
#include <cstring>

namespace TVL {

namespace {

// Byte offsets in the header and in a RediscoveryRequest's payload (docs/protocol.md).
constexpr int VersionOffset = 4, TypeOffset = 5, LengthOffset = 6;
constexpr int RediscoveryEsnOffset = 0, RediscoveryAddressOffset = 8;
constexpr int RediscoveryPayload = 12;

constexpr char Magic[4] = { 'T', 'V', 'L', 'A' };

// The payload length of a header that is accepted on its own, or -1 when it is refused.
int acceptedPayloadLength(const quint8 *header)
{
    // Low byte first: 0x15 0x01 is 21 + 256 = 277, the longest payload accepted.
    const int length = header[LengthOffset] | header[LengthOffset + 1] << 8;
    // An older version passes here, so that next() can take its payload along with the header.
    if (std::memcmp(header, Magic, sizeof Magic) != 0 || header[VersionOffset] > ApplicationVersion
        || length > ApplicationMaxPayload)
        return -1;
    return length;
}

} // namespace

void ApplicationStreamReader::append(const char *data, qsizetype size)
{
    if (size <= 0)
        return;
    // Moving the unread bytes costs no more than the bytes already read past, so the
    // compaction stays linear in all that arrives.
    if (readOffset > 0 && readOffset >= bufferedBytes()) {
        // With 300 bytes taken and 100 unread, 100 are moved; with 500 unread the move waits.
        buffer.remove(0, readOffset);
        readOffset = 0;
    }
    buffer.append(data, size);
    timeoutReported = false;
}

ApplicationStreamReader::Event ApplicationStreamReader::next()
{
    for (;;) {
        if (bufferedBytes() < ApplicationHeaderSize)
            return Event::None;
        const auto *header = reinterpret_cast<const quint8 *>(buffer.constData() + readOffset);
        const int length = acceptedPayloadLength(header);
        if (length < 0) {
            // The length in a refused header cannot be relied on to find the next message.
            readOffset += ApplicationHeaderSize;
            return Event::InvalidHeader;
        }
        if (bufferedBytes() < ApplicationHeaderSize + length)
            return Event::None;
        // Taken before version, type and payload are checked, so each return below leaves
        // readOffset at the next message. header still points at intact bytes, since only append()
        // changes the buffer.
        readOffset += ApplicationHeaderSize + length;

        if (header[VersionOffset] < ApplicationVersion)
            return Event::VersionNotSupported;
        const quint8 *payload = header + ApplicationHeaderSize;
        switch (header[TypeOffset]) {
        case RediscoveryRequest:
            if (length != RediscoveryPayload)
                return Event::InvalidPayloadLength;
            std::copy_n(payload + RediscoveryEsnOffset, esn.size(), esn.begin());
            // Widened before the shift: a byte of 128 or more shifted by 24 would not fit an int.
            address = quint32(payload[RediscoveryAddressOffset])
                | quint32(payload[RediscoveryAddressOffset + 1]) << 8
                | quint32(payload[RediscoveryAddressOffset + 2]) << 16
                | quint32(payload[RediscoveryAddressOffset + 3]) << 24;
            ++valid;
            return Event::Rediscovery;
        case NoOperation:
            ++valid;
            // Goes round the for loop, not just out of the switch.
            continue;
        default:
            return Event::InvalidType;
        }
    }
}

bool ApplicationStreamReader::hasIncompleteMessage() const
{
    if (bufferedBytes() == 0)
        return false;
    if (bufferedBytes() < ApplicationHeaderSize)
        return true;
    const int length
        = acceptedPayloadLength(reinterpret_cast<const quint8 *>(buffer.constData() + readOffset));
    // A refused header is a whole item by itself, which next() takes without waiting.
    return length >= 0 && bufferedBytes() < ApplicationHeaderSize + length;
}

bool ApplicationStreamReader::timeOut()
{
    if (timeoutReported || !hasIncompleteMessage())
        return false;
    timeoutReported = true;
    return true;
}

LogType ApplicationStreamReader::eventType(Event event)
{
    switch (event) {
    case Event::VersionNotSupported:
        return LogType::Error;
    case Event::InvalidHeader:
    case Event::InvalidPayloadLength:
    case Event::InvalidType:
        return LogType::Warning;
    case Event::None:
    case Event::Rediscovery:
        break;
    }
    return LogType::Information;
}

QString ApplicationStreamReader::eventText(Event event)
{
    static const QString invalidHeader = QStringLiteral("TVLA Protocol error: invalid message (2)");
    static const QString versionNotSupported
        = QStringLiteral("TVLA protocol version not supported.  Update connected applications");
    static const QString invalidPayloadLength
        = QStringLiteral("TVLA protocol error detected: invalid payload length");
    static const QString invalidType
        = QStringLiteral("TVLA protocol error detected: invalid message (1)");

    switch (event) {
    case Event::InvalidHeader:
        return invalidHeader;
    case Event::VersionNotSupported:
        return versionNotSupported;
    case Event::InvalidPayloadLength:
        return invalidPayloadLength;
    case Event::InvalidType:
        return invalidType;
    case Event::None:
    case Event::Rediscovery:
        break;
    }
    return QString();
}

} // namespace TVL
