#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <thread>

namespace TVL {

// One backup of the live database at a time, written by a thread of its own so that the event
// loop goes on serving registrations meanwhile. The thread reads the file through a connection
// of its own (see DatabaseCopy), which in write-ahead-log mode holds no writer back: the copy
// is the database as committed when the backup began, so it holds every registration
// acknowledged before. The copy goes beside the target under a temporary name, is synced, and
// only then takes the target's name, never replacing a file; the directory is synced last.
class DatabaseBackup : public QObject
{
    Q_OBJECT

public:
    DatabaseBackup() = default;
    // Cancels a backup under way and waits for its thread.
    ~DatabaseBackup() override;
    Q_DISABLE_COPY_MOVE(DatabaseBackup)

    // Starts copying the database file at source to target, an absolute path. Refuses at once,
    // with the reason in problem, when a backup is under way, target exists or its directory
    // is not a writable directory. Otherwise finished() follows, exactly once, on this
    // object's thread.
    bool start(const QString &source, const QString &target, QString &problem);
    bool isRunning() const { return worker.joinable(); }
    // Stops a backup under way and waits for its thread; finished() is not emitted. A copy not
    // yet in place is removed; one that took its name just before stays.
    void cancel();

signals:
    // problem is empty when the copy is in place and synced, else what went wrong.
    void finished(const QString &problem);

private:
    void complete(const QString &problem);

    std::thread worker;
    std::atomic_bool cancelled = false;
};

} // namespace TVL
