#pragma once

#include "storage/StoreStatus.h"

#include <QString>

#include <cstddef>
#include <vector>

namespace TVL {

// The values a stored radio may hold for the service to load it: what its record and the
// application protocol can carry. Data the service wrote holds nothing else; data changed by
// hand or by another program may, and a value outside these would overflow a time, break the
// stream of every application or stand for no radio at all. Each engine reads its values in its
// own types and judges them by these rules, so that every engine refuses the same rows in the
// same words.
class StoredValues
{
public:
    // The fields of a radio's row, in the order the load reads them.
    enum Column {
        Esn,
        Suid,
        Address,
        Availability,
        ContactTime,
        Attempts,
        DiscoveryTime,
        ProtocolVersion,
        ColumnCount
    };

    // A row the load leaves out: its id, the radio it names, and what is wrong with it.
    struct Refusal
    {
        qint64 rowId = 0;
        QString radio;
        QString problem;
    };

    // The bytes of an ESN and of a SUID.
    static constexpr int EsnBytes = 8;
    static constexpr int SuidBytes = 7;

    // Whether an integer fits the field of a numeric column (any but Esn and Suid).
    static bool holds(Column column, qint64 value);
    // Whether an integer is a service code.
    static bool holdsService(qint64 value);
    // Why the column's value, as the records show it (value), cannot be loaded.
    static QString problem(Column column, const QString &value);
    // Why the service value, as the records show it, cannot be.
    static QString serviceProblem(const QString &value);
    // Why a radio with count services cannot be loaded, or empty.
    static QString servicesProblem(std::size_t count);
    // The radio a row names when its ESN is not one: by the row id.
    static QString radioInRow(qint64 rowId);
    // A load's records of the rows it refused, given in row order: an Error for each of the
    // first RefusalsRecorded, then one that counts the rest, since a store broken throughout
    // is not worth a record for each of its rows. holder says where the rows are left ("file",
    // "database").
    static StoreStatus refusalRecords(const std::vector<Refusal> &refused, const QString &holder);
    static constexpr std::size_t RefusalsRecorded = 100;

    // Stored times are whole seconds; the ones of the years 1 to 9999 are far from any
    // overflow once made milliseconds, and every date-time conversion can take them.
    static constexpr qint64 EarliestSecond = -62135596800; // 0001-01-01 00:00:00 UTC
    static constexpr qint64 LatestSecond = 253402300799; // 9999-12-31 23:59:59 UTC
    // A RadioStatus counts its services in one byte and holds at most 277 payload bytes, 22
    // of them fixed, and a registration carries as many at most.
    static constexpr std::size_t MaximumServices = 255;
};

} // namespace TVL
