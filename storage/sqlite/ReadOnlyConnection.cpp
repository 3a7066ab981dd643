/*
 * Holds one read-only SQLite handle, hardened as soon as it opens and before a caller can run SQL
 * on it, until destruction closes it.
 */
#include "storage/sqlite/ReadOnlyConnection.h"

#include "storage/sqlite/KnownSchema.h"

#include <QFile>

#include <sqlite3.h>

namespace TVL {

ReadOnlyConnection::ReadOnlyConnection(const QString &path)
{
    opened = sqlite3_open_v2(QFile::encodeName(path).constData(), &db,
                 SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr)
        == SQLITE_OK;
    if (opened)
        KnownSchema::harden(db);
}

ReadOnlyConnection::~ReadOnlyConnection()
{
    // Not conditional on opened: a failed open can leave a handle too, and null is harmless.
    sqlite3_close_v2(db);
}

QString ReadOnlyConnection::error() const
{
    return QString::fromUtf8(db ? sqlite3_errmsg(db) : "out of memory");
}

void ReadOnlyConnection::prepareFullRead()
{
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, MappingPragma, nullptr, nullptr, nullptr);
}

// The caller finalizes the statement whatever result says: SQLITE_ROW, SQLITE_DONE or an error.
sqlite3_stmt *ReadOnlyConnection::first(const char *sql, int &result)
{
    sqlite3_stmt *statement = nullptr;
    result = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (result == SQLITE_OK)
        result = sqlite3_step(statement);
    return statement;
}

} // namespace TVL
