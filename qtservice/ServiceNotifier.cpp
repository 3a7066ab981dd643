/*
 * Speaks the sending half of the service manager's notify protocol over a Unix datagram socket.
 * The constructor turns the variable's value into socket address bytes and opens a descriptor only
 * when that gives an address; an empty address makes send() do nothing. encode() builds the text
 * that callers pass to send(), and watchdogInterval() works out how often a keep-alive is due.
 */
#include "qtservice/ServiceNotifier.h"

#include "qtservice/EventLog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>

ServiceNotifier::ServiceNotifier(const QByteArray &socket) : address(socketAddress(socket))
{
    // If the socket cannot be made, descriptor stays -1 while the notifier counts as active, so
    // the first send() fails and logs the reason.
    if (isActive())
        descriptor = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

ServiceNotifier::~ServiceNotifier()
{
    if (descriptor >= 0)
        ::close(descriptor);
}

void ServiceNotifier::send(const QByteArray &message)
{
    if (!isActive())
        return;
    sockaddr_un target {};
    target.sun_family = AF_UNIX;
    std::memcpy(target.sun_path, address.constData(), size_t(address.size()));
    // The length covers just the bytes in use, because in an abstract name each counted byte is
    // part of the name, trailing NULs included.
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(address.size()));
    ssize_t sent;
    do {
        sent = ::sendto(descriptor, message.constData(), size_t(message.size()), MSG_NOSIGNAL,
            reinterpret_cast<const sockaddr *>(&target), length);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && !failureLogged) {
        failureLogged = true;
        EventLog::write(QtServiceBase::Warning,
            QStringLiteral("Cannot notify the service manager: %1")
                .arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
}

QByteArray ServiceNotifier::encode(const QList<Assignment> &assignments)
{
    QByteArray message;
    for (const Assignment &assignment : assignments) {
        QString value = assignment.second;
        // READY=1 and a STATUS of "a", line break, "b" become the two lines "READY=1" and
        // "STATUS=a b".
        value.replace(u'\r', u' ').replace(u'\n', u' ');
        if (!message.isEmpty())
            message += '\n';
        message += assignment.first + '=' + value.toUtf8();
    }
    return message;
}

QByteArray ServiceNotifier::socketAddress(const QByteArray &variable)
{
    constexpr qsizetype capacity = sizeof(sockaddr_un::sun_path);
    if (variable.size() < 2 || variable.size() > capacity)
        return QByteArray();
    // A path must leave one byte of sun_path for its closing NUL, which the zeroed target in
    // send() supplies; an abstract name may fill it.
    if (variable.startsWith('/'))
        return variable.size() < capacity ? variable : QByteArray();
    if (variable.startsWith('@'))
        return '\0' + variable.mid(1);
    return QByteArray();
}

int ServiceNotifier::watchdogInterval(const QByteArray &usec, const QByteArray &pid, qint64 ownPid)
{
    if (!pid.isEmpty()) {
        bool ok = false;
        if (pid.toLongLong(&ok, 10) != ownPid || !ok)
            return 0;
    }
    bool ok = false;
    const qint64 microseconds = usec.toLongLong(&ok, 10);
    if (!ok || microseconds <= 0)
        return 0;
    // 30000000 microseconds give 15000 ms. 1500 would give 0, which means off, so the result is
    // raised to at least 1.
    const qint64 interval = microseconds / 2000;
    return int(qBound(qint64(1), interval, qint64(std::numeric_limits<int>::max())));
}
