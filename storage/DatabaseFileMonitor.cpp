#include "storage/DatabaseFileMonitor.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QVariant>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace TVL {

namespace {

// What SQLite's own automatic checkpoint waits for: about 4 MiB of log at the default page size.
constexpr int CheckpointFrames = 1000;
// The longest log a writer may leave before its commit waits for a checkpoint: 16 MiB.
constexpr int LogLimitFrames = 4 * CheckpointFrames;

constexpr char NoteHeading[] = "tavelle-database-identity 1";

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

} // namespace

DatabaseFileMonitor::DatabaseFileMonitor(const QString &databasePath)
    : path(databasePath), notePath(databasePath + u"-identity"_s)
{
}

DatabaseFileMonitor::~DatabaseFileMonitor()
{
    if (handle)
        sqlite3_wal_hook(handle, nullptr, nullptr);
    stopCheckpoints();
}

DatabaseFileMonitor::Identity DatabaseFileMonitor::identityOf(const QString &path)
{
    struct stat status;
    if (::stat(encoded(path).constData(), &status) != 0)
        return {};
    return { qint64(status.st_dev), qint64(status.st_ino), qint64(status.st_size),
        qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec,
        qint64(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec };
}

QString DatabaseFileMonitor::setAsideForeignLog(const QString &stamp)
{
    const QString log = path + u"-wal"_s;
    struct stat status;
    if (::stat(encoded(log).constData(), &status) != 0 || status.st_size == 0)
        return QString();

    const Identity current = identityOf(path);
    bool belongs = current != Identity {};
    QFile note(notePath);
    if (belongs && note.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> words = note.readLine(512).trimmed().split(' ');
        // heading (two words), state, then the identity
        if (words.size() == 3 + int(std::tuple_size_v<Identity>)
            && words[0] + ' ' + words[1] == NoteHeading) {
            Identity noted;
            bool valid = true;
            for (std::size_t i = 0; i < noted.size(); ++i) {
                bool ok = false;
                noted[i] = words[3 + int(i)].toLongLong(&ok);
                valid = valid && ok;
            }
            // While a checkpoint may have been under way, the service's own writes may have
            // changed everything but the file itself.
            if (valid && words[2] == "checkpointing")
                belongs = noted[0] == current[0] && noted[1] == current[1];
            else if (valid && words[2] == "written")
                belongs = noted == current;
        }
        // A note that cannot be read says nothing: the log is trusted, as SQLite would.
    }
    if (belongs)
        return QString();

    const QString aside = log + u'.' + stamp + u".orphan"_s;
    if (::rename(encoded(log).constData(), encoded(aside).constData()) != 0)
        return QString();
    ::unlink(encoded(path + u"-shm"_s).constData());
    return aside;
}

void DatabaseFileMonitor::attach(const QSqlDatabase &database)
{
    const QVariant driverHandle = database.driver()->handle();
    if (!driverHandle.isValid() || qstrcmp(driverHandle.typeName(), "sqlite3*") != 0)
        return;
    handle = *static_cast<sqlite3 *const *>(driverHandle.constData());
    // Opened now, while the file at the path is the one the service has open: the connection
    // then names the same file as the service's own.
    if (sqlite3_open_v2(
            encoded(path).constData(), &checkpointHandle, SQLITE_OPEN_READWRITE, nullptr)
        == SQLITE_OK) {
        // Its close must not checkpoint: the service's own connection does that, in order.
        sqlite3_db_config(checkpointHandle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        // It writes nothing, so commits never call a hook of its own.
        sqlite3_wal_autocheckpoint(checkpointHandle, 0);
        // A connection learns that the file has a log only by reading it; until then its
        // checkpoints do nothing.
        sqlite3_exec(
            checkpointHandle, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
        stopping = false;
        checkpointsRequested = checkpointsDone = 0;
        requestedAtFrames = 0;
        checkpointThread = std::thread(&DatabaseFileMonitor::runCheckpoints, this);
    } else {
        sqlite3_close(checkpointHandle);
        checkpointHandle = nullptr;
    }
    // Replaces SQLite's automatic checkpoint, which is a hook of the same kind.
    sqlite3_wal_hook(handle, &DatabaseFileMonitor::walHook, this);
    std::lock_guard guard(noteLock);
    identity = identityOf(path);
    // Synced: opening may have written the file itself (switching it to the log, say), and an
    // older note left on the disk would no longer match it.
    writeNote(NoteState::Written, true);
}

void DatabaseFileMonitor::detach()
{
    if (!handle)
        return;
    sqlite3_wal_hook(handle, nullptr, nullptr);
    handle = nullptr;
    stopCheckpoints();
    std::lock_guard guard(noteLock);
    writeNote(NoteState::Checkpointing, true);
}

bool DatabaseFileMonitor::isUnchanged() const
{
    // A checkpoint under way changes the file; its end notes the new identity.
    std::lock_guard guard(noteLock);
    return identityOf(path) == identity;
}

void DatabaseFileMonitor::abandon()
{
    if (!handle)
        return;
    sqlite3_wal_hook(handle, nullptr, nullptr);
    stopCheckpoints();
    // A close checkpoints into whatever file has the path now, when it is the same inode.
    sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    handle = nullptr;
}

void DatabaseFileMonitor::discardLog() const
{
    // Everything the log held is in the registry, which is written again.
    ::unlink(encoded(path + u"-wal"_s).constData());
    ::unlink(encoded(path + u"-shm"_s).constData());
}

bool DatabaseFileMonitor::isUsableDatabase(const QString &path)
{
    sqlite3 *db = nullptr;
    bool usable = sqlite3_open_v2(encoded(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr)
        == SQLITE_OK;
    const auto first = [&](const char *sql) -> QByteArray {
        sqlite3_stmt *statement = nullptr;
        QByteArray value;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
            value = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        return value;
    };
    if (usable)
        usable = first("PRAGMA integrity_check") == "ok";
    if (usable) {
        const QByteArray version = first("SELECT database_version FROM config");
        usable = version == "1" || version == "2" || version == "3";
    }
    sqlite3_close(db);
    return usable;
}

int DatabaseFileMonitor::walHook(void *context, sqlite3 *handle, const char *, int frames)
{
    auto *monitor = static_cast<DatabaseFileMonitor *>(context);
    if (frames < CheckpointFrames)
        return SQLITE_OK;
    // Without a connection of their own the checkpoints stay on the writer's commit.
    if (!monitor->checkpointHandle) {
        std::lock_guard guard(monitor->noteLock);
        monitor->checkpoint(handle);
        return SQLITE_OK;
    }
    // One checkpoint per CheckpointFrames of new log, as SQLite's own would make: a writer that
    // never pauses keeps the log from starting afresh, and asking at every commit would keep a
    // checkpoint under way all the time. A checkpoint may copy a foreign file's change into the
    // note's identity when the file is replaced while it runs, so they are kept as few as today.
    if (frames < monitor->requestedAtFrames)
        monitor->requestedAtFrames = 0; // the log started afresh
    if (frames - monitor->requestedAtFrames < CheckpointFrames)
        return SQLITE_OK;
    monitor->requestedAtFrames = frames;
    std::unique_lock guard(monitor->requestLock);
    const quint64 request = ++monitor->checkpointsRequested;
    monitor->requested.notify_one();
    // The commit is done and no other writes, so this checkpoint copies the whole log and the
    // next transaction starts it afresh.
    if (frames >= LogLimitFrames)
        monitor->answered.wait(guard, [&] { return monitor->checkpointsDone >= request; });
    return SQLITE_OK;
}

void DatabaseFileMonitor::runCheckpoints()
{
    for (;;) {
        quint64 request;
        {
            std::unique_lock guard(requestLock);
            requested.wait(
                guard, [this] { return checkpointsRequested > checkpointsDone || stopping; });
            if (stopping)
                return;
            request = checkpointsRequested;
        }
        {
            std::lock_guard guard(noteLock);
            checkpoint(checkpointHandle);
        }
        {
            std::lock_guard guard(requestLock);
            checkpointsDone = request;
        }
        answered.notify_all();
    }
}

void DatabaseFileMonitor::stopCheckpoints()
{
    if (!checkpointThread.joinable())
        return;
    {
        std::lock_guard guard(requestLock);
        stopping = true;
    }
    requested.notify_one();
    checkpointThread.join();
    sqlite3_close(checkpointHandle);
    checkpointHandle = nullptr;
}

void DatabaseFileMonitor::checkpoint(sqlite3 *connection)
{
    // Runs under noteLock. A file changed by someone else gets nothing of this log; the
    // service's file check finds the change and writes the registry again.
    if (identityOf(path) != identity)
        return;
    // The note that a checkpoint is under way must be on the disk before the checkpoint writes
    // the file: a crash during it would otherwise leave an older note that no longer matches,
    // and a log that belongs would be set aside. The note after it may be lost: the one before
    // is the safe one.
    writeNote(NoteState::Checkpointing, true);
    // Passive: the writer goes on committing meanwhile, and a log that has been copied whole is
    // started afresh by the writer's next transaction, which keeps the log bounded.
    sqlite3_wal_checkpoint_v2(connection, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    identity = identityOf(path);
    writeNote(NoteState::Written, false);
}

void DatabaseFileMonitor::writeNote(NoteState state, bool synced)
{
    QByteArray text = NoteHeading;
    text += state == NoteState::Written ? " written" : " checkpointing";
    for (qint64 value : identity)
        text += ' ' + QByteArray::number(value);
    text += '\n';
    const int fd = ::open(
        encoded(notePath).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    // A note that is cut short or missing makes the next start trust the log, as SQLite would.
    if (::write(fd, text.constData(), size_t(text.size())) == text.size() && synced)
        ::fsync(fd);
    ::close(fd);
}

} // namespace TVL
