#pragma once

#include <QString>

namespace TVL {

// What a registry of radios costs, as measured with 20,000 radios of 0, 1, 16 and 255 services
// (README, "Security model"): each radio takes about MemoryBytes plus MemoryBytesPerService for
// each of its services while the service runs, and about DatabaseBytes plus
// DatabaseBytesPerService of tvl.db. The database's page cache comes on top, 128 MiB at most.
class RadioCost
{
public:
    static constexpr double MemoryBytes = 460;
    static constexpr double MemoryBytesPerService = 5.5;
    static constexpr double DatabaseBytes = 95;
    static constexpr double DatabaseBytesPerService = 25;

    // "about 7.3 GiB of memory and 1.9 GiB of tvl.db at one service a radio, 29 GiB and
    // 101 GiB at 255", for that many radios.
    static QString text(quint64 radios);
};

} // namespace TVL
