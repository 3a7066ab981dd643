#pragma once

#include <QString>

#include <cstddef>

struct sqlite3_stmt;

namespace TVL {

// The values a stored radio may hold for the service to load it: what its record and the
// application protocol can carry. A file the service wrote holds nothing else; one changed by
// hand or by another program may, and a value outside these would overflow a time, break the
// stream of every application or stand for no radio at all.
class StoredValues
{
public:
    // The columns of a radio's row, in the order the load reads them.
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

    // Why the value at index of the row cannot be loaded into the column's field, or empty.
    static QString problem(Column column, sqlite3_stmt *row, int index);
    // Why the service value at index of the row cannot be, or empty.
    static QString serviceProblem(sqlite3_stmt *row, int index);
    // Why a radio with count services cannot be loaded, or empty.
    static QString servicesProblem(std::size_t count);
    // The radio a row names: its ESN in sixteen hexadecimal digits, or, when the ESN is not
    // one, the row id.
    static QString radioOf(sqlite3_stmt *row, int esnIndex, qint64 rowId);

    // Stored times are whole seconds; the ones of the years 1 to 9999 are far from any
    // overflow once made milliseconds, and every date-time conversion can take them.
    static constexpr qint64 EarliestSecond = -62135596800; // 0001-01-01 00:00:00 UTC
    static constexpr qint64 LatestSecond = 253402300799; // 9999-12-31 23:59:59 UTC
    // A RadioStatus counts its services in one byte and holds at most 277 payload bytes, 22
    // of them fixed, and a registration carries as many at most.
    static constexpr std::size_t MaximumServices = 255;
};

} // namespace TVL
