#pragma once

#include "storage/DatabaseFile.h"

#include <QSqlDatabase>
#include <QString>

namespace TVL {

// The SQLite file the store keeps its rows in, on Qt's default connection, opened with the
// settings the store relies on, and the watch on the file it has open.
class Database
{
public:
    // Sets up the connection to the file at path; opens nothing. Needs the application object
    // (the driver is a plugin), so it cannot come before start.
    void create(const QString &path);
    // Opens the file, creating it when missing, with foreign keys on, a write-ahead log and
    // synchronous=FULL; false when it cannot be opened.
    bool open(qint64 nowMsecs);
    void close();
    // True when the file at the path is no longer the one opened (DatabaseFile::changed).
    bool replaced(qint64 nowMsecs, bool now) { return file.changed(nowMsecs, now); }

    const QSqlDatabase &connection() const { return db; }
    QString path() const { return db.databaseName(); }

private:
    QSqlDatabase db;
    DatabaseFile file;
};

} // namespace TVL
