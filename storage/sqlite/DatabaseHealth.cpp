/*
 * Tells a sound database file from a damaged one and from one holding something the service does
 * not make, and words either finding as an error. Damage is looked for first and the schema only
 * when none was found, so at most one of the two texts is set.
 */
#include "storage/sqlite/DatabaseHealth.h"

#include "storage/sqlite/KnownSchema.h"
#include "storage/sqlite/ReadOnlyConnection.h"

#include <QString>

#include <sqlite3.h>

namespace TVL {

StoreStatus DatabaseHealth::check(const QString &path)
{
    ReadOnlyConnection reader(path);
    QString problem;
    QString foreign;
    if (!reader.isOpen()) {
        problem = reader.error();
    } else {
        reader.prepareFullRead();
        // quick_check reads every page but skips the index-to-table comparison that makes
        // integrity_check several times slower on a large registry.
        int result;
        sqlite3_stmt *query = reader.first("PRAGMA quick_check(1)", result);
        // A sound file gives the single row "ok". Damage shows as a row with other text, cut to
        // the first fault by the argument 1, or as a result without a row.
        if (result == SQLITE_ROW) {
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(query, 0));
            const QString answer = QString::fromUtf8(text ? text : "");
            if (answer != QStringLiteral("ok"))
                problem = answer;
        } else {
            problem = reader.error();
        }
        sqlite3_finalize(query);
        if (problem.isEmpty())
            foreign = KnownSchema::foreignPart(reader.handle());
    }
    if (!foreign.isEmpty())
        return StoreStatus::error(QStringLiteral("Database file %1 holds %2, which the service "
                                                 "does not make: unable to continue; the file is "
                                                 "left as it is, and \"tavelle --restore <copy>\" "
                                                 "puts a backup back")
                                      .arg(path, foreign));
    if (problem.isEmpty())
        return StoreStatus();
    // One arg() call fills both places at once, so a "%2" within the path stays as it is;
    // simplified() turns line breaks in SQLite's text into spaces.
    return StoreStatus::error(QStringLiteral("Database file %1 is damaged (%2): unable to "
                                             "continue; the file is left as it is, and "
                                             "\"tavelle --restore <copy>\" puts a backup back")
                                  .arg(path, problem.simplified()));
}

} // namespace TVL
