#pragma once

#include "storage/sqlite/DatabaseFileMonitor.h"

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
    // LogCheckpointed: the same, but every commit of the removed log went into the file before
    // the close, which then holds them all.
    // Damaged: the store found the file damaged; it is set aside as Unusable's is.
    enum class Replacement { Removed, Usable, Unusable, LogRemoved, LogCheckpointed, Damaged };

    // How often an idle service looks at the file; a busy one looks after every commit.
    static constexpr int CheckInterval = 1000;

    // Sets up the connection to the file at path; opens nothing. Needs the application object
    // (the driver is a plugin), so it cannot come before start. The service's own file is on
    // Qt's default connection; a second file open beside it (a copy's source) needs a name of
    // its own.
    void create(const QString &path,
        const QString &connectionName = QLatin1StringView(QSqlDatabase::defaultConnection));
    // Opens the file, creating it when missing, with foreign keys on, and writes nothing into
    // it: a damaged file is to be left as it is. False when it cannot be opened. A write-ahead
    // log beside the file that is not its own is first set aside with a Warning, its new name
    // made with stamp.
    bool open(const QString &stamp);
    // Whether the open file keeps a write-ahead log already, so that enableWrites() writes
    // nothing into it and waits for no reader.
    bool hasWriteAheadLog() const;
    // Once the file was found sound: switches it to a write-ahead log (the first write into a
    // file that kept a rollback journal), with synchronous=FULL and the store's settings, and
    // takes over its checkpoints.
    void enableWrites();
    // Frames in the write-ahead log after which a commit checkpoints it (see
    // DatabaseFileMonitor); at any time after create().
    void setCheckpointFrames(int frames) { monitor->setCheckpointFrames(frames); }
    void close();
    // True when the file at the path, or its write-ahead log, is no longer the one the service
    // wrote last: two stat calls.
    bool replaced() const;
    // Closes a connection whose file was replaced() or found damaged so that its log reaches
    // neither file (but the file's own, when only its log was removed), and says what is at
    // the path now. A file that is damaged or not a usable database is renamed to
    // "<path>.<stamp>.unusable", never deleted; setAside names it (empty when the file was
    // usable, or could not be renamed and is still at the path).
    Replacement closeReplaced(const QString &stamp, bool damaged, QString &setAside);

    const QSqlDatabase &connection() const { return db; }
    QString path() const { return db.databaseName(); }

private:
    QSqlDatabase db;
    std::optional<DatabaseFileMonitor> monitor;
};

} // namespace TVL
