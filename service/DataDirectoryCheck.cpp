#include "service/DataDirectoryCheck.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace TVL {

namespace {

// Why the folder cannot be trusted, or an empty text; a folder that does not exist is sound.
QString folderProblem(const QString &folder)
{
    struct stat status;
    // Followed: a data root reached through a link is the folder the link names, and that
    // folder's owner and mode are what count.
    if (::stat(QFile::encodeName(folder).constData(), &status) != 0)
        return errno == ENOENT ? QString() : QStringLiteral("%1 cannot be examined").arg(folder);
    if (!S_ISDIR(status.st_mode))
        return QStringLiteral("%1 is not a directory").arg(folder);
    if (status.st_uid != ::geteuid() && status.st_uid != 0)
        return QStringLiteral("%1 belongs to another user (uid %2)").arg(folder).arg(status.st_uid);
    if (status.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("%1 may be written by users other than its owner (mode %2)")
            .arg(folder)
            .arg(status.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return QString();
}

} // namespace

QString DataDirectoryCheck::problem(const QString &root, const QString &directory)
{
    const QString top = QDir::cleanPath(QFileInfo(root).absoluteFilePath());
    const QString bottom = QDir::cleanPath(QFileInfo(directory).absoluteFilePath());
    QStringList folders = { top };
    const QString prefix = top.endsWith(u'/') ? top : top + u'/';
    if (bottom.startsWith(prefix)) {
        QString folder = top;
        for (const QString &part : bottom.mid(prefix.size()).split(u'/', Qt::SkipEmptyParts))
            folders.append(folder = QDir::cleanPath(folder + u'/' + part));
    }
    for (const QString &folder : folders)
        if (const QString reason = folderProblem(folder); !reason.isEmpty())
            return QStringLiteral("The data directory %1 cannot be used safely: %2")
                .arg(bottom, reason);
    return QString();
}

} // namespace TVL
