#include "storage/sqlite/DatabaseFileMonitor.h"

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

// Version 1 noted the file's metadata, which set a log aside after a mere touch; it is read as
// no note at all, as an unreadable one is.
constexpr char NoteHeading[] = "tavelle-database-identity 2";

// The write-ahead log's layout: a header whose bytes 8-11 are the page size and 16-23 the
// salts, then frames of a header (the page number in bytes 0-3, the salts in 8-15) and a page.
constexpr qint64 LogHeaderBytes = 32;
constexpr qint64 FrameHeaderBytes = 24;
constexpr qint64 SaltsOffset = 16;
constexpr qint64 FrameSaltsOffset = 8;
// Where a database header names its page size, and the size a file still without one gets.
constexpr qint64 PageSizeOffset = 16;
constexpr qint64 DefaultPageSize = 4096;

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

// 64-bit FNV-1a: the same for the same bytes in every build, as a note kept across upgrades
// needs; qHash is seeded per process.
quint64 hashOf(QByteArrayView bytes)
{
    quint64 hash = 14695981039346656037ULL;
    for (const char byte : bytes) {
        hash ^= quint8(byte);
        hash *= 1099511628211ULL;
    }
    return hash;
}

quint32 bigEndian32(QByteArrayView bytes, qint64 offset)
{
    return quint32(quint8(bytes[offset])) << 24 | quint32(quint8(bytes[offset + 1])) << 16
        | quint32(quint8(bytes[offset + 2])) << 8 | quint32(quint8(bytes[offset + 3]));
}

