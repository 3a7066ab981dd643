#pragma once

#include <cstdint>
#include <string>

namespace Bench {

// The durable transaction rate of a disk: one row updated per transaction, synchronous=FULL,
// so every commit waits for the disk as a store that syncs each registration would.
struct SqliteRate
{
    std::string journalMode;
    uint64_t transactions = 0;
    double seconds = 0;
    std::string error;

    double rate() const { return seconds > 0 ? transactions / seconds : 0; }

    // Runs transactions on a new database file at path for about `duration` seconds, in the
    // journal mode named ("DELETE" or "WAL"). The file is removed afterwards.
    static SqliteRate measure(
        const std::string &path, const std::string &journalMode, double duration);
};

} // namespace Bench
