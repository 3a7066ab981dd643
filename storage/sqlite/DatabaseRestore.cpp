#include "storage/sqlite/DatabaseRestore.h"

#include "storage/sqlite/DatabaseCopy.h"
#include "storage/sqlite/KnownSchema.h"
#include "storage/sqlite/ReadOnlyConnection.h"
#include "storage/sqlite/SubscriberStore.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <sqlite3.h>

#include <unistd.h>

namespace TVL {

namespace {

QString checkReadable(const QString &path)
{
    ReadOnlyConnection reader(path);
    int result = SQLITE_OK;
    sqlite3_stmt *statement
        = reader.isOpen() ? reader.first("SELECT count(*) FROM sqlite_schema", result) : nullptr;
    const QString problem = !reader.isOpen() || result != SQLITE_ROW ? reader.error() : QString();
    sqlite3_finalize(statement);
    return problem;
}

// A byte-for-byte copy of a file that is no database, so that it is kept as found. Named and
// locked as DatabaseCopy's copies are, so that one cut short is removed as theirs are.
QString copyRaw(const QString &source, const QString &target, QString &temporary)
{
    QFile from(source);
    if (!from.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read %1: %2").arg(source, from.errorString());
    QString path, problem;
    const int descriptor = DatabaseCopy::createTemporary(target, path, problem);
    if (descriptor < 0)
        return problem;
    const QByteArray name = QFile::encodeName(path);
    QFile to;
    if (!to.open(descriptor, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        ::unlink(name.constData());
        return QStringLiteral("cannot write %1: %2").arg(path, to.errorString());
    }
    bool written = true;
    while (written && !from.atEnd()) {
        const QByteArray block = from.read(1 << 20);
        written = !block.isEmpty() && to.write(block) == block.size();
    }
    written = written && to.flush() && ::fsync(to.handle()) == 0;
    if (!written)
        ::unlink(name.constData());
    to.close();
    if (!written)
        return QStringLiteral("cannot copy %1 to %2").arg(source, path);
    temporary = path;
    return QString();
}

// The schema version of a copy that checkCopy() has passed.
int versionOf(const QString &path)
{
    ReadOnlyConnection reader(path);
    int result = SQLITE_OK;
    sqlite3_stmt *version = reader.first("SELECT database_version FROM config", result);
    const int number = result == SQLITE_ROW ? sqlite3_column_int(version, 0) : 0;
    sqlite3_finalize(version);
    return number;
}

// Deletes the rows from the file being installed, their services with them, in one synced
// transaction.
QString dropRows(const QString &path, const std::vector<StoredValues::Refusal> &rows)
{
    sqlite3 *db = nullptr;
    const auto close = qScopeGuard([&db] { sqlite3_close_v2(db); });
    sqlite3_stmt *deletes[2] = {};
    const auto finalize = qScopeGuard([&deletes] {
        for (sqlite3_stmt *statement : deletes)
            sqlite3_finalize(statement);
    });
    bool done = sqlite3_open_v2(QFile::encodeName(path).constData(), &db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr)
        == SQLITE_OK;
    if (done)
        KnownSchema::harden(db);
    done = done
        && sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) == SQLITE_OK
        && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(
               db, "DELETE FROM supported_services WHERE subscriber_id=?", -1, &deletes[0], nullptr)
            == SQLITE_OK
        && sqlite3_prepare_v2(db, "DELETE FROM subscribers WHERE id=?", -1, &deletes[1], nullptr)
            == SQLITE_OK;
    for (auto row = rows.cbegin(); done && row != rows.cend(); ++row) {
        for (sqlite3_stmt *statement : deletes) {
            sqlite3_bind_int64(statement, 1, row->rowId);
            done = done && sqlite3_step(statement) == SQLITE_DONE;
            sqlite3_reset(statement);
        }
    }
    done = done && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!done)
        return QStringLiteral("cannot leave the bad rows out of %1: %2")
            .arg(path, QString::fromUtf8(db ? sqlite3_errmsg(db) : "out of memory"));
    return QString();
}

QString keepCurrent(const QString &database, const QString &kept)
{
    // A sound database is copied through SQLite, so that the kept file holds what its
    // write-ahead log committed as well, as after a crash. One that SQLite cannot copy whole
    // (damaged, or no database at all) is kept byte for byte, with its log beside it under the
    // name SQLite looks for, so that nothing of it is lost either.
    QString temporary;
    if (checkReadable(database).isEmpty()
        && DatabaseCopy::copyToTemporary(database, kept, temporary).isEmpty())
        return DatabaseCopy::placeWithoutReplacing(temporary, kept);

    const QString log = database + QStringLiteral("-wal");
    if (QFileInfo::exists(log)) {
        if (QString problem = copyRaw(log, kept + QStringLiteral("-wal"), temporary);
            !problem.isEmpty()
            || !(problem = DatabaseCopy::placeWithoutReplacing(temporary, kept + "-wal")).isEmpty())
            return problem;
    }
    QString problem = copyRaw(database, kept, temporary);
    if (problem.isEmpty())
        problem = DatabaseCopy::placeWithoutReplacing(temporary, kept);
    if (!problem.isEmpty())
        DatabaseCopy::removeIfPresent(kept + QStringLiteral("-wal"));
    return problem;
}

} // namespace

QString DatabaseRestore::checkCopy(const QString &path)
{
    ReadOnlyConnection reader(path);
    if (!reader.isOpen())
        return QStringLiteral("cannot open %1: %2").arg(path, reader.error());
    int result = SQLITE_OK;
    sqlite3_stmt *check = reader.first("PRAGMA integrity_check", result);
    QString problem;
    if (result != SQLITE_ROW)
        problem = QStringLiteral("%1 is not a usable database: %2").arg(path, reader.error());
    else if (const QString answer
             = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(check, 0)));
             answer != QStringLiteral("ok") || sqlite3_step(check) != SQLITE_DONE)
        problem = QStringLiteral("%1 is damaged: the integrity check says \"%2\"")
                      .arg(path, answer.section(u'\n', 0, 0));
    sqlite3_finalize(check);
    if (!problem.isEmpty())
        return problem;

    sqlite3_stmt *version = reader.first("SELECT database_version FROM config", result);
    const int number = result == SQLITE_ROW ? sqlite3_column_int(version, 0) : 0;
    const bool typed = result == SQLITE_ROW && sqlite3_column_type(version, 0) == SQLITE_INTEGER;
    sqlite3_finalize(version);
    if (result != SQLITE_ROW && result != SQLITE_DONE)
        return QStringLiteral("%1 is not a Tavelle database: %2").arg(path, reader.error());
    if (result == SQLITE_DONE || !typed)
        return QStringLiteral("%1 has no database version in its config table").arg(path);
    if (number < OldestVersion || number > CurrentVersion)
        return QStringLiteral("%1 has database version %2; versions %3 to %4 can be restored")
            .arg(path)
            .arg(number)
            .arg(OldestVersion)
            .arg(CurrentVersion);

    if (const QString foreign = KnownSchema::foreignPart(reader.handle()); !foreign.isEmpty())
        return QStringLiteral("%1 does not have the schema of database version %2 as the service "
                              "makes it: it holds %3")
            .arg(path)
            .arg(number)
            .arg(foreign);
    return QString();
}

