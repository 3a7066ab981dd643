#pragma once

#include "base/RadioEntry.h"
#include "storage/StoredValues.h"

#include <QString>

#include <vector>

struct sqlite3;

namespace TVL {

// Every radio a database stores, matched with its services, for the loads and for the check of
// a copy. A row whose values the service cannot take goes to refused instead, with the reason;
// the refusals come in row order. False when the database could not be read, with list and
// refused left empty.
class StoredRadioReader
{
public:
    // Reads on db, inside one read transaction, so that the two scans see the same rows.
    // version is the file's schema version: a copy of an older one, read to be checked, lacks
    // the later columns, which read as the upgrade would leave them in a valid row.
    static bool read(sqlite3 *db, std::vector<RadioPointer> *list,
        std::vector<StoredValues::Refusal> &refused, int version = 3);
    // Reads the file at path on read-only connections of its own. A large table is read in
    // parts side by side, one thread each, all in one state of the file: as many as parts
    // when given, else as many as its rows and the processors make worth it.
    static bool read(const QString &path, std::vector<RadioPointer> *list,
        std::vector<StoredValues::Refusal> &refused, int version = 3, int parts = 0);

    // Rows below which the table is read in one part: more threads would cost more than the
    // rows.
    static constexpr qint64 RowsPerPart = 65536;
    static constexpr int MostParts = 4;
};

} // namespace TVL
