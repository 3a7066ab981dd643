#include "storage/DatabaseHealth.h"

#include <QFile>
#include <QString>

#include <sqlite3.h>

namespace TVL {

StoreStatus DatabaseHealth::check(const QString &path)
{
    sqlite3 *db = nullptr;
    QString problem;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db,
            SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr)
        != SQLITE_OK) {
        problem = QString::fromUtf8(sqlite3_errmsg(db));
    } else {
        // The service's own connection may hold a lock a moment (a new file's first read, the
        // log's index being built): wait for it as that connection waits for others.
        sqlite3_busy_timeout(db, 5000);
        // Read through a mapping of the file: the pages are checked where they lie instead of
        // each being copied into a cache first.
        sqlite3_exec(db, "PRAGMA mmap_size=2147418112", nullptr, nullptr, nullptr);
        // quick_check reads every page but skips the index-to-table comparison that makes
        // integrity_check several times slower on a large registry.
        sqlite3_stmt *query = nullptr;
        int result = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &query, nullptr);
        if (result == SQLITE_OK)
            result = sqlite3_step(query);
        if (result == SQLITE_ROW) {
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(query, 0));
            const QString answer = QString::fromUtf8(text ? text : "");
            if (answer != QStringLiteral("ok"))
                problem = answer;
        } else {
            problem = QString::fromUtf8(sqlite3_errmsg(db));
        }
        sqlite3_finalize(query);
    }
    sqlite3_close(db);
    if (problem.isEmpty())
        return StoreStatus();
    return StoreStatus::error(QStringLiteral("Database file %1 is damaged (%2): unable to "
                                             "continue; the file is left as it is, and "
                                             "\"tavelle --restore <copy>\" puts a backup back")
                                  .arg(path, problem.simplified()));
}

} // namespace TVL
