/*
 * Takes a database file through preparation, opening, the page check, write enabling and the
 * schema step in that order, and returns the text of the first step that fails, so that the store
 * is attached only to a file that passed them all.
 */
#include "service/SqliteStoreFile.h"

#include "storage/sqlite/DatabaseHealth.h"
#include "storage/sqlite/DatabaseOpenFailure.h"
#include "storage/sqlite/DatabaseSchema.h"
#include "storage/sqlite/PrivateDatabaseFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlError>

namespace TVL {

SqliteStoreFile::SqliteStoreFile(const QString &path, const QString &connectionName)
{
    database.create(path, connectionName);
}

QString SqliteStoreFile::open(const QDateTime &now)
{
    const QString path = database.path();
    bool created = false;
    if (const QString problem = PrivateDatabaseFiles::prepare(path, created); !problem.isEmpty()) {
        if (created)
            QFile::remove(path);
        return problem;
    }
    if (!database.open(now.toString(QStringLiteral("yyyyMMdd-HHmmss")))) {
        const QString reason = DatabaseOpenFailure::reason(path, database.connection().lastError());
        // A file that was there before the call stays, and so does a new one that already holds
        // bytes: only an empty leftover goes.
        if (created && QFileInfo(path).size() == 0)
            QFile::remove(path);
        return reason;
    }
    // A damaged file is left as it is, for its own restore: nothing is written into it.
    if (const StoreStatus health = DatabaseHealth::check(path); !health.ok())
        return health.text();
    // Comes before the schema step, which may have to write.
    database.enableWrites();
    const StoreStatus schema = DatabaseSchema::prepareDatabase(
        database.connection(), QFileInfo(path).absolutePath(), now);
    if (!schema.ok())
        return schema.text();
    // Success is reported here, while a failure is only returned as text, for the caller to pass
    // on.
    schema.report();
    subscribers.attach(database.connection());
    return QString();
}

} // namespace TVL
