#include "storage/StoredValues.h"

#include "base/RadioEntry.h"

#include <QByteArray>

#include <sqlite3.h>

using namespace Qt::StringLiterals;

namespace TVL {

namespace {

constexpr const char *ColumnNames[] = {
    "esn",
    "suid",
    "ip_address",
    "availability",
    "last_contact_time",
    "num_discovery_attempts",
    "last_discovery_attempt",
    "protocol_version",
};
static_assert(std::size(ColumnNames) == std::size_t(StoredValues::ColumnCount));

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
        return u"%1 bytes x'%2%3'"_s.arg(size).arg(
            QString::fromLatin1(QByteArray(bytes, qMin(size, 16)).toHex().toUpper()),
            size > 16 ? u"…"_s : QString());
    }
    }
}

bool isIntegerIn(sqlite3_stmt *row, int index, qint64 lowest, qint64 highest)
{
    if (sqlite3_column_type(row, index) != SQLITE_INTEGER)
        return false;
    const qint64 value = sqlite3_column_int64(row, index);
    return value >= lowest && value <= highest;
}

bool isBlobOf(sqlite3_stmt *row, int index, int size)
{
    return sqlite3_column_type(row, index) == SQLITE_BLOB
        && sqlite3_column_bytes(row, index) == size;
}

} // namespace

QString StoredValues::problem(Column column, sqlite3_stmt *row, int index)
{
    QString wanted;
    switch (column) {
    case Esn:
        if (isBlobOf(row, index, 8))
            return QString();
        wanted = u"not 8 bytes"_s;
        break;
    case Suid: {
        // Besides 7 bytes, the forms the upgrade takes for "no SUID": empty, or the number -1.
        const int type = sqlite3_column_type(row, index);
        if (isBlobOf(row, index, 7) || isIntegerIn(row, index, -1, -1)
            || ((type == SQLITE_BLOB || type == SQLITE_TEXT)
                && sqlite3_column_bytes(row, index) == 0))
            return QString();
        wanted = u"not 7 bytes"_s;
        break;
    }
    case Address:
        if (isIntegerIn(row, index, 0, 0xFFFFFFFFLL))
            return QString();
        wanted = u"not an IPv4 address from 0 to 4294967295"_s;
        break;
    case Availability:
        if (isIntegerIn(row, index, Deregistered, Registered))
            return QString();
        wanted = u"not an availability from 0 to 3"_s;
        break;
    case ContactTime:
    case DiscoveryTime:
        if (isIntegerIn(row, index, EarliestSecond, LatestSecond))
            return QString();
        wanted = u"not a second of the years 1 to 9999 (%1 to %2)"_s.arg(EarliestSecond)
                     .arg(LatestSecond);
        break;
    case Attempts:
        if (isIntegerIn(row, index, 0, 65535))
            return QString();
        wanted = u"not a count from 0 to 65535"_s;
        break;
    case ProtocolVersion:
        // 0 is the column's default; 1 to 3 come from registrations and the upgrade.
        if (isIntegerIn(row, index, 0, 3))
            return QString();
        wanted = u"not a datagram version from 0 to 3"_s;
        break;
    case ColumnCount:
        break;
    }
    return u"%1 holds %2, %3"_s.arg(
        QLatin1StringView(ColumnNames[column]), describe(row, index), wanted);
}

QString StoredValues::serviceProblem(sqlite3_stmt *row, int index)
{
    // One byte each in a RadioStatus.
    if (isIntegerIn(row, index, 0, 255))
        return QString();
    return u"supported_services holds the service %1, not a code from 0 to 255"_s.arg(
        describe(row, index));
}

QString StoredValues::servicesProblem(std::size_t count)
{
    if (count <= MaximumServices)
        return QString();
    return u"supported_services holds %1 services for it, more than the %2 a RadioStatus can "
           "carry"_s.arg(count)
               .arg(MaximumServices);
}

QString StoredValues::radioOf(sqlite3_stmt *row, int esnIndex, qint64 rowId)
{
    if (!isBlobOf(row, esnIndex, 8))
        return u"in row %1"_s.arg(rowId);
    const auto *bytes = static_cast<const char *>(sqlite3_column_blob(row, esnIndex));
    return QString::fromLatin1(QByteArray(bytes, 8).toHex().toUpper());
}

} // namespace TVL
