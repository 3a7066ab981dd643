#pragma once

#include "ArrivalOrder.h"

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

// The rows of a storm written by SQLite alone, on one thread: the service's tables, settings
// and statements, the radios in the storm's order, one transaction per group of rows. What the
// store could do without the event loop, the sockets and the hand-over between threads.
struct SqliteStorm
{
    uint32_t radios = 0;
    uint32_t group = 0;
    // Rewrites of rows already stored, rather than inserts into empty tables.
    bool known = false;
    ArrivalOrder order = ArrivalOrder::Esn;
    uint64_t rows = 0;
    double seconds = 0;
    std::string error;

    double rate() const { return seconds > 0 ? rows / seconds : 0; }

    // Writes the rows of radios 0 .. radios-1 into the database at path, in the order drawn
    // with seed, group rows per transaction. Known rewrites the rows a storm of new radios left
    // there; otherwise the file is created. The file stays, for a storm of the same radios
    // known; removeDatabase() removes it.
    static SqliteStorm measure(const std::string &path, uint32_t radios, uint32_t group, bool known,
        ArrivalOrder order, uint32_t seed);
    static void removeDatabase(const std::string &path);
};

} // namespace Bench
