/*
 * Judges values in the current row of a stepped statement, by storage class first and by the rules
 * of StoredValues second. A value that passes yields an empty text; one that fails is put into
 * words from its raw form, which StoredValues builds into the refusal. Nothing is kept between
 * calls, and the statement is neither stepped nor finalized here, so the caller's row stays
 * current.
 */
#include "storage/sqlite/StoredColumns.h"

#include <QByteArray>

#include <sqlite3.h>

using namespace Qt::StringLiterals;

namespace TVL {

namespace {

// The value as the records show it: a number as it is, bytes and text in part. The type is
// asked first throughout: reading a value in another form converts it, and its type with it.
QString describe(sqlite3_stmt *row, int index)
{
    const int type = sqlite3_column_type(row, index);
    const int size
        = type == SQLITE_TEXT || type == SQLITE_BLOB ? sqlite3_column_bytes(row, index) : 0;
    switch (type) {
    case SQLITE_INTEGER:
        return QString::number(sqlite3_column_int64(row, index));
    case SQLITE_FLOAT:
        return u"the number %1"_s.arg(sqlite3_column_double(row, index));
    case SQLITE_NULL:
        return u"NULL"_s;
    case SQLITE_TEXT: {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(row, index));
        return u"the text '%1'"_s.arg(QString::fromUtf8(text, qMin(size, 32)));
    }
    default: {
        const auto *bytes = static_cast<const char *>(sqlite3_column_blob(row, index));
        // A blob of 20 bytes gives its true size, 20, then its first 16 bytes as 32 digits and the
        // ellipsis; an empty one gives 0 bytes x''.
        return u"%1 bytes x'%2%3'"_s.arg(size).arg(
            QString::fromLatin1(QByteArray(bytes, qMin(size, 16)).toHex().toUpper()),
            size > 16 ? u"…"_s : QString());
    }
    }
}

// The length alone is not enough: text of the same number of bytes is refused.
bool isBlobOf(sqlite3_stmt *row, int index, int size)
{
    return sqlite3_column_type(row, index) == SQLITE_BLOB
        && sqlite3_column_bytes(row, index) == size;
}

bool isSound(StoredValues::Column column, sqlite3_stmt *row, int index)
{
    const int type = sqlite3_column_type(row, index);
    switch (column) {
    case StoredValues::Esn:
        return isBlobOf(row, index, StoredValues::EsnBytes);
    case StoredValues::Suid:
        // Besides 7 bytes, the forms the upgrade takes for "no SUID": empty, or the number -1.
        return isBlobOf(row, index, StoredValues::SuidBytes)
            || (type == SQLITE_INTEGER && sqlite3_column_int64(row, index) == -1)
            || ((type == SQLITE_BLOB || type == SQLITE_TEXT)
                && sqlite3_column_bytes(row, index) == 0);
    default:
        // The class is tested before the range, so text or a real number is refused even where the
        // integer it converts to would be in range.
        return type == SQLITE_INTEGER
            && StoredValues::holds(column, sqlite3_column_int64(row, index));
    }
}

} // namespace

QString StoredColumns::problem(StoredValues::Column column, sqlite3_stmt *row, int index)
{
    if (isSound(column, row, index))
        return QString();
    return StoredValues::problem(column, describe(row, index));
}

QString StoredColumns::serviceProblem(sqlite3_stmt *row, int index)
{
    if (sqlite3_column_type(row, index) == SQLITE_INTEGER
        && StoredValues::holdsService(sqlite3_column_int64(row, index)))
        return QString();
    return StoredValues::serviceProblem(describe(row, index));
}

QString StoredColumns::radioOf(sqlite3_stmt *row, int esnIndex, qint64 rowId)
{
    // This check also bounds the read below: a null or shorter value would not have EsnBytes bytes
    // to copy, so it falls back to the row id.
    if (!isBlobOf(row, esnIndex, StoredValues::EsnBytes))
        return StoredValues::radioInRow(rowId);
    const auto *bytes = static_cast<const char *>(sqlite3_column_blob(row, esnIndex));
    return QString::fromLatin1(QByteArray(bytes, StoredValues::EsnBytes).toHex().toUpper());
}

} // namespace TVL
