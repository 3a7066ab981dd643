#pragma once

#include <QtGlobal>

class QString;

namespace TVL {

// An IPv4 host address, or none. Radios reach the service over IPv4 only (the socket is bound
// to AnyIPv4, and both wire formats and the store carry 32-bit values), so eight bytes hold
// what a QHostAddress would, without a heap block per registration.
class HostAddress
{
public:
    constexpr HostAddress() = default;
    constexpr explicit HostAddress(quint32 ipv4) : value(ipv4), present(true) { }

    constexpr bool isNull() const { return !present; }
    // The 32-bit value; 0 for no address (which no sender has).
    constexpr quint32 toIPv4Address() const { return present ? value : 0; }
    // Dotted decimal, as QHostAddress::toString gives it; empty for no address.
    QString toString() const;
    // The same text as bytes written at out, at most MaxTextLength of them; returns their end.
    static constexpr int MaxTextLength = 15;
    char *writeText(char *out) const;

    constexpr bool operator==(const HostAddress &) const = default;

private:
    quint32 value = 0;
    bool present = false;
};

} // namespace TVL
