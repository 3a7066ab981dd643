/*
 * Lets one process at a time hold a file, by an flock() that lasts as long as the descriptor stays
 * open. acquire() never waits: it either takes the lock and writes its process id into the file,
 * or reads the holder's id from there. The kernel drops the lock when the process ends, so a file
 * left behind blocks nobody.
 */
#include "qtservice/InstanceLock.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The decimal process id at the start of the file, or 0.
qint64 readPid(int descriptor)
{
    char buffer[32] = {};
    const ssize_t n = ::pread(descriptor, buffer, sizeof buffer - 1, 0);
    if (n <= 0)
        return 0;
    bool ok = false;
    const qint64 pid = QByteArray(buffer, n).trimmed().toLongLong(&ok, 10);
    return ok && pid > 0 ? pid : 0;
}

} // namespace

InstanceLock::~InstanceLock()
{
    release();
}

InstanceLock::Outcome InstanceLock::acquire(const QString &path)
{
    // A lock still held through the old descriptor would make the new flock() on the same file
    // fail.
    release();
    const QByteArray name = QFile::encodeName(path);
    // Never truncated on open: the holder's pid must still be there for the one refused.
    descriptor = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) {
        // Saved at once, since looking up the link's target may change errno.
        const int error = errno;
        // A link could name any file the service may write, or one another process locks.
        if (const QString target = QFile::symLinkTarget(path); error == ELOOP && !target.isEmpty())
            failure = QStringLiteral("%1 is a symbolic link to %2, and the service opens none of "
                                     "its files through one")
                          .arg(path, target);
        else
            failure = QStringLiteral("%1: %2").arg(path, errorText(error));
        return Failed;
    }
    int result;
    do
        result = ::flock(descriptor, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK)
            holderPid = readPid(descriptor);
        else
            failure = QStringLiteral("%1: %2").arg(path, errorText(error));
        ::close(descriptor);
        descriptor = -1;
        return error == EWOULDBLOCK ? HeldByAnother : Failed;
    }
    const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid()) + '\n';
    // Emptied first: "123" written over "98765" would leave "123", a line feed and "5", which
    // readPid() takes for no number and gives 0.
    if (::ftruncate(descriptor, 0) != 0
        || ::pwrite(descriptor, pid.constData(), size_t(pid.size()), 0) != pid.size()) {
        failure = QStringLiteral("%1: %2").arg(path, errorText(errno));
        release();
        return Failed;
    }
    return Acquired;
}

void InstanceLock::release()
{
    // Closing drops the lock. The file stays, as removing it would let two processes lock
    // different files under one path.
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
}
