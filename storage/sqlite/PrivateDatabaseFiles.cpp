#include "storage/sqlite/PrivateDatabaseFiles.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace TVL {

namespace {

constexpr mode_t PrivateMode = 0600;

// Gives the file the private mode; a file that is missing is left missing unless create is set,
// and created then says whether it was made here.
QString makePrivate(const QString &path, bool create, bool &created)
{
    const QByteArray name = QFile::encodeName(path);
    // Non-blocking, so that something other than a file in its place cannot hold the start up.
    int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT && create) {
        fd = ::open(
            name.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, PrivateMode);
        created = fd >= 0;
    }
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT && !create)
            return QString();
        // Whoever may write the data directory may put a link in it, but the service's own
        // files are never opened through one: the link could name any file the service may
        // write.
        if (const QString target = QFile::symLinkTarget(path); error == ELOOP && !target.isEmpty())
            return QStringLiteral("%1 is a symbolic link to %2, and the service opens none of its "
                                  "files through one")
                .arg(path, target);
        return QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error)));
    }
    struct stat status;
    QString problem;
    // Something else in the file's place is SQLite's to refuse, with the usual message.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)
        && (status.st_mode & 07777) != PrivateMode && ::fchmod(fd, PrivateMode) != 0)
        problem = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    ::close(fd);
    return problem;
}

} // namespace

QString PrivateDatabaseFiles::prepare(const QString &databasePath, bool &created)
{
    created = false;
    // The identity note too: one that cannot be written (a link in its place) would silently
    // leave the next start without it, and a foreign file's log applied.
    for (const char *suffix : { "", "-wal", "-shm", "-journal", "-identity" })
        if (const QString problem
            = makePrivate(databasePath + QLatin1StringView(suffix), !*suffix, created);
            !problem.isEmpty())
            return problem;
    return QString();
}

} // namespace TVL
