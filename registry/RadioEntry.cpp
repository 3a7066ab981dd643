/*
 * Turns an address into text, giving a null QString when none is present.
 */
#include "RadioEntry.h"

#include <QHostAddress>
#include <QString>

namespace TVL {

QString HostAddress::toString() const
{
    return present ? QHostAddress(value).toString() : QString();
}

} // namespace TVL
