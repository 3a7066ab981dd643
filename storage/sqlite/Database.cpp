#include "storage/sqlite/Database.h"

#include "base/Log.h"
#include "storage/sqlite/DatabaseRestore.h"
#include "storage/sqlite/KnownSchema.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>

namespace TVL {

void Database::create(const QString &path, const QString &connectionName)
{
    db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    db.setDatabaseName(path);
    monitor.emplace(path);
}

bool Database::open(const QString &stamp)
{
    const QString aside = monitor->setAsideForeignLog(stamp);
    if (!aside.isEmpty())
        logWarning(QStringLiteral("The write-ahead log beside %1 does not belong to it (the file "
                                  "was changed since the service last wrote it): set aside as %2")
                       .arg(path(), aside));
    if (!db.open())
        return false;
    KnownSchema::harden(db);
    QSqlQuery query(db);
    query.exec(QStringLiteral("PRAGMA foreign_keys = ON"));
    return true;
}

bool Database::hasWriteAheadLog() const
{
    // Without an argument the pragma reads the mode from the file's header and changes nothing.
    QSqlQuery query(db);
    return query.exec(QStringLiteral("PRAGMA journal_mode")) && query.next()
        && query.value(0).toString() == QStringLiteral("wal");
}

void Database::enableWrites()
{
    QSqlQuery query(db);
    // The write-ahead log keeps every commit durable (synchronous FULL) at one sequential
    // write, and the file stays a standard database.
    query.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    query.exec(QStringLiteral("PRAGMA synchronous=FULL"));
    // The indexes of a large registry stay in memory (128 MiB at most, about the whole file
    // of a million radios), so registrations and the start-up rewrites do not read and spill
    // pages one by one: radios that come back in random order touch pages all over both
    // indexes.
    query.exec(QStringLiteral("PRAGMA cache_size=-131072"));
    // Each store operation inside a group is a savepoint, whose undo copies of pages would
    // otherwise go to a temporary file, one write per page.
    query.exec(QStringLiteral("PRAGMA temp_store=MEMORY"));
    // From here on the service changes the file itself only by its own checkpoints.
    monitor->attach(db);
}

void Database::close()
{
    // A start refused before the database was set up leaves nothing to close.
    if (!monitor)
        return;
    monitor->detach();
    db.close();
    monitor->closed();
}

bool Database::replaced() const
{
    return !monitor->isUnchanged();
}

Database::Replacement Database::closeReplaced(const QString &stamp, bool damaged, QString &setAside)
{
    const bool logGone = !damaged && monitor->logIsGone();
    // What the removed log holds was acknowledged: into the file with it, at once, rather than
    // only once the registry is written again.
    const bool logCheckpointed = logGone && monitor->checkpointRemovedLog();
    monitor->abandon();
    db.close();
    monitor->closed();
    monitor->discardLog();
    setAside.clear();
    const QString file = path();
    if (!QFileInfo::exists(file))
        return Replacement::Removed;
    if (logCheckpointed)
        return Replacement::LogCheckpointed;
    // The file without its log can be unusable too: until the first checkpoint, even the
    // tables are only in the log.
    // A file the service can keep is one it would restore: sound, of a version it can use or
    // upgrade, with that version's tables.
    const bool usable = !damaged && DatabaseRestore::checkCopy(file).isEmpty();
    if (!usable) {
        const QString aside = file + u'.' + stamp + QStringLiteral(".unusable");
        if (QFile::rename(file, aside))
            setAside = aside;
    }
    if (damaged)
        return Replacement::Damaged;
    if (logGone)
        return Replacement::LogRemoved;
    return usable ? Replacement::Usable : Replacement::Unusable;
}

} // namespace TVL
