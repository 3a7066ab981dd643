/*
 * Makes a folder path level by level from the root down, so that each mkdir finds its parent in
 * place.
 */
#include "qtservice/PrivateDirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <cerrno>

bool PrivateDirectory::create(const QString &path, QStringList *made)
{
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    qsizetype end = 0;
    while (end < absolute.size()) {
        // For "/a/b" the first pass stops at 2 and makes "/a"; the second finds no slash and takes
        // all 4 characters.
        end = absolute.indexOf(u'/', end + 1);
        if (end < 0)
            end = absolute.size();
        const QByteArray folder = QFile::encodeName(absolute.left(end));
        if (::mkdir(folder.constData(), 0700) == 0) {
            // The umask may have taken bits off, never added any; the mode is stated outright.
            if (::chmod(folder.constData(), 0700) != 0)
                return false;
            if (made)
                made->append(absolute.left(end));
        } else if (errno != EEXIST) {
            return false;
        }
    }
    // EEXIST also comes back for a plain file at the last level, which only this check rejects.
    return QFileInfo(absolute).isDir();
}
