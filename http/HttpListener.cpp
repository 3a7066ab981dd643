/*
 * Binds a TCP server for an HTTP endpoint and takes its connections with accept4(), leaving the
 * server only to hold the listening socket. listen() sets a notifier on that socket; each
 * activation drains the backlog through admit(), which applies the descriptor reserve and the
 * connection limit, and hands what passes to the accept callback. The open count follows the
 * lifetime of the objects the callback returns. When descriptors or memory run out, the notifier
 * is switched off until resumeTimer enables it again.
 */
#include "http/HttpListener.h"

#include "base/Log.h"

#include <QSocketNotifier>
#include <QTcpServer>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace TVL {

HttpListener::HttpListener(const QString &endpoint, const QString &connection,
    int maximumConnections, QTcpServer &server, Accept accept)
    : endpoint(endpoint),
      connectionName(connection),
      maximumConnections(maximumConnections),
      server(server),
      accept(std::move(accept))
{
    resumeTimer.setSingleShot(true);
    resumeTimer.setInterval(DescriptorPauseMs);
    connect(&resumeTimer, &QTimer::timeout, this, [this] {
        if (notifier)
            notifier->setEnabled(true);
    });
}

HttpListener::~HttpListener()
{
    // Before the server's descriptor goes.
    delete notifier;
}

bool HttpListener::listen(const QHostAddress &address, quint16 port)
{
    if (!server.listen(address, port)) {
        logError(QStringLiteral("%1 %2 port %3 (TCP) cannot be listened on: %4")
                     .arg(endpoint, address.toString())
                     .arg(port)
                     .arg(server.errorString()));
        return false;
    }
    // Without this the server's own notifier would accept connections too, past the checks in
    // admit().
    server.pauseAccepting();
    rlimit limit {};
    // With a soft limit of 1024, admit() refuses descriptors from 1024 - 32 = 992 up. No limit, or
    // a failed call, gives the largest qint64, which no descriptor comes near.
    descriptorLimit = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
        ? qint64(limit.rlim_cur)
        : std::numeric_limits<qint64>::max();
    notifier = new QSocketNotifier(server.socketDescriptor(), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &HttpListener::acceptPending);
    return true;
}

quint16 HttpListener::port() const
{
    return server.serverPort();
}

QString HttpListener::urlHost(const QHostAddress &address)
{
    return address.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + address.toString() + u']'
                                                               : address.toString();
}

void HttpListener::acceptPending()
{
    // Runs until accept4() fails, normally with EAGAIN on an empty backlog; this relies on the
    // listening socket being non-blocking, as Qt makes it.
    for (;;) {
        sockaddr_storage from {};
        socklen_t length = sizeof from;
        const int descriptor = ::accept4(int(server.socketDescriptor()),
            reinterpret_cast<sockaddr *>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection waits in the backlog; asking again at once would only spin.
                notifier->setEnabled(false);
                resumeTimer.start();
            }
            // After other errors the notifier stays enabled, so connections still waiting activate
            // it again.
            return;
        }
        const QHostAddress peer(reinterpret_cast<const sockaddr *>(&from));
        if (!admit(descriptor, peer)) {
            ::close(descriptor);
            continue;
        }
        // From this call on the descriptor belongs to the callback, also when it returns null, so
        // it is not closed here.
        if (QObject *connection = accept(descriptor, peer)) {
            ++open;
            // With this as the context, the connection is dropped when the listener goes first,
            // and the count is not touched afterwards.
            connect(connection, &QObject::destroyed, this, [this] { --open; });
        }
    }
}

bool HttpListener::admit(int descriptor, const QHostAddress &peer)
{
    // The system gives the lowest free number: every descriptor below this one is open, so one
    // this near the limit leaves fewer than the reserve.
    if (descriptor >= descriptorLimit - ReservedDescriptors) {
        if (const qint64 count = refusedForReserve.occurred())
            logWarning(QStringLiteral("%1 from %2 refused: descriptor %3 is within %4 of the "
                                      "limit of %5 open files, which are kept for the control "
                                      "socket and the database (%6 refused since the last "
                                      "report)")
                           .arg(connectionName, peer.toString())
                           .arg(descriptor)
                           .arg(ReservedDescriptors)
                           .arg(descriptorLimit)
                           .arg(count));
        return false;
    }
    if (open >= maximumConnections) {
        if (const qint64 count = refusedAtLimit.occurred())
            logWarning(QStringLiteral("%1 from %2 refused: %3 are open, the most the endpoint "
                                      "holds (%4 refused since the last report)")
                           .arg(connectionName, peer.toString())
                           .arg(open)
                           .arg(count));
        return false;
    }
    return true;
}

} // namespace TVL
