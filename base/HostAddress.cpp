/*
 * Writes an IPv4 address as dotted decimal text, from the highest octet down, into a buffer of the
 * caller or a QString.
 */
#include "base/HostAddress.h"

#include <QString>

namespace TVL {

QString HostAddress::toString() const
{
    if (!present)
        return QString();
    char text[MaxTextLength];
    return QString::fromLatin1(text, writeText(text) - text);
}

char *HostAddress::writeText(char *out) const
{
    if (!present)
        return out;
    // Dotted decimal, as QHostAddress writes it, without its allocation per address.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const uint octet = (value >> shift) & 0xFF;
        // Leading zeros are left out: 7 gives one digit, while 105 passes both tests and keeps its
        // middle 0.
        if (octet >= 100)
            *out++ = char('0' + octet / 100);
        if (octet >= 10)
            *out++ = char('0' + octet / 10 % 10);
        *out++ = char('0' + octet % 10);
        if (shift)
            *out++ = '.';
    }
    return out;
}

} // namespace TVL
