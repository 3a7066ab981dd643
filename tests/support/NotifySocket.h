#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QDeadlineTimer>
#include <QFile>
#include <QString>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The service manager's end of the notify protocol: a Unix datagram socket at a path, for
// NOTIFY_SOCKET, that keeps every message the service sends. Usable from any one thread.
class NotifySocket
{
public:
    explicit NotifySocket(const QString &path) : socketPath(path)
    {
        const QByteArray name = QFile::encodeName(path);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (size_t(name.size()) >= sizeof address.sun_path)
            return;
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        descriptor = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (descriptor >= 0
            && ::bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(descriptor);
            descriptor = -1;
        }
    }
    ~NotifySocket()
    {
        if (descriptor >= 0)
            ::close(descriptor);
    }
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    bool isValid() const { return descriptor >= 0; }
    QString path() const { return socketPath; }

    // Every message so far, in arrival order, after reading those waiting.
    QByteArrayList messages()
    {
        drain();
        return received;
    }
    // Whether some message so far holds the assignment line (such as "READY=1").
    bool hasLine(const QByteArray &line) { return indexOf(line) >= 0; }
    // The index of the first message from `from` on that holds the line, or -1.
    qsizetype indexOf(const QByteArray &line, qsizetype from = 0)
    {
        drain();
        for (qsizetype i = from; i < received.size(); ++i) {
            if (received.at(i).split('\n').contains(line))
                return i;
        }
        return -1;
    }
    // The value of the first assignment NAME=... in the messages so far, or a null array.
    QByteArray value(const QByteArray &name)
    {
        drain();
        for (const QByteArray &message : std::as_const(received)) {
            for (const QByteArray &line : message.split('\n')) {
                if (line.startsWith(name + '='))
                    return line.mid(name.size() + 1);
            }
        }
        return QByteArray();
    }
    // For a thread without an event loop: waits until a message from `from` on holds the line;
    // returns its index, or -1 when timeoutMs passes first.
    qsizetype waitForLine(const QByteArray &line, int timeoutMs, qsizetype from = 0)
    {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            const qsizetype index = indexOf(line, from);
            if (index >= 0)
                return index;
            const int remaining = int(deadline.remainingTime());
            if (remaining <= 0)
                return -1;
            pollfd entry { descriptor, POLLIN, 0 };
            // A signal for the service may interrupt the wait; only the deadline ends it.
            if (::poll(&entry, 1, remaining) < 0 && errno != EINTR)
                return -1;
        }
    }

private:
    void drain()
    {
        char buffer[4096];
        ssize_t n;
        while (descriptor >= 0 && (n = ::recv(descriptor, buffer, sizeof buffer, 0)) >= 0)
            received.append(QByteArray(buffer, n));
    }

    QString socketPath;
    int descriptor = -1;
    QByteArrayList received;
};
