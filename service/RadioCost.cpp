/*
 * Estimates sizes as a fixed cost for each radio plus a cost for each of its services.
 */
#include "service/RadioCost.h"

namespace TVL {

namespace {

QString gibibytes(double bytes)
{
    const double value = bytes / (1024.0 * 1024 * 1024);
    // 16,777,216 radios of one service take 465.5 bytes each, 7.27 GiB, shown as 7.3; with 255
    // services, 1862.5 bytes each show as 29.
    return QStringLiteral("%1 GiB").arg(value, 0, 'f', value < 10 ? 1 : 0);
}

} // namespace

QString RadioCost::text(quint64 radios)
{
    const auto memory = [&](int services) {
        return gibibytes(double(radios) * (MemoryBytes + MemoryBytesPerService * services));
    };
    const auto database = [&](int services) {
        return gibibytes(double(radios) * (DatabaseBytes + DatabaseBytesPerService * services));
    };
    return QStringLiteral("about %1 of memory and %2 of tvl.db at one service a radio, %3 and "
                          "%4 at 255")
        .arg(memory(1), database(1), memory(255), database(255));
}

} // namespace TVL
