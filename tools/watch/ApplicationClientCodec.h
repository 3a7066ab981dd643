#pragma once

// The application's side of the "TVLA" stream (docs/protocol.md, "Application stream"): framing
// the RadioStatus messages the service sends, and building the RediscoveryRequest it accepts.
// Pure code: bytes in, values out.

#include "base/RadioEntry.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace TVL {

// One RadioStatus as it travels: the registration the service reports for a radio.
struct RadioStatusRecord
{
    Esn esn {};
    Suid suid {};
    bool secondary = false;
    quint32 address = 0; // 0 for none
    quint8 availability = 0; // an Availability value, as sent
    std::vector<quint8> services;
};

// Fed the bytes as they arrive, hands out whole RadioStatus messages.
class RadioStatusDecoder
{
public:
    enum class Result {
        None, // no whole message is buffered yet
        Status, // a RadioStatus was taken and decoded
        Skipped, // a well-framed message that is no valid RadioStatus was taken; see problem()
        Broken // a header that cannot be framed: nothing after it can be trusted; see problem()
    };

    void append(const QByteArray &bytes);

    // Takes the next whole message. Once Broken, stays Broken until reset().
    Result next(RadioStatusRecord &out);

    // Why the last message was skipped or the stream is broken.
    QString problem() const { return lastProblem; }

    // Forgets everything buffered: a new connection begins.
    void reset();

private:
    QByteArray buffer;
    qsizetype offset = 0;
    bool broken = false;
    QString lastProblem;
};

// The 20-byte RediscoveryRequest for a radio at an IPv4 address.
QByteArray rediscoveryRequest(const Esn &esn, quint32 address);

} // namespace TVL
