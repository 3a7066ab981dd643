#include "service/SqliteSite.h"

#include "base/Log.h"
#include "qtservice/PrivateDirectory.h"
#include "registry/Clock.h"
#include "registry/Registry.h"
#include "service/Startup.h"
#include "storage/sqlite/DatabaseCopies.h"
#include "storage/sqlite/DatabaseHealth.h"
#include "storage/sqlite/DatabaseOpenFailure.h"
#include "storage/sqlite/DatabaseSchema.h"
#include "storage/sqlite/PrivateDatabaseFiles.h"
#include "storage/sqlite/SymlinkRefusingVfs.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>

#include <algorithm>

namespace TVL {

SqliteSite::SqliteSite(const QString &directory, const Clock &clock, Registry &registry)
    : directory(directory), clock(clock), registry(registry)
{
    SymlinkRefusingVfs::install();
    database.create(directory + QStringLiteral("/tvl.db"));
}

QString SqliteSite::path() const
{
    return QFileInfo(database.path()).absoluteFilePath();
}

qint64 SqliteSite::fileBytes() const
{
    // The write-ahead log holds what the next checkpoint moves into the file: both take room.
    qint64 bytes = 0;
    for (const QString &file : { database.path(), database.path() + QStringLiteral("-wal") })
        bytes += QFileInfo(file).size();
    return bytes;
}

QString SqliteSite::open()
{
    if (const QString problem = openFile(); !problem.isEmpty())
        return reportOpenFailure(problem);
    // On a large file the schema's upgrade, the check of its pages and the loading take
    // seconds: a kill meanwhile must still leave the record of what was under way.
    logInformation(QStringLiteral("Database %1 opened: checking its schema and loading the radios "
                                  "stored in it")
                       .arg(path()));
    flushLog();
    return QString();
}

bool SqliteSite::load(const StoreIdle &idle)
{
    if (!Startup(subscribers, registry)
             .loadFile(
                 database, [this] { return upgradeSchema(); }, &SqliteSite::reportSchemaFailure,
                 idle))
        return false;
    // The pages the load left in the store's cache go (32 MiB, from another thread's heap).
    subscribers.releaseCache();
    return true;
}

void SqliteSite::close()
{
    subscribers.reset();
    database.close();
}

void SqliteSite::pruneCopies(quint32 maximum) const
{
    DatabaseCopies::prune(directory, maximum);
}

QString SqliteSite::openFile()
{
    const QString path = database.path();
    bool created = false;
    if (const QString problem = PrivateDatabaseFiles::prepare(path, created); !problem.isEmpty()) {
        if (created)
            QFile::remove(path);
        return problem;
    }
    if (!database.open(fileStamp())) {
        const QString reason = DatabaseOpenFailure::reason(path, database.connection().lastError());
        // A start that cannot use the database leaves nothing behind that the next one, or the
        // operator, would take for it.
        if (created && QFileInfo(path).size() == 0)
            QFile::remove(path);
        return reason;
    }
    subscribers.attach(database.connection());
    return QString();
}

QString SqliteSite::reportOpenFailure(const QString &problem) const
{
    // One backslash, as operators have always read it, though the path has a slash.
    logError(QStringLiteral("Failed to open database ('%1\\tvl.db')").arg(directory));
    const QString detail = QStringLiteral("Database file %1 cannot be opened: %2")
                               .arg(QFileInfo(database.path()).absoluteFilePath(), problem);
    logError(detail);
    return detail;
}

bool SqliteSite::prepareSchema()
{
    // A damaged file is left for the operator to put a backup back: the schema step would
    // otherwise take it for an old layout and try to replace it, or stop at the first page it
    // cannot read without saying that the file is damaged.
    if (const StoreStatus health = DatabaseHealth::check(database.path()); !health.ok()) {
        reportSchemaFailure(health);
        return false;
    }
    database.enableWrites();
    return upgradeSchema();
}

bool SqliteSite::upgradeSchema()
{
    const StoreStatus status = DatabaseSchema::prepareDatabase(
        database.connection(), directory, QDateTime::fromMSecsSinceEpoch(clock.nowMsecs()));
    if (status.ok())
        status.report();
    else
        reportSchemaFailure(status);
    return status.ok();
}

void SqliteSite::reportSchemaFailure(const StoreStatus &detail)
{
    // The record operators and their tools have always looked for comes first, then what went
    // wrong; a rebuild that failed says nothing more than that record itself.
    const QString unable = QStringLiteral("Database schema: unable to continue");
    const auto &records = detail.records();
    if (std::none_of(records.begin(), records.end(),
            [&](const StoreStatus::Record &record) { return record.text == unable; }))
        StoreStatus::error(unable).report();
    detail.report();
}

void SqliteSite::checkFile(const StoreIdle &idle)
{
    // Damage the store ran into in a file someone else is known to have changed (written in
    // place, put there) is that change, half-done perhaps: the file is judged as any
    // replacement is, and kept when it is sound. Only damage in a file that is as the service
    // left it is set aside as such.
    const bool replaced = database.replaced();
    const bool damaged = subscribers.foundDamage() && !replaced;
    if (!damaged && !replaced)
        return;
    const QString path = database.path();
    subscribers.reset();
    QString setAside;
    const Database::Replacement replacement
        = database.closeReplaced(fileStamp(), damaged, setAside);
    // Where a file that cannot be kept went, for the records of the last two cases.
    const auto asideText = [&setAside] {
        return setAside.isEmpty() ? QStringLiteral("it could not be set aside")
                                  : QStringLiteral("set aside as %1").arg(setAside);
    };
    switch (replacement) {
    case Database::Replacement::Removed:
        logError(QStringLiteral("Database file %1 was removed or replaced while in use: writing "
                                "the registry to a new one")
                     .arg(path));
        PrivateDirectory::create(directory); // again, if it went with the file
        break;
    case Database::Replacement::Usable:
        logError(QStringLiteral("Database file %1 was replaced while in use: keeping its rows "
                                "and writing the registry over them")
                     .arg(path));
        break;
    case Database::Replacement::LogRemoved:
        if (setAside.isEmpty()) {
            logError(QStringLiteral("The write-ahead log %1-wal was removed while in use, with "
                                    "commits not yet in the file: writing the registry into %1 "
                                    "again")
                         .arg(path));
            break;
        }
        logError(QStringLiteral("The write-ahead log %1-wal was removed while in use, and the "
                                "file without it is not a usable database: set aside as %2; "
                                "writing the registry to a new one")
                     .arg(path, setAside));
        break;
    case Database::Replacement::LogCheckpointed:
        logError(QStringLiteral("The write-ahead log %1-wal was removed while in use: its commits "
                                "were written into %1 from the log still open, and the service "
                                "goes on with a new log")
                     .arg(path));
        break;
    case Database::Replacement::Damaged:
        logError(QStringLiteral("Database file %1 is damaged (a write of the store found it so; "
                                "someone else wrote into it): %2; writing the registry to a new "
                                "one")
                     .arg(path, asideText()));
        if (setAside.isEmpty())
            return;
        break;
    case Database::Replacement::Unusable:
        logError(QStringLiteral("Database file %1 was replaced while in use by a file that is "
                                "not a usable database: %2; writing the registry to a new one")
                     .arg(path, asideText()));
        if (setAside.isEmpty())
            return;
        break;
    }
    // Writing a large registry out again holds the event loop for a while.
    flushLog();
    if (const QString problem = openFile(); !problem.isEmpty()) {
        reportOpenFailure(problem);
        return;
    }
    if (!prepareSchema()) {
        logError(QStringLiteral("Failed to open database ('%1\\tvl.db')").arg(directory));
        return;
    }
    // The file holds every commit of the removed log, and the rows' ids are still its own: the
    // service goes on with it and a new log, and nothing needs writing again.
    if (replacement != Database::Replacement::LogCheckpointed)
        registry.pipeline().rewriteStore(idle);
}

QString SqliteSite::fileStamp() const
{
    return QDateTime::fromMSecsSinceEpoch(clock.nowMsecs())
        .toLocalTime()
        .toString(QStringLiteral("yyyyMMdd-HHmmss"));
}

} // namespace TVL
