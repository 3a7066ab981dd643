#include "storage/Database.h"

#include <QSqlQuery>

namespace TVL {

void Database::create(const QString &path)
{
    db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
    db.setDatabaseName(path);
}

bool Database::open(qint64 nowMsecs)
{
    if (!db.open())
        return false;
    file.opened(db.databaseName(), nowMsecs);
    QSqlQuery query(db);
    query.exec(QStringLiteral("PRAGMA foreign_keys = ON"));
    // The write-ahead log keeps every commit durable (synchronous FULL) at one sequential
    // write, and the file stays a standard database.
    query.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    query.exec(QStringLiteral("PRAGMA synchronous=FULL"));
    // The indexes of a large registry stay in memory (32 MiB at most), so registrations and
    // the start-up rewrites do not read and spill pages one by one.
    query.exec(QStringLiteral("PRAGMA cache_size=-32768"));
    // Each store operation inside a group is a savepoint, whose undo copies of pages would
    // otherwise go to a temporary file, one write per page.
    query.exec(QStringLiteral("PRAGMA temp_store=MEMORY"));
    return true;
}

void Database::close()
{
    db.close();
}

} // namespace TVL
