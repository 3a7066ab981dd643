#include "storage/sqlite/DatabaseCopy.h"

#include "storage/sqlite/KnownSchema.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <sqlite3.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace TVL {

namespace {

QString systemError(int error = errno)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString sqliteError(sqlite3 *db)
{
    return QString::fromUtf8(db ? sqlite3_errmsg(db) : "out of memory");
}

// Closes a connection on every way out of the copy.
struct Connection
{
    sqlite3 *db = nullptr;
    ~Connection() { sqlite3_close_v2(db); }
};

// Opens a connection that runs nothing of the file's own schema.
int openHardened(const QByteArray &path, sqlite3 **db, int flags)
{
    const int opened = sqlite3_open_v2(path.constData(), db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (opened == SQLITE_OK)
        KnownSchema::harden(*db);
    return opened;
}

bool execute(sqlite3 *db, const char *sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Copies every page of source's main database into destination, PagesPerStep at a time.
// written is the destination file, opened for syncing: each step's pages are written out
// before the next step, so that the copy never holds back a large amount of dirty pages whose
// flush, all at once at the end, would keep the disk from the live database's commits.
QString backUp(
    sqlite3 *source, sqlite3 *destination, int written, const std::atomic_bool *cancelled)
{
    sqlite3_backup *backup = sqlite3_backup_init(destination, "main", source, "main");
    if (!backup)
        return sqliteError(destination);
    int result = SQLITE_OK;
    do {
        if (cancelled && cancelled->load())
            break;
        result = sqlite3_backup_step(backup, DatabaseCopy::PagesPerStep);
        ::sync_file_range(written, 0, 0,
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        // Only the destination can be busy, and it is ours alone; a moment's wait is enough.
        if (result == SQLITE_BUSY || result == SQLITE_LOCKED)
            sqlite3_sleep(5);
    } while (result == SQLITE_OK || result == SQLITE_BUSY || result == SQLITE_LOCKED);
    const bool wasCancelled = cancelled && cancelled->load();
    const int finished = sqlite3_backup_finish(backup);
    if (wasCancelled)
        return QStringLiteral("the copy was cancelled");
    if (result != SQLITE_DONE || finished != SQLITE_OK)
        return QString::fromUtf8(sqlite3_errstr(result != SQLITE_DONE ? result : finished));
    return QString();
}

} // namespace

QString DatabaseCopy::copyToTemporary(const QString &source, const QString &target,
    QString &temporary, const std::atomic_bool *cancelled)
{
    QString path;
    const int descriptor = createTemporary(target, path, temporary);
    if (descriptor < 0)
        return temporary;
    temporary.clear();
    const QByteArray name = QFile::encodeName(path);

    QString problem;
    {
        Connection from, to;
        const int opened = openHardened(QFile::encodeName(source), &from.db, SQLITE_OPEN_READONLY);
        // A read of the schema begins the read transaction that the backup steps share, so
        // they see one state of the database and never restart for a commit made meanwhile.
        if (opened != SQLITE_OK || !execute(from.db, "BEGIN")
            || !execute(from.db, "SELECT count(*) FROM sqlite_schema"))
            problem = QStringLiteral("cannot read the database %1: %2")
                          .arg(source, sqliteError(from.db));
        else if (openHardened(name, &to.db, SQLITE_OPEN_READWRITE) != SQLITE_OK
            // The copy is synced once, as a whole, below; a journal would only double writes.
            || !execute(to.db, "PRAGMA journal_mode=OFF")
            || !execute(to.db, "PRAGMA synchronous=OFF"))
            problem = QStringLiteral("cannot write %1: %2").arg(path, sqliteError(to.db));
        else if (const QString failed = backUp(from.db, to.db, descriptor, cancelled);
                 !failed.isEmpty())
            problem = QStringLiteral("copying %1 failed: %2").arg(source, failed);
        // The pages came with the source's write-ahead-log mark; the copy is to stand alone
        // as one file that any tool opens without side files.
        else if (!execute(to.db, "PRAGMA journal_mode=DELETE"))
            problem = QStringLiteral("cannot finish %1: %2").arg(path, sqliteError(to.db));
        if (from.db)
            execute(from.db, "ROLLBACK");
    }
    // Mode and sync through the descriptor, so that the file stays locked until it is done.
    if (problem.isEmpty() && ::fchmod(descriptor, 0600) != 0)
        problem = QStringLiteral("cannot set the mode of %1: %2").arg(path, systemError());
    if (problem.isEmpty() && ::fsync(descriptor) != 0)
        problem = QStringLiteral("cannot sync %1: %2").arg(path, systemError());
    if (!problem.isEmpty())
        removeWithSideFiles(path);
    ::close(descriptor);
    if (!problem.isEmpty())
        return problem;
    temporary = path;
    return QString();
}

int DatabaseCopy::createTemporary(const QString &target, QString &path, QString &problem)
{
    const QFileInfo targetInfo(target);
    const QByteArray prefix = QFile::encodeName(
        targetInfo.absolutePath() + QStringLiteral("/.%1.tmp-").arg(targetInfo.fileName()));
    static constexpr char Letters[]
        = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // The lock says that the file is being written, for as long as this process writes it: a
    // copy cut short by a kill loses it with the process, and removeStaleTemporaries() then
    // knows the file for what it is. The file is born with no mode bits and gets its 0600 only
    // once locked, so a sweep in the same directory (a backup received beside the database)
    // never takes it for stale in the moment between the two.
    for (int attempt = 0; attempt < 100; ++attempt) {
        QByteArray name = prefix;
        for (int i = 0; i < 6; ++i)
            name += Letters[QRandomGenerator::global()->bounded(int(sizeof Letters - 1))];
        const int descriptor = ::open(
            name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(0));
        if (descriptor < 0 && errno == EEXIST)
            continue;
        if (descriptor < 0)
            break;
        if (::flock(descriptor, LOCK_EX) != 0 || ::fchmod(descriptor, 0600) != 0) {
            const int error = errno;
            ::unlink(name.constData());
            ::close(descriptor);
            errno = error;
            break;
        }
        path = QFile::decodeName(name);
        return descriptor;
    }
    problem = QStringLiteral("cannot create a file in %1: %2")
                  .arg(targetInfo.absolutePath(), systemError());
    return -1;
}

QString DatabaseCopy::placeWithoutReplacing(const QString &temporary, const QString &target)
{
    const QByteArray from = QFile::encodeName(temporary);
    const QByteArray to = QFile::encodeName(target);
    int result
        = ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
    // A file system without the flag: a hard link refuses an existing name just as well.
    if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
        result = ::link(from.constData(), to.constData());
        if (result == 0)
            ::unlink(from.constData());
    }
    if (result != 0) {
        const int error = errno;
        ::unlink(from.constData());
        return error == EEXIST
            ? QStringLiteral("%1 already exists; it was left as it was").arg(target)
            : QStringLiteral("cannot create %1: %2").arg(target, systemError(error));
    }
    return syncDirectory(QFileInfo(target).absolutePath());
}

QString DatabaseCopy::placeReplacing(const QString &temporary, const QString &target)
{
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(target).constData())
        != 0)
        return QStringLiteral("cannot rename %1 to %2: %3").arg(temporary, target, systemError());
    return syncDirectory(QFileInfo(target).absolutePath());
}

