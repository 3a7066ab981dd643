#include "storage/sqlite/DatabaseBackup.h"

#include "base/Log.h"
#include "storage/sqlite/BackupStream.h"
#include "storage/sqlite/DatabaseCopy.h"

#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace TVL {

namespace {

const QString ServiceStopped = QStringLiteral("the service stopped before the copy was complete");
const QString ClientGone
    = QStringLiteral("the client closed the connection before the copy was complete");

// Makes the snapshot, opens it and removes its name, so that nothing of it stays in the
// service's directory whatever happens next. Returns the open file, or -1 with problem set.
int openSnapshot(const QString &source, const std::atomic_bool &stop, QString &problem)
{
    QString snapshot;
    problem = DatabaseCopy::copyToTemporary(source, source, snapshot, &stop);
    if (!problem.isEmpty())
        return -1;
    const int file = ::open(QFile::encodeName(snapshot).constData(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        problem = QStringLiteral("cannot open the snapshot %1: %2")
                      .arg(snapshot, QString::fromLocal8Bit(std::strerror(errno)));
    DatabaseCopy::removeWithSideFiles(snapshot);
    return file;
}

} // namespace

DatabaseBackup::~DatabaseBackup()
{
    cancel();
}

bool DatabaseBackup::start(const QString &source, int connection, QString &problem)
{
    if (isRunning()) {
        problem = QStringLiteral("another backup is under way");
        return false;
    }
    // A service killed during a snapshot leaves it, as large as the database, in its directory.
    for (const QString &stale :
        DatabaseCopy::removeStaleTemporaries(QFileInfo(source).absolutePath()))
        logInformation(
            QStringLiteral("Removed %1, left by a backup that did not finish").arg(stale));

    this->connection = connection;
    stop = false;
    cancelled = false;
    clientGone = false;
    // The client sends nothing after its request: the connection turns readable only when
    // the client goes (or sends what it should not), and either way the copy is for nobody.
    hangUp = new QSocketNotifier(qintptr(connection), QSocketNotifier::Read, this);
    connect(hangUp, &QSocketNotifier::activated, this, [this] {
        hangUp->setEnabled(false);
        clientGone = true;
        stop = true;
    });
    worker = std::thread([this, source, connection] {
        QString failed;
        const int file = openSnapshot(source, stop, failed);
        if (file >= 0) {
            failed = BackupStream::send(connection, file, stop);
            ::close(file);
        } else if (cancelled) {
            BackupStream::sendError(connection, ServiceStopped);
        } else if (!clientGone) {
            BackupStream::sendError(connection, failed);
        }
        if (!failed.isEmpty() && clientGone)
            failed = ClientGone;
        if (!cancelled)
            QMetaObject::invokeMethod(
                this, [this, failed] { complete(failed); }, Qt::QueuedConnection);
    });
    return true;
}

void DatabaseBackup::cancel()
{
    if (!isRunning())
        return;
    cancelled = true;
    stop = true;
    worker.join();
    closeConnection();
}

void DatabaseBackup::complete(const QString &problem)
{
    // Posted before a cancel that came after; the cancel has the last word.
    if (cancelled)
        return;
    // The thread posted this as its last act; joining it waits for nothing but its end.
    if (worker.joinable())
        worker.join();
    closeConnection();
    emit finished(problem);
}

void DatabaseBackup::closeConnection()
{
    // The notifier goes before its descriptor, which the next backup's may reuse.
    delete hangUp;
    hangUp = nullptr;
    ::close(connection);
    connection = -1;
}

QString DatabaseBackup::receive(const QString &target, const std::function<int(QString &)> &connect,
    const QDeadlineTimer &deadline, QStringList &removedStale)
{
    const QByteArray encoded = QFile::encodeName(target);
    struct stat status;
    // lstat, so that a dangling symbolic link counts as a file in the way too.
    if (::lstat(encoded.constData(), &status) == 0)
        return QStringLiteral("%1 already exists; it was left as it was").arg(target);
    if (errno != ENOENT && errno != ENOTDIR)
        return QStringLiteral("cannot create %1: %2")
            .arg(target, QString::fromLocal8Bit(std::strerror(errno)));
    const QFileInfo directory(QFileInfo(target).absolutePath());
    if (!directory.isDir())
        return QStringLiteral("the directory %1 does not exist").arg(directory.filePath());
    if (::access(QFile::encodeName(directory.filePath()).constData(), W_OK | X_OK) != 0)
        return QStringLiteral("the directory %1 is not writable").arg(directory.filePath());

    // A receive killed part-way leaves its temporary copy beside the target, as large as the
    // database, and nothing else would ever remove it.
    removedStale = DatabaseCopy::removeStaleTemporaries(directory.filePath());

    QString problem;
    QString temporary;
    const int file = DatabaseCopy::createTemporary(target, temporary, problem);
    if (file < 0)
        return problem;
    if (const int service = connect(problem); service >= 0) {
        problem = BackupStream::receive(service, file, deadline);
        ::close(service);
    } else if (problem.isEmpty()) {
        problem = QStringLiteral("no connection to the service");
    }
    // The service made the copy private and stand-alone; the mode is stated again here, where
    // the file is made, and the sync goes through the descriptor while it is still locked.
    if (problem.isEmpty() && ::fchmod(file, 0600) != 0)
        problem = QStringLiteral("cannot set the mode of %1: %2")
                      .arg(temporary, QString::fromLocal8Bit(std::strerror(errno)));
    if (problem.isEmpty() && ::fsync(file) != 0)
        problem = QStringLiteral("cannot sync %1: %2")
                      .arg(temporary, QString::fromLocal8Bit(std::strerror(errno)));
    if (!problem.isEmpty())
        DatabaseCopy::removeWithSideFiles(temporary);
    ::close(file);
    if (!problem.isEmpty())
        return problem;
    return DatabaseCopy::placeWithoutReplacing(temporary, target);
}

} // namespace TVL
