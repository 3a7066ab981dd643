#pragma once

#include "storage/DatabaseFileMonitor.h"

#include <QSqlDatabase>
#include <QString>

#include <optional>

namespace TVL {

// The SQLite file the store keeps its rows in, on Qt's default connection, opened with the
// settings the store relies on, and the watch on the file it has open.
class Database
{
public:
    // What closeReplaced() found at the path.
    // LogRemoved: the file is the service's own, but its write-ahead log was removed or replaced;
    // the file left without it may be unusable, and is then set aside as Unusable's is.
    enum class Replacement { Removed, Usable, Unusable, LogRemoved };

    // How often, at most, replaced() looks at the file unless told to look now.
    static constexpr qint64 CheckInterval = 1000;

    // Sets up the connection to the file at path; opens nothing. Needs the application object
    // (the driver is a plugin), so it cannot come before start.
    void create(const QString &path);
    // Opens the file, creating it when missing, with foreign keys on, and writes nothing into
    // it: a damaged file is to be left as it is. False when it cannot be opened. A write-ahead
    // log beside the file that is not its own is first set aside with a Warning, its new name
    // made with stamp.
    bool open(qint64 nowMsecs, const QString &stamp);
    // Whether the open file keeps a write-ahead log already, so that enableWrites() writes
    // nothing into it and waits for no reader.
    bool hasWriteAheadLog() const;
    // Once the file was found sound: switches it to a write-ahead log (the first write into a
    // file that kept a rollback journal), with synchronous=FULL and the store's settings, and
    // takes over its checkpoints.
    void enableWrites();
    void close();
    // True when the file at the path is no longer the one the service wrote last. Looks (one
    // stat) at most once per CheckInterval, unless now is set or the clock went back.
    bool replaced(qint64 nowMsecs, bool now);
    // Closes a connection whose file was replaced() so that its log reaches neither file, and
    // says what is at the path now. A file that is not a usable database is renamed to
    // "<path>.<stamp>.unusable", never deleted; setAside names it (empty when the file was
    // usable, or could not be renamed and is still at the path).
    Replacement closeReplaced(const QString &stamp, QString &setAside);

    const QSqlDatabase &connection() const { return db; }
    QString path() const { return db.databaseName(); }

private:
    QSqlDatabase db;
    std::optional<DatabaseFileMonitor> monitor;
    qint64 lastCheck = 0;
};

} // namespace TVL
