#pragma once

#include <QString>

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

class QSqlDatabase;
struct sqlite3;

namespace TVL {

// Keeps tvl.db and its write-ahead log a pair, and notices when the file at the database's path
// is no longer the one the service wrote.
//
// SQLite cannot tell whose log a "-wal" file is: a log left beside a file that something else
// wrote (a copy put back, whether the service ran or not) is applied to that file, and the
// result is a mix of both, often with broken indexes. In WAL mode the service itself changes the
// file only by checkpointing, so the monitor takes the checkpoints into its own hands, notes
// the file's identity (device, inode, size, modification and change times) after each, and
// keeps that note beside the database ("tvl.db-identity") for the next start. Any other change
// of the identity is someone else's.
//
// The checkpoints run on a thread of their own, on a second connection to the file, so that the
// writer's commits never wait for one: the writer's commit only asks for a checkpoint once its
// log has grown long enough. The identity and the note change only under one lock, so the file
// check never sees a checkpoint half done, and a checkpoint never starts into a file that has
// changed under the service. A checkpoint can empty the log only when no commit comes while it
// runs; a writer that never pauses makes the log grow, so past a limit its commit waits for one
// checkpoint after all.
class DatabaseFileMonitor
{
public:
    explicit DatabaseFileMonitor(const QString &databasePath);
    ~DatabaseFileMonitor();
    DatabaseFileMonitor(const DatabaseFileMonitor &) = delete;
    DatabaseFileMonitor &operator=(const DatabaseFileMonitor &) = delete;

    // Before the database is opened: a log that does not belong to the file at the path (the
    // file was changed or replaced since the service last wrote it, or is gone) is renamed to
    // "tvl.db-wal.<stamp>.orphan" and its shared-memory index removed, so that SQLite never
    // applies it. Returns the log's new name, or an empty text when the log was left alone.
    QString setAsideForeignLog(const QString &stamp);

    // Once the database is open and its schema current: takes over its checkpoints, opens the
    // checkpoints' own connection and thread, and notes the file as the service's own.
    void attach(const QSqlDatabase &database);
    // Before the database is closed in order: waits for a checkpoint under way and ends the
    // thread; the close checkpoints, which changes the file.
    void detach();

    // Whether the file at the path is still the one the service last wrote.
    bool isUnchanged() const;

    // Before the database is closed because the file at the path is no longer its own: the log
    // must go with the file it belongs to, not into the one now at the path. After the close,
    // call discardLog() to remove the log and its index.
    void abandon();
    void discardLog() const;

    // Whether the file at path is a database the service can keep: it opens, passes SQLite's
    // integrity check and has a schema version the service can use or upgrade (1 to 3).
    static bool isUsableDatabase(const QString &path);

private:
    using Identity = std::array<qint64, 5>;
    enum class NoteState { Written, Checkpointing };

    static Identity identityOf(const QString &path);
    static int walHook(void *context, sqlite3 *handle, const char *database, int frames);
    // The checkpoint thread: one checkpoint per request until told to stop.
    void runCheckpoints();
    // One passive checkpoint on the connection, under noteLock, unless the file has changed.
    void checkpoint(sqlite3 *connection);
    // Ends the checkpoint thread after any checkpoint under way, and closes its connection
    // without the checkpoint a close would make.
    void stopCheckpoints();
    // Writes the note, synced to the disk when synced is set.
    void writeNote(NoteState state, bool synced);

    const QString path;
    const QString notePath;
    sqlite3 *handle = nullptr;
    // The checkpoints' connection, used by their thread alone while it runs.
    sqlite3 *checkpointHandle = nullptr;
    std::thread checkpointThread;
    // Guards the identity and the note; held through a checkpoint.
    mutable std::mutex noteLock;
    // Guards the requests below; never held through a checkpoint, so a commit never waits.
    std::mutex requestLock;
    std::condition_variable requested;
    // Checkpoints asked for, and the last request the thread has answered.
    quint64 checkpointsRequested = 0;
    quint64 checkpointsDone = 0;
    std::condition_variable answered;
    bool stopping = false;
    // The log's length at the writer's last request; the writer's alone.
    int requestedAtFrames = 0;
    Identity identity {};
};

} // namespace TVL