QString DatabaseRestore::restore(const QString &copyPath, const QString &dataDirectory,
    const QDateTime &now, bool dropBadRows, Report &report)
{
    report = Report();
    QString &kept = report.kept;
    const QFileInfo copy(copyPath);
    if (!copy.exists())
        return QStringLiteral("%1 does not exist").arg(copyPath);
    if (!copy.isFile())
        return QStringLiteral("%1 is not a regular file").arg(copyPath);
    const QString database = dataDirectory + QStringLiteral("/tvl.db");
    const QFileInfo current(database);
    if (current.exists() && current.canonicalFilePath() == copy.canonicalFilePath())
        return QStringLiteral("%1 is the current database itself").arg(copyPath);
    if (const QString problem = checkCopy(copyPath); !problem.isEmpty())
        return problem;
    // Rows the service would leave out at its start are reported now, while the operator can
    // still choose another copy.
    std::vector<StoredValues::Refusal> refused;
    if (const StoreStatus read = SubscriberStore::checkRows(copyPath, versionOf(copyPath), refused);
        !read.ok())
        return QStringLiteral("the stored radios of %1 cannot be read").arg(copyPath);
    for (const StoredValues::Refusal &row : refused)
        report.badRows.append(QStringLiteral("radio %1: %2").arg(row.radio, row.problem));
    if (!refused.empty() && !dropBadRows)
        return QStringLiteral("%1 holds radios that the service cannot load (%2, each named "
                              "above); --drop-bad-rows installs it without them")
            .arg(copyPath)
            .arg(refused.size());

    // A restore killed part-way leaves its temporary copies behind, each as large as a database.
    report.staleRemoved = DatabaseCopy::removeStaleTemporaries(dataDirectory);

    // The copy to install is made first and synced, so that the steps that change the data
    // directory follow one another without a wait.
    QString installing;
    if (const QString problem = DatabaseCopy::copyToTemporary(copyPath, database, installing);
        !problem.isEmpty())
        return problem;
    if (!refused.empty()) {
        if (const QString problem = dropRows(installing, refused); !problem.isEmpty()) {
            DatabaseCopy::removeWithSideFiles(installing);
            return problem;
        }
    }

    const QString keptPath = current.exists()
        ? database + QStringLiteral(".%1.bak").arg(now.toString(QStringLiteral("yyyyMMdd-HHmmss")))
        : QString();
    if (!keptPath.isEmpty()) {
        if (const QString problem = keepCurrent(database, keptPath); !problem.isEmpty()) {
            DatabaseCopy::removeWithSideFiles(installing);
            return problem;
        }
    }

    // The old log goes before the new file takes the name: the other way round, SQLite would
    // apply the old file's committed frames to the copy. Should the machine stop in between,
    // the kept file holds the old database whole and the restore can be run again.
    bool removed = false;
    for (const char *suffix : { "-wal", "-shm" }) {
        const QString sideFile = database + QLatin1StringView(suffix);
        const bool present = QFileInfo::exists(sideFile);
        if (const QString problem = DatabaseCopy::removeIfPresent(sideFile); !problem.isEmpty()) {
            DatabaseCopy::removeWithSideFiles(installing);
            // Once the log is gone, the kept file is the only whole copy of the old database.
            if (!removed) {
                if (!keptPath.isEmpty())
                    DatabaseCopy::removeWithSideFiles(keptPath);
                return problem;
            }
            kept = keptPath;
            return problem + QStringLiteral("; the current database's log was removed already");
        }
        removed = removed || present;
    }
    if (const QString problem = DatabaseCopy::placeReplacing(installing, database);
        !problem.isEmpty()) {
        DatabaseCopy::removeWithSideFiles(installing);
        if (!removed)
            DatabaseCopy::removeWithSideFiles(keptPath);
        else
            kept = keptPath;
        return removed
            ? problem + QStringLiteral("; the current database's log was removed already")
            : problem;
    }
    kept = keptPath;
    return QString();
}

} // namespace TVL
