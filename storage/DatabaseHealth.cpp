#include "storage/DatabaseHealth.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace TVL {

StoreStatus DatabaseHealth::check(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    // quick_check reads every page but skips the index-to-table comparison that makes
    // integrity_check several times slower on a large registry.
    QString problem;
    if (!query.exec(QStringLiteral("PRAGMA quick_check(1)")))
        problem = query.lastError().databaseText();
    else if (query.next() && query.value(0).toString() != QStringLiteral("ok"))
        problem = query.value(0).toString();
    if (problem.isEmpty())
        return StoreStatus();
    return StoreStatus::error(QStringLiteral("Database file %1 is damaged (%2): unable to "
                                             "continue; the file is left as it is, and "
                                             "\"tavelle --restore <copy>\" puts a backup back")
                                  .arg(db.databaseName(), problem.simplified()));
}

} // namespace TVL
