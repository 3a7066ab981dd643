#include "service/MetricsServer.h"

#include "base/Log.h"
#include "service/MetricsConnection.h"

#include <QSocketNotifier>
#include <QTcpSocket>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace TVL {

MetricsServer::MetricsServer(
    std::function<QByteArray()> exposition, std::function<QString()> unreadiness)
    : exposition(std::move(exposition)), unreadiness(std::move(unreadiness))
{
    resumeTimer.setSingleShot(true);
    resumeTimer.setInterval(DescriptorPauseMs);
    connect(&resumeTimer, &QTimer::timeout, this, [this] {
        if (notifier)
            notifier->setEnabled(true);
    });
}

MetricsServer::~MetricsServer()
{
    // Before the count they keep goes, and the notifier before the listener's descriptor.
    qDeleteAll(findChildren<MetricsConnection *>(Qt::FindDirectChildrenOnly));
    delete notifier;
}

bool MetricsServer::listen(const QHostAddress &address, quint16 port)
{
    if (!listener.listen(address, port)) {
        logError(QStringLiteral("Metrics endpoint %1 port %2 (TCP) cannot be listened on: %3")
                     .arg(address.toString())
                     .arg(port)
                     .arg(listener.errorString()));
        return false;
    }
    listener.pauseAccepting();
    rlimit limit {};
    descriptorLimit = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
        ? qint64(limit.rlim_cur)
        : std::numeric_limits<qint64>::max();
    notifier = new QSocketNotifier(listener.socketDescriptor(), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &MetricsServer::acceptPending);
    logInformation(QStringLiteral("Metrics endpoint: http://%1:%2/metrics")
                       .arg(address.protocol() == QAbstractSocket::IPv6Protocol
                               ? u'[' + address.toString() + u']'
                               : address.toString())
                       .arg(listener.serverPort()));
    return true;
}

void MetricsServer::acceptPending()
{
    for (;;) {
        sockaddr_storage from {};
        socklen_t length = sizeof from;
        const int descriptor = ::accept4(int(listener.socketDescriptor()),
            reinterpret_cast<sockaddr *>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection waits in the backlog; asking again at once would only spin.
                notifier->setEnabled(false);
                resumeTimer.start();
            }
            return;
        }
        if (!admit(descriptor, QHostAddress(reinterpret_cast<const sockaddr *>(&from)))) {
            ::close(descriptor);
            continue;
        }
        auto *socket = new QTcpSocket;
        if (!socket->setSocketDescriptor(descriptor)) {
            ::close(descriptor);
            delete socket;
            continue;
        }
        ++open;
        auto *connection = new MetricsConnection(socket, exposition, unreadiness, this);
        connect(connection, &QObject::destroyed, this, [this] { --open; });
    }
}

bool MetricsServer::admit(int descriptor, const QHostAddress &peer)
{
    // The system gives the lowest free number: every descriptor below this one is open, so one
    // this near the limit leaves fewer than the reserve.
    if (descriptor >= descriptorLimit - ReservedDescriptors) {
        if (const qint64 count = refusedForReserve.occurred())
            logWarning(QStringLiteral("Metrics connection from %1 refused: descriptor %2 is "
                                      "within %3 of the limit of %4 open files, which are kept "
                                      "for the control socket and the database (%5 refused "
                                      "since the last report)")
                           .arg(peer.toString())
                           .arg(descriptor)
                           .arg(ReservedDescriptors)
                           .arg(descriptorLimit)
                           .arg(count));
        return false;
    }
    if (open >= MaximumConnections) {
        if (const qint64 count = refusedAtLimit.occurred())
            logWarning(QStringLiteral("Metrics connection from %1 refused: %2 are open, the "
                                      "most the endpoint holds (%3 refused since the last "
                                      "report)")
                           .arg(peer.toString())
                           .arg(open)
                           .arg(count));
        return false;
    }
    return true;
}

} // namespace TVL
