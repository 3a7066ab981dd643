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
    if (file >= 0)
        ::close(file);
}

DatabaseFileMonitor::Identity DatabaseFileMonitor::identityOf(const QString &path)
{
    struct stat status;
    if (::stat(encoded(path).constData(), &status) != 0)
        return {};
    return identityOf(status);
}

DatabaseFileMonitor::Identity DatabaseFileMonitor::identityOf(const struct stat &status)
{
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
    // Replaces SQLite's automatic checkpoint, which is a hook of the same kind.
    sqlite3_wal_hook(handle, &DatabaseFileMonitor::walHook, this);
    // The file as SQLite has it open, whatever is at the path by now.
    file = ::open(encoded(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    identity = ownIdentity();
    // The log is noted too when it is there already; else at the first commit into it.
    log = logIdentity();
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
    writeNote(NoteState::Checkpointing, true);
}

bool DatabaseFileMonitor::isUnchanged() const
{
    return identityOf(path) == identity && !logIsGone();
}

bool DatabaseFileMonitor::logIsGone() const
{
    // SQLite goes on writing into a log that was removed under it, and what it holds is lost at
    // the next start: the file alone is what the next start finds.
    return log != std::array<qint64, 2> {} && logIdentity() != log;
}

std::array<qint64, 2> DatabaseFileMonitor::logIdentity() const
{
    struct stat status;
    if (::stat(encoded(path + u"-wal"_s).constData(), &status) != 0)
        return {};
    return { qint64(status.st_dev), qint64(status.st_ino) };
}

void DatabaseFileMonitor::abandon()
{
    if (!handle)
        return;
    sqlite3_wal_hook(handle, nullptr, nullptr);
    // A close checkpoints into whatever file has the path now, when it is the same inode.
    sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    handle = nullptr;
}

void DatabaseFileMonitor::closed()
{
    // Only once SQLite has let go of the file: closing any descriptor of a file drops every
    // lock the process holds on it.
    if (file >= 0)
        ::close(file);
    file = -1;
}

DatabaseFileMonitor::Identity DatabaseFileMonitor::ownIdentity() const
{
    struct stat status;
    if (file < 0 || ::fstat(file, &status) != 0)
        return {};
    return identityOf(status);
}

void DatabaseFileMonitor::discardLog() const
{
    // Everything the log held is in the registry, which is written again.
    ::unlink(encoded(path + u"-wal"_s).constData());
    ::unlink(encoded(path + u"-shm"_s).constData());
}

int DatabaseFileMonitor::walHook(void *context, sqlite3 *handle, const char *, int frames)
{
    auto *monitor = static_cast<DatabaseFileMonitor *>(context);
    // Called after every commit into the log, so the log exists by now.
    if (monitor->log == std::array<qint64, 2> {})
        monitor->log = monitor->logIdentity();
    if (frames >= CheckpointFrames)
        monitor->checkpoint(handle);
    return SQLITE_OK;
}

void DatabaseFileMonitor::checkpoint(sqlite3 *handle)
{
    // A file changed by someone else gets nothing of this log; the service's file check finds
    // the change and writes the registry again.
    if (!isUnchanged())
        return;
    // The note that a checkpoint is under way must be on the disk before the checkpoint writes
    // the file: a crash during it would otherwise leave an older note that no longer matches,
    // and a log that belongs would be set aside. The note after it may be lost: the one before
    // is the safe one.
    writeNote(NoteState::Checkpointing, true);
    sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    // Taken from the file written, not from the path: a file put at the path meanwhile must
    // not pass for the service's own.
    identity = ownIdentity();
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
