#pragma once

#include <QString>

#include <array>

class QSqlDatabase;
struct sqlite3;
struct stat;

namespace TVL {

// Keeps tvl.db and its write-ahead log a pair, and notices when the file at the database's path
// is no longer the one the service wrote.
//
// SQLite cannot tell whose log a "-wal" file is: a log left beside a file that something else
// wrote (a copy put back, whether the service ran or not) is applied to that file, and the
// result is a mix of both, often with broken indexes. In WAL mode the service itself changes the
// file only by checkpointing, so the monitor takes the checkpoints into its own hands.
//
// While the service runs, it keeps the file's identity (device, inode, size and modification
// time) as its own last checkpoint left it: any other change of it is someone else's.
// For the next start it keeps a note beside the database ("tvl.db-identity") of the file's
// content instead, since metadata is what operators and their tools change all the time
// (touch, chmod, chown, cp -p, rsync): a 64-bit hash of the database's first page as its last
// checkpoint left it, and the salts of the log then in use. See setAsideForeignLog() for how the
// two tell a foreign file apart without a sync of the note before each checkpoint.
class DatabaseFileMonitor
{
public:
    explicit DatabaseFileMonitor(const QString &databasePath);
    ~DatabaseFileMonitor();
    DatabaseFileMonitor(const DatabaseFileMonitor &) = delete;
    DatabaseFileMonitor &operator=(const DatabaseFileMonitor &) = delete;

    // Before the database is opened: a log that does not belong to the file at the path (the
    // file's first page is neither the one the service's last checkpoint left nor one the log
    // itself holds) is renamed to "tvl.db-wal.<stamp>.orphan" and its shared-memory index
    // removed, so that SQLite never applies it. Returns the log's new name, or an empty text
    // when the log was left alone.
    QString setAsideForeignLog(const QString &stamp);

    // Frames in the log after which a commit checkpoints it, bounding the log at about that
    // many pages (and one group's): from the next commit on.
    void setCheckpointFrames(int frames) { checkpointFrames = frames; }
    // A checkpoint copies each page once however often the log holds it, so a longer log
    // writes fewer pages into the file; 10,000 frames are about 40 MiB at the default page
    // size, read once by the start after a crash.
    static constexpr int DefaultCheckpointFrames = 10000;

    // Once the database is open and its schema current: takes over its checkpoints and notes
    // the file as the service's own.
    void attach(const QSqlDatabase &database);
    // Before the database is closed in order: the close checkpoints, which changes the file.
    void detach();
    // After the database is closed, in order or not.
    void closed();

    // Whether the file at the path is still the one the service last wrote, with the
    // write-ahead log that SQLite has open beside it: two stat calls.
    bool isUnchanged() const;
    // Whether the file is the service's own but its write-ahead log was removed or replaced:
    // the commits the log held never reach the file.
    bool logIsGone() const;
    // For a log that is gone from beside a file that is still the service's own: copies every
    // commit of the log SQLite still has open into the file (and syncs it), so that the file
    // alone holds them. Returns whether the whole log is in the file.
    bool checkpointRemovedLog();

    // Before the database is closed because the file at the path is no longer its own: the log
    // must go with the file it belongs to, not into the one now at the path. After the close,
    // call discardLog() to remove the log and its index.
    void abandon();
    void discardLog() const;

private:
    using Identity = std::array<qint64, 4>;
    using Salts = std::array<quint8, 8>;

    static Identity identityOf(const QString &path);
    static Identity identityOf(const struct stat &status);
    // The identity of the file the connection has open.
    Identity ownIdentity() const;
    // Device and inode of the log at the path, zeros when there is none.
    std::array<qint64, 2> logIdentity() const;
    static int walHook(void *context, sqlite3 *handle, const char *database, int frames);
    void checkpoint(sqlite3 *handle);
    // The salts of the log SQLite has open, as its header holds them now.
    Salts currentSalts() const;
    // Notes the hash of the first page and the log's salts, synced to the disk when synced is
    // set.
    void writeNote(bool synced) const;

    const QString path;
    const QString notePath;
    sqlite3 *handle = nullptr;
    // A descriptor of the file the connection opened, for its identity and its first page.
    int file = -1;
    Identity identity {};
    // The log SQLite has open, as noted at the first commit that wrote it; zeros until then.
    std::array<qint64, 2> log {};
    // What the note holds: the first page's hash as the last checkpoint left it, and the salts
    // of the log in use, whose change says that the log started afresh.
    quint64 firstPageHash = 0;
    Salts salts {};
    // The frames of the log in use that checkpoints have copied into the file.
    int checkpointedFrames = 0;
    int checkpointFrames = DefaultCheckpointFrames;
};

} // namespace TVL
