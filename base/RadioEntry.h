#pragma once

#include "base/HostAddress.h"

#include <QtEndian>
#include <QtGlobal>

#include <array>
#include <compare>
#include <cstring>
#include <memory>
#include <vector>

namespace TVL {

// A radio's electronic serial number: 8 bytes in arrival order, no numeric meaning.
// std::array of unsigned bytes compares lexicographically, first byte first, exactly as a
// byte-wise memcmp does; that is the registry's order.
using Esn = std::array<quint8, 8>;

// A subscriber unit identity (WACN 20 bits, system 12 bits, unit 24 bits) as received.
using Suid = std::array<quint8, 7>;

// The state of a primary registration. The numbers are stored and sent to applications.
enum Availability : qint32 { Deregistered = 0, Lost = 1, Unconfirmed = 2, Registered = 3 };

// The ESN as one number whose order is the ESN order: its bytes big-endian, first byte most
// significant. Comparing these is one instruction where a byte-wise compare is a call.
inline quint64 esnKey(const Esn &esn)
{
    return qFromBigEndian<quint64>(esn.data());
}

struct EsnOrder
{
    bool operator()(const Esn &a, const Esn &b) const noexcept { return esnKey(a) < esnKey(b); }
};

// Services named by a registration: codes 1 to 3 in message order, duplicates kept.
using ServiceList = std::vector<qint32>;

// One registration of a radio, primary or secondary: what the radio said and where from.
struct Registration
{
    ServiceList services;
    HostAddress ipAddress;
    Suid suid {};
};

// One radio's record. Times are milliseconds since the epoch (0 = the epoch, also used where a
// time is not set yet); the store keeps whole seconds. The narrow fields sit between the two
// registrations, in the room their alignment leaves: the record is no larger than it was with
// twin fields for each registration.
struct RadioEntry
{
    Esn esn {};
    // The primary registration is stored and supervised; its address is null while there is
    // none.
    Registration primary;
    // The stored services may differ from primary.services: the next write rewrites them.
    bool servicesUnsaved = true;
    qint32 protocolVersion = 0;
    Availability availability = Deregistered;
    quint16 numDiscoveryAttempts = 0;
    // The secondary registration lives in memory only; its address is null while there is
    // none.
    Registration secondary;
    // The service's own address that the last primary registration was sent to, so that
    // probes leave from it; 0 when not known. Not stored.
    quint32 localAddress = 0;
    // The group of store writes that last wrote this radio's row, 0 for none: while that group
    // is not committed, rowId and servicesUnsaved may not say what the store will have done.
    quint32 storeGroup = 0;
    qint64 lastDiscoveryAttempt = 0;
    qint64 lastContactTime = 0;
    qint64 heartbeatExpiry = 0;
    // The store's row id for this radio once it has a row, so writes need not look it up.
    // 0 means not known.
    qint64 rowId = 0;

    // The primary registration or the secondary one.
    const Registration &registration(bool isSecondary) const
    {
        return isSecondary ? secondary : primary;
    }
};

using RadioPointer = std::shared_ptr<RadioEntry>;

constexpr bool isZero(const Esn &esn)
{
    for (quint8 b : esn)
        if (b)
            return false;
    return true;
}

} // namespace TVL
