/*
 * Turns CIDR text into network and mask pairs in host byte order and tests peer addresses against
 * them. admits() accepts an address on the first matching pair, and text() rebuilds the prefixes
 * from the same pairs.
 */
#include "base/NetworkAllowlist.h"

#include <arpa/inet.h>

#include <bit>

namespace TVL {

NetworkAllowlist NetworkAllowlist::parse(const QStringList &entries, QStringList *errors)
{
    NetworkAllowlist list;
    // Cleared before any entry is read, so an empty list admits nothing.
    list.everything = false;
    for (const QString &entry : entries) {
        const QString text = entry.trimmed();
        if (text.isEmpty())
            continue;
        const QString address = text.section(u'/', 0, 0);
        bool lengthOk = true;
        const int length = text.contains(u'/') ? text.section(u'/', 1).toInt(&lengthOk) : 32;
        // Dotted decimal only, four parts, as inet_pton reads it.
        in_addr host {};
        if (!lengthOk || length < 0 || length > 32
            || ::inet_pton(AF_INET, address.toLatin1().constData(), &host) != 1) {
            if (errors)
                errors->append(text);
            continue;
        }
        // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask directly; /16 gives
        // 0xFFFF0000.
        const quint32 mask = length == 0 ? 0 : ~quint32(0) << (32 - length);
        list.prefixes.emplace_back(ntohl(host.s_addr) & mask, mask);
    }
    return list;
}

bool NetworkAllowlist::admits(HostAddress address) const
{
    if (everything)
        return true;
    const quint32 value = address.toIPv4Address();
    for (const auto &[network, mask] : prefixes)
        if ((value & mask) == network)
            return true;
    return false;
}

QString NetworkAllowlist::text() const
{
    if (everything)
        return QStringLiteral("everything");
    QStringList parts;
    // The extra bit 32 stops the zero count at 32 for an empty mask, giving /0; 0xFFFF0000 has 16
    // trailing zeros, giving /16.
    for (const auto &[network, mask] : prefixes)
        parts.append(QStringLiteral("%1/%2")
                         .arg(HostAddress(network).toString())
                         .arg(32 - std::countr_zero(quint64(mask) | (quint64(1) << 32))));
    return parts.isEmpty() ? QStringLiteral("nothing") : parts.join(QStringLiteral(", "));
}

} // namespace TVL