bool isPageSize(qint64 size)
{
    return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

// Up to size bytes from offset; fewer where the file ends.
QByteArray readAt(int fd, qint64 offset, qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    qint64 done = 0;
    while (fd >= 0 && done < size) {
        const ssize_t got = ::pread(fd, bytes.data() + done, size_t(size - done), offset + done);
        if (got <= 0)
            break;
        done += got;
    }
    bytes.truncate(done);
    return bytes;
}

// The database's first page as the file holds it, at the page size its header gives (none yet
// in a new file, whose pages are all in the log until the first checkpoint).
QByteArray firstPage(int fd)
{
    const QByteArray header = readAt(fd, 0, PageSizeOffset + 2);
    qint64 pageSize = DefaultPageSize;
    if (header.size() == PageSizeOffset + 2) {
        const qint64 noted
            = quint8(header[PageSizeOffset]) << 8 | quint8(header[PageSizeOffset + 1]);
        pageSize = noted == 1 ? 65536 : noted;
    }
    return readAt(fd, 0, isPageSize(pageSize) ? pageSize : DefaultPageSize);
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
    // Not the change time: chmod and chown change it and nothing of the content, while every
    // write sets the modification time to the time of the write.
    return { qint64(status.st_dev), qint64(status.st_ino), qint64(status.st_size),
        qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec };
}

// The note is written after each checkpoint and each time the log starts afresh, never synced
// on the way of a commit. A log is set aside only when it is positively foreign:
//  - the note is readable and of this version (else the log is trusted, as SQLite would);
//  - it names the log's own salts: a note older than the log (its write lost in a power loss,
//    or the service killed between the log's new start and the note) says nothing of it, and
//    a log that came with a copy has salts of its own;
//  - the file's first page is not the one noted: the file is not as the last checkpoint left
//    it;
//  - nor is it the image of the first page in any frame of the log: a crash during a
//    checkpoint, or before the note after it was written, leaves the file with pages copied
//    from this very log.
// A file put back or written by someone else then has a first page of its own (its page count,
// free list, schema cookie and change counter, or a rollback journal's mark in a backup), and
// touch, chmod, chown or cp -p change nothing of this.
QString DatabaseFileMonitor::setAsideForeignLog(const QString &stamp)
{
    const QString logPath = path + u"-wal"_s;
    const int logFd = ::open(encoded(logPath).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (logFd < 0)
        return QString();
    const auto foreign = [&] {
        const QByteArray logHeader = readAt(logFd, 0, LogHeaderBytes);
        QFile note(notePath);
        if (logHeader.size() < LogHeaderBytes || !note.open(QIODevice::ReadOnly))
            return false;
        const QList<QByteArray> words = note.readLine(512).trimmed().split(' ');
        bool hashRead = false;
        // heading (two words), the first page's hash, the salts
        if (words.size() != 4 || words[0] + ' ' + words[1] != NoteHeading)
            return false;
        const quint64 notedHash = words[2].toULongLong(&hashRead, 16);
        const QByteArray logSalts = logHeader.mid(SaltsOffset, sizeof(Salts));
        if (!hashRead || QByteArray::fromHex(words[3]) != logSalts)
            return false;
        const qint64 pageSize = bigEndian32(logHeader, 8);
        if (!isPageSize(pageSize))
            return false;
        const int fd = ::open(encoded(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        const QByteArray page = readAt(fd, 0, pageSize);
        if (fd >= 0)
            ::close(fd);
        if (hashOf(page) == notedHash)
            return false;
        for (qint64 offset = LogHeaderBytes;; offset += FrameHeaderBytes + pageSize) {
            const QByteArray frame = readAt(logFd, offset, FrameHeaderBytes);
            // SQLite too reads the log up to the first frame of another generation.
            if (frame.size() < FrameHeaderBytes
                || frame.mid(FrameSaltsOffset, sizeof(Salts)) != logSalts)
                return true;
            if (bigEndian32(frame, 0) == 1
                && readAt(logFd, offset + FrameHeaderBytes, pageSize) == page)
                return false;
        }
    }();
    ::close(logFd);
    if (!foreign)
        return QString();

    const QString aside = logPath + u'.' + stamp + u".orphan"_s;
    if (::rename(encoded(logPath).constData(), encoded(aside).constData()) != 0)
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
    salts = currentSalts();
    checkpointedFrames = 0;
    firstPageHash = hashOf(firstPage(file));
    // Synced, once per open: opening may have written the file itself (switching it to the log,
    // say), and an older note left on the disk would no longer match it.
    writeNote(true);
}

void DatabaseFileMonitor::detach()
{
    if (!handle)
        return;
    sqlite3_wal_hook(handle, nullptr, nullptr);
    handle = nullptr;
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

bool DatabaseFileMonitor::checkpointRemovedLog()
{
    // Never into a file that changed under the service: the log is not that file's.
    if (!handle || identityOf(path) != identity)
        return false;
    int frames = -1;
    int copied = -1;
    // The log SQLite has open is still readable, removed or not; the checkpoint syncs the file.
    const int result
        = sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    return result == SQLITE_OK && frames >= 0 && copied == frames;
}

std::array<qint64, 2> DatabaseFileMonitor::logIdentity() const
{
    struct stat status;
    if (::stat(encoded(path + u"-wal"_s).constData(), &status) != 0)
        return {};
    return { qint64(status.st_dev), qint64(status.st_ino) };
}

DatabaseFileMonitor::Salts DatabaseFileMonitor::currentSalts() const
{
    Salts read {};
    sqlite3_file *logFile = nullptr;
    // The log SQLite writes, even when it is no longer at the path.
    if (sqlite3_file_control(handle, "main", SQLITE_FCNTL_JOURNAL_POINTER, &logFile) == SQLITE_OK
        && logFile && logFile->pMethods)
        logFile->pMethods->xRead(logFile, read.data(), int(read.size()), SaltsOffset);
    return read;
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
    // The log started afresh after a checkpoint: its new salts go into the note, so that the
    // next start knows the note speaks of this log.
    if (const Salts now = monitor->currentSalts(); now != monitor->salts) {
        monitor->salts = now;
        monitor->checkpointedFrames = 0;
        monitor->writeNote(false);
    }
    if (frames >= monitor->checkpointFrames)
        monitor->checkpoint(handle);
    return SQLITE_OK;
}

void DatabaseFileMonitor::checkpoint(sqlite3 *handle)
{
    // A file changed by someone else gets nothing of this log; the service's file check finds
    // the change and writes the registry again.
    if (!isUnchanged())
        return;
    int frames = -1;
    int copied = -1;
    sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    // Taken from the file written, not from the path: a file put at the path meanwhile must
    // not pass for the service's own.
    const Identity after = ownIdentity();
    // A checkpoint that copied no frame wrote nothing: a change of the file during it is
    // someone else's, and the identity before it stays, for the file check to find the change.
    // One that did write cannot be told from a write beside it: that window is the
    // checkpoint's duration.
    if (copied <= checkpointedFrames)
        return;
    checkpointedFrames = copied;
    identity = after;
    firstPageHash = hashOf(firstPage(file));
    // Whatever else wrote into the file during the checkpoint is adopted with it, and the
    // connection's cache of pages would hide it until a crash: once the cache is let go, the
    // next statements read the pages they need from the file, and a damaged one fails them
    // with SQLITE_CORRUPT, which the service handles as a damaged file, before the answers.
    sqlite3_db_release_memory(handle);
    // Not synced: a crash that loses it leaves an older note, which either names older salts
    // (and says nothing) or a first page this log's frames hold.
    writeNote(false);
}

void DatabaseFileMonitor::writeNote(bool synced) const
{
    QByteArray text = NoteHeading;
    text += ' ' + QByteArray::number(firstPageHash, 16).rightJustified(16, '0');
    text += ' '
        + QByteArray(reinterpret_cast<const char *>(salts.data()), qsizetype(salts.size())).toHex();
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
