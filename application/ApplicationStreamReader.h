#pragma once

#include "base/Log.h"
#include "base/RadioEntry.h"

#include <QByteArray>
#include <QString>

namespace TVL {

// Reads what one application sends (docs/protocol.md, "Application stream"): it is fed the bytes
// as they arrive and hands out whole messages, never waiting for more. Bytes stay buffered until
// a whole item is there: a header that is refused on its own, or a header with all its payload.
class ApplicationStreamReader
{
public:
    // What next() took from the buffer.
    enum class Event {
        None, // no whole item is buffered; call again after append()
        Rediscovery, // a valid RediscoveryRequest: see rediscoveryEsn() and rediscoveryAddress()
        InvalidHeader, // wrong magic, version above 4 or length above 277: only the 8 header
                       // bytes were taken, the bytes after them are read as the next header
        VersionNotSupported, // version below 4: header and payload taken
        InvalidPayloadLength, // a RediscoveryRequest without exactly 12 payload bytes
        InvalidType // any type but RediscoveryRequest and NoOperation
    };

    // New bytes arrived. Any byte resets the time-out state of timeOut().
    void append(const char *data, qsizetype size);

    // Takes the next whole item from the buffer and tells what it was. A NoOperation is taken
    // silently and reading goes on with the item after it. Returns None when nothing whole is
    // left; the caller loops until then.
    Event next();

    // The ESN and IPv4 address of the last Rediscovery.
    Esn rediscoveryEsn() const { return esn; }
    quint32 rediscoveryAddress() const { return address; }

    // Bytes are buffered but not a whole item.
    bool hasIncompleteMessage() const;

    // The caller's 500 ms without a new byte have passed for an incomplete message. True only the
    // first time for that message (the caller logs the time-out once), false again until new
    // bytes arrive. The message stays buffered and is taken whole when its last byte comes.
    bool timeOut();

    // Bytes appended and not yet taken.
    qsizetype bufferedBytes() const { return buffer.size() - readOffset; }
    // The valid messages taken so far, NoOperations included: whether a connection sends
    // anything but errors.
    quint64 validMessages() const { return valid; }

    // The log type and text of an event. None and Rediscovery are not logged: Information and an
    // empty text.
    static LogType eventType(Event event);
    static QString eventText(Event event);

private:
    // Taken bytes stay in front of readOffset until append() compacts them away, so a chunk of
    // many messages is read without moving the rest each time.
    QByteArray buffer;
    qsizetype readOffset = 0;
    bool timeoutReported = false;
    quint64 valid = 0;

    Esn esn {};
    quint32 address = 0;
};

} // namespace TVL
