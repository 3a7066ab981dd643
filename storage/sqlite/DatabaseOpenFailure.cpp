/*
 * Finds out why a database could not be opened by trying the same kind of open itself and reading
 * errno, with the driver's text as the answer when that open succeeds.
 */
#include "storage/sqlite/DatabaseOpenFailure.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlError>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace TVL {

QString DatabaseOpenFailure::reason(const QString &path, const QSqlError &error)
{
    if (QFileInfo(path).isDir())
        return QStringLiteral("it is a directory");
    const bool existed = QFileInfo::exists(path);
    // O_CREAT tests whether a missing file could be made in its directory; O_NOFOLLOW turns a
    // symbolic link at path into an error of its own.
    const int descriptor = ::open(
        QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    ::close(descriptor);
    // A file this check made is not the service's to leave behind.
    if (!existed)
        QFile::remove(path);
    const QString driverText = error.driverText().isEmpty() ? error.text() : error.driverText();
    return driverText.isEmpty() ? QStringLiteral("the database driver gives no reason")
                                : driverText;
}

} // namespace TVL
