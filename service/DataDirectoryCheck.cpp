#include "service/DataDirectoryCheck.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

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

// A folder in which a name on the way to the data directory is looked up, and the last link
// followed on the way to it (empty when none was).
struct Lookup
{
    QString folder;
    QString link;
};

// Every folder in which the system looks up a name on the way to path, in order, following
// links as it does; up to the first name that does not exist yet.
std::vector<Lookup> lookups(const QString &path)
{
    std::vector<Lookup> found;
    QStringList pending
        = QDir::cleanPath(QFileInfo(path).absoluteFilePath()).split(u'/', Qt::SkipEmptyParts);
    // Without links: "" for the file system's root.
    QString current;
    QString link;
    int links = 0;
    while (!pending.isEmpty()) {
        const QString part = pending.takeFirst();
        if (part == u'.')
            continue;
        if (part == QStringLiteral("..")) {
            current.truncate(current.lastIndexOf(u'/'));
            continue;
        }
        const QString folder = current.isEmpty() ? QStringLiteral("/") : current;
        if (found.empty() || found.back().folder != folder)
            found.push_back({ folder, link });
        const QString next = current + u'/' + part;
        const QByteArray name = QFile::encodeName(next);
        struct stat status;
        if (::lstat(name.constData(), &status) != 0)
            break;
        if (S_ISLNK(status.st_mode)) {
            // As many as the system follows.
            if (++links > 40)
                break;
            char target[PATH_MAX];
            const ssize_t size = ::readlink(name.constData(), target, sizeof target);
            if (size <= 0 || size_t(size) >= sizeof target)
                break;
            const QString text = QFile::decodeName(QByteArray(target, size));
            if (text.startsWith(u'/'))
                current.clear();
            pending = text.split(u'/', Qt::SkipEmptyParts) + pending;
            link = next;
            continue;
        }
        if (!S_ISDIR(status.st_mode))
            break;
        current = next;
    }
    return found;
}

// Why a folder on the way cannot be trusted, or an empty text. Above the data root, folders
// belong to whoever set the machine up and may be links (/var/lib on another disk): only one
// that anyone may change the entries of is a risk, since anyone could then put another folder,
// or a link, in place of the one below it. The sticky bit of /tmp prevents that.
QString lookupProblem(const Lookup &lookup)
{
    struct stat status;
    if (::stat(QFile::encodeName(lookup.folder).constData(), &status) != 0
        || (status.st_mode & (S_IWOTH | S_ISVTX)) != S_IWOTH)
        return QString();
    QString reason = QStringLiteral("%1 may be written by anyone and lacks the sticky bit, so "
                                    "anyone may replace what is in it (mode %2)")
                         .arg(lookup.folder)
                         .arg(status.st_mode & 07777, 4, 8, QLatin1Char('0'));
    if (!lookup.link.isEmpty())
        reason += QStringLiteral(", reached through the link %1").arg(lookup.link);
    return reason;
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
    QString reason;
    for (const QString &folder : folders)
        if (reason.isEmpty())
            reason = folderProblem(folder);
    for (const Lookup &lookup : lookups(bottom))
        if (reason.isEmpty())
            reason = lookupProblem(lookup);
    return reason.isEmpty()
        ? QString()
        : QStringLiteral("The data directory %1 cannot be used safely: %2").arg(bottom, reason);
}

} // namespace TVL
