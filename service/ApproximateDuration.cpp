/*
 * Turns a count of seconds into a short phrase for an operator, picking the unit by threshold and
 * rounding to it; only 1 second takes the singular, as larger units start at 2.
 */
#include "service/ApproximateDuration.h"

namespace TVL {

namespace {

QString about(qint64 count, const char *unit)
{
    return QStringLiteral("about %1 %2%3")
        .arg(count)
        .arg(QLatin1StringView(unit))
        .arg(count == 1 ? QString() : QStringLiteral("s"));
}

qint64 rounded(qint64 seconds, qint64 unit)
{
    // Half a unit added first rounds halves up: 90 s gives (90 + 30) / 60 = 2.
    return (seconds + unit / 2) / unit;
}

} // namespace

QString approximateDuration(qint64 seconds)
{
    if (seconds <= 0)
        return QStringLiteral("no time");
    if (seconds < 90)
        return about(seconds, "second");
    if (seconds < 90 * 60)
        return about(rounded(seconds, 60), "minute");
    if (seconds < 36 * 3600)
        return about(rounded(seconds, 3600), "hour");
    return about(rounded(seconds, 86400), "day");
}

} // namespace TVL
