#pragma once

#include "base/RadioEntry.h"
#include "storage/StoreStatus.h"

#include <vector>

namespace TVL {

// One write of a radio's row, as the registry asked for it, and how it went. The row is a copy
// of the record's stored values at the time of asking: the store thread reads the copy, never
// the record, which the event loop goes on changing.
struct StoreWrite
{
    enum Kind : quint8 {
        // The row of a radio that has none: an insert, or when the insert fails (a row of the
        // ESN is stored already), the rewrite of that row.
        Register,
        // The rewrite of the row the radio has.
        Update,
        // The row stored under the ESN is rewritten, services included, or inserted: for rows
        // that earlier failures kept from the disk.
        Rewrite,
        // The row goes, with its services.
        Delete,
    };

    Kind kind = Update;
    // The record the write is for, so that its outcome can be noted in it; the store thread
    // does not touch it. None for the row of a radio that is gone.
    RadioPointer radio;
    // The values written. After the write: the row id and whether the services are unsaved,
    // as the store left them.
    RadioEntry row;
    // What the write had to say, to be logged when the group comes back, and whether the row
    // ended as memory holds it.
    StoreStatus status;
    bool ok = true;
};

// The writes of one group of changes, in the order the rules made them: one transaction.
struct StoreGroup
{
    // Numbers the groups in the order they are handed over; never 0.
    quint32 number = 1;
    std::vector<StoreWrite> writes;
    // How many of the writes catch up with rows that earlier failures kept from the disk.
    qsizetype caughtUp = 0;

    // Filled in by the store.
    StoreStatus committed;
    // Set by an engine whose server went away (the connection lost, or no server that takes
    // writes): nothing of the group is durable, and what waits for it is held until a later
    // commit succeeds. A write the store itself refused (a full disk, a damaged file) does not
    // set it: the service then goes on answering from memory.
    bool serverLost = false;
    // The commit's duration and the operations in the transaction, for the metrics.
    qint64 commitNanoseconds = 0;
    quint64 operations = 0;
};

} // namespace TVL