void DatabaseCopy::removeWithSideFiles(const QString &path)
{
    for (const char *suffix : { "", "-journal", "-wal", "-shm" })
        ::unlink(QFile::encodeName(path + QLatin1StringView(suffix)).constData());
}

QString DatabaseCopy::removeIfPresent(const QString &path)
{
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        return QStringLiteral("cannot remove %1: %2").arg(path, systemError());
    return QString();
}

QString DatabaseCopy::syncDirectory(const QString &directory)
{
    const int descriptor
        = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return QStringLiteral("cannot open the directory %1 to sync it: %2")
            .arg(directory, systemError());
    const bool synced = ::fsync(descriptor) == 0;
    const int error = errno;
    ::close(descriptor);
    return synced
        ? QString()
        : QStringLiteral("cannot sync the directory %1: %2").arg(directory, systemError(error));
}

QStringList DatabaseCopy::removeStaleTemporaries(const QString &directory)
{
    // The names copyToTemporary() makes, and the journal SQLite may leave beside one.
    static const QRegularExpression temporaryName(
        QStringLiteral("^\\..+\\.tmp-[A-Za-z0-9]{6}(-journal)?$"));
    QStringList removed;
    const QStringList names
        = QDir(directory).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString &name : names) {
        if (!temporaryName.match(name).hasMatch())
            continue;
        const QString path = directory + u'/' + name;
        // A journal goes only with its file: beside a copy under way it may be needed.
        if (name.endsWith(QStringLiteral("-journal")) && QFileInfo::exists(path.chopped(8)))
            continue;
        const QByteArray encoded = QFile::encodeName(path);
        // Only a file as this program makes it: a plain file of this user's, mode 0600, that no
        // process has locked.
        const int descriptor = ::open(encoded.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0)
            continue;
        struct stat status;
        const bool ours = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)
            && status.st_uid == ::geteuid() && (status.st_mode & 07777) == 0600;
        const bool stale = ours && ::flock(descriptor, LOCK_EX | LOCK_NB) == 0;
        if (stale && ::unlink(encoded.constData()) == 0)
            removed.append(path);
        ::close(descriptor);
    }
    return removed;
}

} // namespace TVL
