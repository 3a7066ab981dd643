/*
 * Encodes a radio as one RadioStatus message: picks the registration to show, grows the output
 * once to the exact size, then fills in header and payload in wire order.
 */
#include "application/ApplicationMessage.h"

#include <algorithm>

namespace TVL {

void appendRadioStatus(QByteArray &out, const RadioEntry &radio)
{
    const bool secondary = !radio.secondary.ipAddress.isNull();
    const Registration &registration = radio.registration(secondary);
    const Suid &suid = registration.suid;
    const quint32 address = registration.ipAddress.toIPv4Address();
    const quint8 availability = secondary ? quint8(Registered) : quint8(radio.availability);
    const ServiceList &services = registration.services;
    Q_ASSERT(services.size() <= 255);
    // With three services: 22 + 3 = 25 payload bytes, and 33 with the header.
    const quint16 length = quint16(RadioStatusFixedPayload + services.size());

    const qsizetype start = out.size();
    out.resize(start + ApplicationHeaderSize + length);
    // Taken after the resize, which may move the buffer.
    auto *p = reinterpret_cast<quint8 *>(out.data() + start);

    *p++ = 'T';
    *p++ = 'V';
    *p++ = 'L';
    *p++ = 'A';
    *p++ = ApplicationVersion;
    *p++ = RadioStatus;
    *p++ = quint8(length);
    *p++ = quint8(length >> 8);

    p = std::copy(radio.esn.begin(), radio.esn.end(), p);
    p = std::copy(suid.begin(), suid.end(), p);
    *p++ = secondary ? 1 : 0;
    for (int shift = 0; shift < 32; shift += 8)
        *p++ = quint8(address >> shift);
    *p++ = availability;
    *p++ = quint8(services.size());
    for (qint32 service : services)
        *p++ = quint8(service);
}

} // namespace TVL
