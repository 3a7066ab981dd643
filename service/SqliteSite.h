#pragma once

#include "storage/sqlite/Database.h"
#include "storage/sqlite/DatabaseBackup.h"
#include "storage/sqlite/SubscriberStore.h"

#include <QString>

namespace TVL {

class Clock;
class Registry;
class StoreIdle;
class StoreStatus;

// What the running service does with tvl.db that only a file needs: opening it in the data
// directory, the check of its pages and the schema's upgrade at start, the check after each
// commit for a file or log removed, replaced or damaged under the service (and the registry
// written into a new one), the checkpoints, the .bak copies and the backup. The service has one
// while the radios are kept in tvl.db, and none on any other engine.
class SqliteSite
{
public:
    // How often, in ms, checkFile() runs while the store is idle.
    static constexpr int CheckInterval = Database::CheckInterval;

    // tvl.db in directory; opens nothing. The clock and the registry outlive the site.
    SqliteSite(const QString &directory, const Clock &clock, Registry &registry);

    // The store on the file, attached once open() succeeded.
    Store &store() { return subscribers; }
    // The file's absolute path.
    QString path() const;
    // The file and its write-ahead log, in bytes.
    qint64 fileBytes() const;

    // Opens the file, creating it when missing: an empty text, or the problem, logged as
    // operators know it. A file made for it and not opened is removed again.
    QString open();
    // Checks the file for damage, makes its schema current and loads every stored radio into
    // the registry (Startup); false, logged, when the file is damaged or its schema cannot be
    // made current. Then lets go of the pages the load left in the store's cache.
    bool load(const StoreIdle &idle);
    // Detaches the store and closes the file.
    void close();

    void setCheckpointFrames(int frames) { database.setCheckpointFrames(frames); }
    // Removes the oldest .bak copies of the data directory beyond maximum.
    void pruneCopies(quint32 maximum) const;
    // The backup of the live file, which the service starts and reports.
    DatabaseBackup &backup() { return fileBackup; }

    // When the open file was removed, replaced or found damaged, or its log removed, writes the
    // registry into the file now at the path (a usable replacement keeps its rows) or into a
    // new one. Only while the store is idle: while a group commits, the file and its log change
    // under the check, and the connection is the store thread's. The commit pipeline runs it
    // after every commit, before the group's acknowledgements are released, so none goes out
    // for a commit that is in no file the next start would open, and once a second while idle.
    void checkFile(const StoreIdle &idle);

private:
    // The open step alone, without its records.
    QString openFile();
    // Logs that the database cannot be opened, as operators know it, then the file and the
    // problem; returns the latter.
    QString reportOpenFailure(const QString &problem) const;
    // Checks the file for damage, then enables writes and brings the schema up to date,
    // logging what that took; false when the file is damaged or its schema cannot be made
    // current.
    bool prepareSchema();
    // The schema step alone, for a file checked and enabled for writes already.
    bool upgradeSchema();
    // Logs that the schema cannot be made current, then the records that say why.
    static void reportSchemaFailure(const StoreStatus &detail);
    // "yyyyMMdd-HHmmss" in local time, for the names of files set aside.
    QString fileStamp() const;

    const QString directory;
    const Clock &clock;
    Registry &registry;
    Database database;
    SubscriberStore subscribers;
    DatabaseBackup fileBackup;
};

} // namespace TVL
