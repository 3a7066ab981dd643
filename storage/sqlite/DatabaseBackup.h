#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <thread>

class QSocketNotifier;

namespace TVL {

// A backup of the live database, made in two processes. The service's end (start()) makes one
// at a time on a thread of its own, so that the event loop goes on serving registrations
// meanwhile: it reads the file through a connection of its own (see DatabaseCopy), which in
// write-ahead-log mode holds no writer back, into a snapshot in the service's own directory,
// and sends that on the control connection (see BackupStream). The copy is the database as
// committed when the backup began, so it holds every registration acknowledged before. The
// command's end (receive()) writes what comes beside the target under a temporary name, checks
// it, syncs it, and only then gives it the target's name, never replacing a file. The service
// thus never writes where a caller asked, and the file is made with the caller's rights.
class DatabaseBackup : public QObject
{
    Q_OBJECT

public:
    DatabaseBackup() = default;
    // Cancels a backup under way and waits for its thread.
    ~DatabaseBackup() override;
    Q_DISABLE_COPY_MOVE(DatabaseBackup)

    // Starts sending a copy of the database file at source on connection, a connected
    // non-blocking stream socket this object then owns and closes. The snapshot is made in
    // source's directory, and its name is gone before the first byte is sent. Refuses at once,
    // with the reason in problem, when a backup is under way (connection is then left to the
    // caller). Otherwise finished() follows, exactly once, on this object's thread. A peer that
    // closes the connection stops the copy at once.
    bool start(const QString &source, int connection, QString &problem);
    bool isRunning() const { return worker.joinable(); }
    // Stops a backup under way and waits for its thread; finished() is not emitted. A client
    // still waiting for the copy to begin is told that the service stopped.
    void cancel();

    // The command's end: removes what earlier receives killed part-way left beside target
    // (named in removedStale), checks that target can be made, calls connect for the
    // service's connection (-1 with the reason in its argument when there is none), and
    // writes what comes to target. Returns an empty text when target is in place and synced,
    // else what went wrong; target is then not there.
    static QString receive(const QString &target, const std::function<int(QString &)> &connect,
        const QDeadlineTimer &deadline, QStringList &removedStale);

signals:
    // problem is empty when the whole copy was sent, else what went wrong.
    void finished(const QString &problem);

private:
    void complete(const QString &problem);
    void closeConnection();

    std::thread worker;
    int connection = -1;
    QSocketNotifier *hangUp = nullptr;
    // Set by cancel(), or when the peer went; the thread stops at its next step.
    std::atomic_bool stop = false;
    std::atomic_bool cancelled = false;
    std::atomic_bool clientGone = false;
};

} // namespace TVL
