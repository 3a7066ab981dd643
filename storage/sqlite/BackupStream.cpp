#include "storage/sqlite/BackupStream.h"

#include <QCryptographicHash>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace TVL {

namespace {

// How often a blocked sender looks whether it is to stop.
constexpr int StopCheckMs = 50;
// How much of a received copy may wait in memory before it is written out to disk: as much as
// one step of the snapshot.
constexpr qint64 WriteOutBytes = 4 * 1024 * 1024;
// The longest line of the stream: "error <reason>" with a long path in it.
constexpr qsizetype MaximumLineLength = 8192;

QString systemError(int error = errno)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString sendAll(int connection, const char *data, size_t size, const std::atomic_bool &stop)
{
    while (size > 0) {
        if (stop.load())
            return QStringLiteral("the copy was stopped");
        const ssize_t sent = ::send(connection, data, size, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            size -= size_t(sent);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return errno == EPIPE || errno == ECONNRESET
                ? QStringLiteral("the client closed the connection before the copy was complete")
                : QStringLiteral("cannot send the copy: %1").arg(systemError());
        pollfd entry { connection, POLLOUT, 0 };
        ::poll(&entry, 1, StopCheckMs);
    }
    return QString();
}

// Reads from connection into buffer, at most wanted bytes, waiting up to the deadline. Returns
// the count, 0 at the end of the stream, -1 with problem set on failure.
ssize_t readSome(
    int connection, char *buffer, size_t wanted, const QDeadlineTimer &deadline, QString &problem)
{
    for (;;) {
        const ssize_t n = ::recv(connection, buffer, wanted, 0);
        if (n >= 0)
            return n;
        if (errno != EINTR && errno != EAGAIN) {
            problem = QStringLiteral("cannot read the copy: %1").arg(systemError());
            return -1;
        }
        pollfd entry { connection, POLLIN, 0 };
        if (errno == EAGAIN && ::poll(&entry, 1, int(deadline.remainingTime())) == 0) {
            problem = QStringLiteral("the service sent nothing more in time");
            return -1;
        }
    }
}

// One line of the stream, without its line feed, read a byte at a time so that nothing of
// what follows it is taken.
bool readLine(int connection, QByteArray &line, const QDeadlineTimer &deadline, QString &problem,
    const QString &endedEarly)
{
    line.clear();
    char c = 0;
    while (line.size() < MaximumLineLength) {
        const ssize_t n = readSome(connection, &c, 1, deadline, problem);
        if (n < 0)
            return false;
        if (n == 0) {
            problem = endedEarly;
            return false;
        }
        if (c == '\n')
            return true;
        line.append(c);
    }
    problem = QStringLiteral("the service's answer is too long");
    return false;
}

} // namespace

QString BackupStream::send(int connection, int file, const std::atomic_bool &stop)
{
    struct stat status;
    if (::fstat(file, &status) != 0)
        return QStringLiteral("cannot read the copy: %1").arg(systemError());
    const QByteArray header = "copy " + QByteArray::number(qint64(status.st_size)) + '\n';
    if (QString problem = sendAll(connection, header.constData(), size_t(header.size()), stop);
        !problem.isEmpty())
        return problem;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::vector<char> buffer(BufferSize);
    off_t offset = 0;
    while (offset < status.st_size) {
        const ssize_t n = ::pread(file, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return QStringLiteral("cannot read the copy: %1")
                .arg(n == 0 ? QStringLiteral("it ended early") : systemError());
        hash.addData(QByteArrayView(buffer.data(), n));
        if (QString problem = sendAll(connection, buffer.data(), size_t(n), stop);
            !problem.isEmpty())
            return problem;
        offset += n;
    }
    const QByteArray trailer = "done " + hash.result().toHex() + '\n';
    return sendAll(connection, trailer.constData(), size_t(trailer.size()), stop);
}

void BackupStream::sendError(int connection, const QString &problem)
{
    QString text = problem;
    text.replace(u'\n', u' ').replace(u'\r', u' ');
    const QByteArray line = "error " + text.toUtf8().left(MaximumLineLength - 8) + '\n';
    while (::send(connection, line.constData(), size_t(line.size()), MSG_NOSIGNAL) < 0
        && errno == EINTR) { }
}

QString BackupStream::receive(int connection, int file, const QDeadlineTimer &deadline)
{
    QString problem;
    QByteArray line;
    if (!readLine(connection, line, deadline, problem,
            QStringLiteral("the service closed the connection without sending a copy")))
        return problem;
    if (line.startsWith("error "))
        return QString::fromUtf8(line.mid(6));
    bool ok = false;
    const qint64 size = line.startsWith("copy ") ? line.mid(5).toLongLong(&ok) : -1;
    if (!ok || size < 0)
        return QStringLiteral("the service sent something else than a copy: %1")
            .arg(QString::fromUtf8(line.left(80)));

    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::vector<char> buffer(BufferSize);
    qint64 received = 0;
    qint64 unsynced = 0;
    while (received < size) {
        const ssize_t n = readSome(connection, buffer.data(),
            size_t(qMin<qint64>(qint64(buffer.size()), size - received)), deadline, problem);
        if (n < 0)
            return problem;
        if (n == 0)
            return QStringLiteral("the service closed the connection after %1 of %2 bytes")
                .arg(received)
                .arg(size);
        hash.addData(QByteArrayView(buffer.data(), n));
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(file, buffer.data() + written, size_t(n - written));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return QStringLiteral("cannot write the copy: %1").arg(systemError());
            written += w;
        }
        received += n;
        // Written out as it comes, as the service's snapshot is: 122 MB of dirty pages flushed
        // at once by the closing sync held the live database's syncs back for 190 ms.
        if ((unsynced += n) >= WriteOutBytes) {
            ::sync_file_range(file, 0, 0,
                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            unsynced = 0;
        }
    }
    if (!readLine(connection, line, deadline, problem,
            QStringLiteral("the service closed the connection before the copy's checksum")))
        return problem;
    if (line != "done " + hash.result().toHex())
        return QStringLiteral("the copy does not match the checksum the service sent");
    return QString();
}

} // namespace TVL
