#pragma once

#include "storage/StoredValues.h"

#include <QString>

struct sqlite3_stmt;

namespace TVL {

// The rules of StoredValues applied to the columns of a SQLite row as they are stored, of any
// type: a file changed by hand may hold text or a real number where the service writes integers
// and bytes.
class StoredColumns
{
public:
    // Why the value at index of the row cannot be loaded into the column's field, or empty.
    static QString problem(StoredValues::Column column, sqlite3_stmt *row, int index);
    // Why the service value at index of the row cannot be, or empty.
    static QString serviceProblem(sqlite3_stmt *row, int index);
    // The radio a row names: its ESN in sixteen hexadecimal digits, or, when the ESN is not
    // one, the row id.
    static QString radioOf(sqlite3_stmt *row, int esnIndex, qint64 rowId);
};

} // namespace TVL
