/*
 * Carries one request line and one answer line over a Unix domain socket with blocking polls.
 * connectTo() checks the path and yields a non-blocking descriptor, open() writes the request to
 * it, and send() reads on until a line feed. A single deadline set in send() covers writing and
 * reading together, so a slow request leaves less time for the answer. After a failure the
 * descriptor is closed before the reply goes back.
 */
#include "qtservice/ControlClient.h"

#include "qtservice/ControlRequest.h"

#include <QDeadlineTimer>
#include <QFile>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A connected socket, or -1 with the error in *error.
int connectTo(const QString &path, int *error)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address {};
    // The name must leave room for a terminating zero, which the zeroed address supplies: with the
    // 108 bytes of Linux, 107 is the longest.
    if (size_t(name.size()) >= sizeof address.sun_path) {
        *error = ENAMETOOLONG;
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    // connect() follows a link; a socket reached through one, or set up by another user, may
    // answer for a process that is not the service.
    struct stat status;
    // A failing lstat() decides nothing: connect() then gives the reason itself, such as ENOENT,
    // which isNotListening() knows.
    if (::lstat(name.constData(), &status) == 0
        && (S_ISLNK(status.st_mode) || (status.st_uid != ::geteuid() && status.st_uid != 0))) {
        *error = S_ISLNK(status.st_mode) ? ELOOP : EPERM;
        return -1;
    }
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) {
        *error = errno;
        return -1;
    }
    int result;
    do {
        result
            = ::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        *error = errno;
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

bool isNotListening(int error)
{
    return error == ENOENT || error == ECONNREFUSED || error == ENOTDIR;
}

// Waits for events on descriptor until the deadline; false on timeout or error.
bool waitFor(int descriptor, short events, const QDeadlineTimer &deadline)
{
    pollfd entry { descriptor, events, 0 };
    for (;;) {
        // The time left is taken anew after each interruption, so signals cannot stretch the wait.
        // Once the deadline has passed it is 0, and poll() only looks.
        const int result = ::poll(&entry, 1, int(deadline.remainingTime()));
        if (result > 0)
            return true;
        if (result == 0 || errno != EINTR)
            return false;
    }
}

} // namespace

int ControlClient::open(
    const QString &path, const QByteArray &request, Reply &reply, const QDeadlineTimer &deadline)
{
    int error = 0;
    const int descriptor = connectTo(path, &error);
    if (descriptor < 0) {
        reply.outcome = isNotListening(error) ? NotRunning : Unreachable;
        reply.problem = QStringLiteral("%1: %2").arg(path, errorText(error));
        return -1;
    }

    // Set ahead for the failures below and in send(), which then only fill in the problem; a
    // complete answer line alone changes it to Answered.
    reply.outcome = Unreachable;
    qsizetype sent = 0;
    while (sent < request.size()) {
        if (!waitFor(descriptor, POLLOUT, deadline)) {
            reply.problem = QStringLiteral("%1: no room to send the request").arg(path);
            ::close(descriptor);
            return -1;
        }
        // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error; otherwise SIGPIPE would
        // end the process.
        const ssize_t n = ::send(
            descriptor, request.constData() + sent, size_t(request.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
            reply.problem = QStringLiteral("%1: %2").arg(path, errorText(errno));
            ::close(descriptor);
            return -1;
        }
        sent += qMax<ssize_t>(n, 0);
    }
    return descriptor;
}

ControlClient::Reply ControlClient::send(
    const QString &path, const QByteArray &request, int timeoutMs)
{
    Reply reply;
    const QDeadlineTimer deadline(timeoutMs);
    const int descriptor = open(path, request, reply, deadline);
    if (descriptor < 0)
        return reply;

    QByteArray answer;
    // The size bound stops a peer that never sends a line feed; the last read can pass it by up to
    // one buffer.
    while (!answer.contains('\n') && answer.size() <= ControlRequest::MaximumAnswerLength) {
        if (!waitFor(descriptor, POLLIN, deadline)) {
            reply.problem = QStringLiteral("%1: no answer").arg(path);
            ::close(descriptor);
            return reply;
        }
        char buffer[4096];
        const ssize_t n = ::recv(descriptor, buffer, sizeof buffer, 0);
        // The peer closed. Without a line feed by now, the answer is reported as incomplete below.
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            reply.problem = QStringLiteral("%1: %2").arg(path, errorText(errno));
            ::close(descriptor);
            return reply;
        }
        answer.append(buffer, n);
    }
    ::close(descriptor);

    const qsizetype end = answer.indexOf('\n');
    if (end < 0) {
        reply.problem = QStringLiteral("%1: the answer is incomplete").arg(path);
        return reply;
    }
    reply.outcome = Answered;
    reply.answer = answer.left(end);
    return reply;
}

// Errors other than those of isNotListening() count as listening, so a full backlog (EAGAIN) or a
// denied permission (EACCES) does not make the path look free.
bool ControlClient::isListening(const QString &path)
{
    int error = 0;
    const int descriptor = connectTo(path, &error);
    if (descriptor < 0)
        return !isNotListening(error);
    ::close(descriptor);
    return true;
}
