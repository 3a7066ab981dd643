/*
 * Reads the system's wall clock, which can jump when set.
 */
#include "registry/Clock.h"

#include <QDateTime>

namespace TVL {

qint64 Clock::nowMsecs() const
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace TVL
