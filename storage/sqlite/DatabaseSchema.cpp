#include "storage/sqlite/DatabaseSchema.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace TVL {

namespace {

// The file's schema version, 0 when it has none that can be read.
int versionOf(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    if (!query.exec(u"SELECT database_version FROM config"_s) || !query.next())
        return 0;
    return query.value(0).toInt();
}

// Upgrades a version 1 or 2 database in place and accepts version 3. False for any other
// version, or when a step fails: the caller then rolls the whole upgrade back.
bool upgradeInPlace(const QSqlDatabase &db)
{
    const int version = versionOf(db);
    QSqlQuery query(db);

    QStringList steps;
    switch (version) {
    case 1:
        steps << u"ALTER TABLE subscribers ADD COLUMN suid BLOB NOT NULL DEFAULT ''"_s
              << u"CREATE INDEX subscribers_suid_idx ON subscribers(suid)"_s;
        [[fallthrough]];
    case 2:
        steps << u"ALTER TABLE subscribers ADD COLUMN protocol_version INTEGER NOT NULL DEFAULT 0"_s
              // Radios stored before SUIDs existed, or with none, registered with the first
              // format.
              << u"UPDATE subscribers SET protocol_version = (CASE WHEN suid = '' THEN 1 "
                 u"WHEN suid = -1 THEN 1 WHEN suid = x'00000000000000' THEN 1 ELSE 2 END)"_s
              << u"UPDATE config SET database_version = 3"_s;
        [[fallthrough]];
    case 3:
        break;
    default:
        return false;
    }
    for (const QString &step : steps)
        if (!query.exec(step))
            return false;
    return true;
}

// True when the file holds stored radios, which a rebuild would drop.
bool holdsSubscribers(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    return query.exec(u"SELECT 1 FROM subscribers LIMIT 1"_s) && query.next();
}

// SQLite writes the copy without syncing it, while the rebuild that follows is synced: without
// this, a power cut shortly after start could lose both the copy and the old rows.
bool syncToDisk(const QString &path)
{
    for (const QString &name : { path, QFileInfo(path).absolutePath() }) {
        const int fd = ::open(QFile::encodeName(name).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool synced = ::fsync(fd) == 0;
        ::close(fd);
        if (!synced)
            return false;
    }
    return true;
}

// A consistent copy of the whole file, with the database's mode. It is written under a
// temporary name, created here exclusively and never through a link (VACUUM INTO accepts an
// empty file), and renamed into place once complete and synced: a copy cut short by a kill
// leaves no ".bak" that would pass for a backup, and an earlier copy is never overwritten. The
// path comes from the environment, hence the binding.
bool backUp(const QSqlDatabase &db, const QString &path)
{
    struct stat original;
    if (::stat(QFile::encodeName(db.databaseName()).constData(), &original) != 0)
        return false;
    const QString partial = path + u".partial"_s;
    const QByteArray partialName = QFile::encodeName(partial);
    const int fd = ::open(partialName.constData(),
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, original.st_mode & 0777);
    if (fd < 0)
        return false;
    const bool moded = ::fchmod(fd, original.st_mode & 0777) == 0;
    ::close(fd);
    QSqlQuery query(db);
    const bool copied = moded && query.prepare(u"VACUUM INTO :path"_s)
        && (query.bindValue(u":path"_s, partial), query.exec()) && syncToDisk(partial);
    query.finish();
    // Refuses a name that exists, where rename() would replace it.
    if (copied
        && ::renameat2(AT_FDCWD, partialName.constData(), AT_FDCWD,
               QFile::encodeName(path).constData(), RENAME_NOREPLACE)
            == 0
        && syncToDisk(path))
        return true;
    // A copy that failed part-way (the old file unreadable, say) is no backup.
    ::unlink(partialName.constData());
    return false;
}

// Runs the schema file statement by statement, outside any transaction.
StoreStatus rebuild(const QSqlDatabase &db)
{
    QFile file(u":/Tavelle.schema"_s);
    if (!file.open(QIODevice::ReadOnly))
        return StoreStatus::error(u"Database error: unable to continue"_s);
    const QString schema = QString::fromUtf8(file.readAll());

    QSqlQuery query(db);
    for (const QString &part : schema.split(u";\r\n"_s, Qt::KeepEmptyParts, Qt::CaseSensitive)) {
        const QString statement = part.trimmed();
        if (statement.isEmpty())
            continue;
        if (!query.exec(statement))
            return StoreStatus::error(u"Database schema: unable to continue"_s);
    }
    return StoreStatus();
}

} // namespace

bool DatabaseSchema::isCurrent(const QSqlDatabase &db)
{
    return versionOf(db) == 3;
}

StoreStatus DatabaseSchema::prepareDatabase(
    QSqlDatabase db, const QString &dataDirectory, const QDateTime &now)
{
    db.transaction();
    if (upgradeInPlace(db)) {
        db.commit();
        return StoreStatus();
    }
    db.rollback();

    // Logged at once, not with the status: the copy and the rebuild of a large file take
    // seconds, and a kill meanwhile must leave this record.
    logWarning(u"Unable to update database.  Replacing database..."_s);
    flushLog();
    StoreStatus status;
    // VACUUM cannot run inside a transaction, and the copy must hold the rows as they were
    // before the failed upgrade: both need the roll-back above to come first.
    if (holdsSubscribers(db)) {
        const QString path = dataDirectory + u"/tvl.db."_s
            + now.toLocalTime().toString(u"yyyyMMdd-HHmmss"_s) + u".bak"_s;
        if (!backUp(db, path)) {
            status.addError(u"Database backup failed: unable to continue"_s);
            return status;
        }
        status.addWarning(u"Database backed up to %1"_s.arg(path));
    }
    status.append(rebuild(db));
    return status;
}

} // namespace TVL
