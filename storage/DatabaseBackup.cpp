#include "storage/DatabaseBackup.h"

#include "base/Log.h"
#include "storage/DatabaseCopy.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace TVL {

DatabaseBackup::~DatabaseBackup()
{
    cancel();
}

bool DatabaseBackup::start(const QString &source, const QString &target, QString &problem)
{
    if (isRunning()) {
        problem = QStringLiteral("another backup is under way");
        return false;
    }
    struct stat status;
    // lstat, so that a dangling symbolic link counts as a file in the way too.
    if (::lstat(QFile::encodeName(target).constData(), &status) == 0) {
        problem = QStringLiteral("%1 already exists; it was left as it was").arg(target);
        return false;
    }
    const QFileInfo directory(QFileInfo(target).absolutePath());
    if (!directory.isDir()) {
        problem = QStringLiteral("the directory %1 does not exist").arg(directory.filePath());
        return false;
    }
    if (::access(QFile::encodeName(directory.filePath()).constData(), W_OK | X_OK) != 0) {
        problem = QStringLiteral("the directory %1 is not writable").arg(directory.filePath());
        return false;
    }

    // A backup killed part-way (with the service) leaves its temporary copy beside the target,
    // as large as the database, and nothing else would ever remove it.
    for (const QString &stale : DatabaseCopy::removeStaleTemporaries(directory.filePath()))
        logInformation(
            QStringLiteral("Removed %1, left by a backup that did not finish").arg(stale));

    cancelled = false;
    worker = std::thread([this, source, target] {
        QString temporary;
        QString failed = DatabaseCopy::copyToTemporary(source, target, temporary, &cancelled);
        if (failed.isEmpty())
            failed = DatabaseCopy::placeWithoutReplacing(temporary, target);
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
    worker.join();
}

void DatabaseBackup::complete(const QString &problem)
{
    // Posted before a cancel that came after; the cancel has the last word.
    if (cancelled)
        return;
    // The thread posted this as its last act; joining it waits for nothing but its end.
    if (worker.joinable())
        worker.join();
    emit finished(problem);
}

} // namespace TVL
