/*
 * Accepts IPv4 TCP connections on a non-blocking socket and passes those that meet its checks on
 * through accepted(). The notifier wakes acceptPending(), which takes connections until accept
 * fails; admit() then keeps or closes each one. When descriptors or buffers run out, the notifier
 * is switched off and a single-shot timer switches it on again, while the waiting connections stay
 * in the backlog.
 */
#include "application/ApplicationListener.h"

#include "base/Log.h"

#include <QTcpSocket>

#include <QSocketNotifier>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace TVL {

namespace {

void enableKeepAlive(QTcpSocket *connection)
{
    connection->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    // The system's default waits two hours before the first probe.
    const int fd = int(connection->socketDescriptor());
    // These apply to this socket alone: 60 seconds of silence, then 6 probes 10 seconds apart, so
    // a vanished peer is given up after about 120 seconds.
    for (const auto &[option, value] :
        { std::pair { TCP_KEEPIDLE, ApplicationListener::KeepAliveIdleSeconds },
            std::pair { TCP_KEEPINTVL, ApplicationListener::KeepAliveIntervalSeconds },
            std::pair { TCP_KEEPCNT, ApplicationListener::KeepAliveProbeCount } })
        ::setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value);
}

} // namespace

ApplicationListener::ApplicationListener(std::function<std::size_t()> openConnections)
    : openConnections(std::move(openConnections))
{
    // Times for the rate limit count from here; the clock is monotonic, so setting the system's
    // time neither fills nor stalls the buckets.
    clock.start();
    resumeTimer.setSingleShot(true);
    resumeTimer.setInterval(DescriptorPause);
    connect(&resumeTimer, &QTimer::timeout, this, [this] {
        if (notifier)
            notifier->setEnabled(true);
    });
}

ApplicationListener::~ApplicationListener()
{
    close();
}

bool ApplicationListener::listen(const QHostAddress &address, quint16 port)
{
    bool ipv4 = false;
    const quint32 value = address.toIPv4Address(&ipv4);
    // Non-blocking, so that the accept loop gets an error once the backlog is empty instead of
    // stopping the event loop.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(value);
    // As QTcpServer does: a restart need not wait for the old connections' TIME_WAIT.
    const int on = 1;
    // The tests stop at the first that fails, so errno still belongs to it. A wrong address family
    // sets no errno and needs a text of its own.
    if (fd < 0 || !ipv4 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || ::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0
        || ::listen(fd, SOMAXCONN) != 0) {
        // The errno of the call that failed, before close() can change it.
        failure = !ipv4 && fd >= 0 ? QStringLiteral("the address is not an IPv4 address")
                                   : QString::fromLocal8Bit(std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    listening = fd;
    notifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &ApplicationListener::acceptPending);
    return true;
}

quint16 ApplicationListener::serverPort() const
{
    sockaddr_in local {};
    socklen_t length = sizeof local;
    if (listening < 0
        || ::getsockname(listening, reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

void ApplicationListener::close()
{
    resumeTimer.stop();
    // Before the descriptor is closed: its number may be given out again, and the notifier would
    // then watch a stranger's.
    delete notifier;
    notifier = nullptr;
    if (listening >= 0)
        ::close(listening);
    listening = -1;
}

// Any failure of accept ends the loop, an empty backlog being the usual one. The notifier fires
// again as long as something waits, so nothing is lost by returning early.
void ApplicationListener::acceptPending()
{
    for (;;) {
        // The address as accept gives it: a peer that reset while the connection waited in the
        // backlog has none left for the socket to report, but accept still names it.
        sockaddr_in peer {};
        socklen_t peerLength = sizeof peer;
        const int fd = ::accept4(listening, reinterpret_cast<sockaddr *>(&peer), &peerLength,
            SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection waits in the backlog until a descriptor is free.
                notifier->setEnabled(false);
                resumeTimer.start();
                // One warning for a whole shortage: the flag stays set over the retries until a
                // connection is accepted.
                if (!outOfDescriptors)
                    logWarning(QStringLiteral("Out of file descriptors: application connections "
                                              "are not accepted while %1 are open; trying again "
                                              "every %2 ms")
                                   .arg(openConnections())
                                   .arg(DescriptorPause));
                outOfDescriptors = true;
            }
            return;
        }
        if (outOfDescriptors) {
            outOfDescriptors = false;
            logInformation(QStringLiteral("Accepting application connections again"));
        }
        // It has no parent: admit() deletes it when refused, otherwise the receiver of accepted()
        // owns it.
        auto *connection = new QTcpSocket;
        if (!connection->setSocketDescriptor(qintptr(fd))) {
            ::close(fd);
            delete connection;
            continue;
        }
        if (admit(connection, HostAddress(ntohl(peer.sin_addr.s_addr))))
            Q_EMIT accepted(connection);
    }
}

// The order counts: an address outside the networks gets no bucket in the rate table, while one
// refused at the limit has already spent a token.
bool ApplicationListener::admit(QTcpSocket *connection, HostAddress peer)
{
    if (!networks.admits(peer)) {
        if (const qint64 count = refusedOutside.occurred())
            logWarning(QStringLiteral("Application connection from %1 refused: outside "
                                      "applicationNetworks (%2 refused since the last report)")
                           .arg(peer.toString())
                           .arg(count));
    } else if (!rate.admit(peer.toIPv4Address(), clock.elapsed())) {
        if (const qint64 count = refusedTooOften.occurred())
            logWarning(QStringLiteral("Application connection from %1 refused: more than %2 "
                                      "connections at once, or %3 a second, from that address "
                                      "(%4 refused since the last report)")
                           .arg(peer.toString())
                           .arg(AddressRateLimit::Burst)
                           .arg(AddressRateLimit::PerSecond)
                           .arg(count));
    } else if (openConnections() >= maximumApplications) {
        // The new connection is not in the count yet: with a maximum of 1024 it is taken while
        // 1023 are open and refused at 1024.
        if (const qint64 count = refusedAtLimit.occurred())
            logWarning(QStringLiteral("Application connection from %1 refused: %2 are connected, "
                                      "maximumApplications (%3 refused since the last report)")
                           .arg(peer.toString())
                           .arg(openConnections())
                           .arg(count));
    } else if (connection->peerAddress().isNull()) {
        if (const qint64 count = resetBeforeAccept.occurred())
            logInformation(QStringLiteral("Application connection from %1 was reset before it "
                                          "was accepted (%2 since the last report)")
                               .arg(peer.toString())
                               .arg(count));
    } else {
        enableKeepAlive(connection);
        return true;
    }
    // abort() gives the descriptor back at once; the object itself goes when the event loop runs.
    connection->abort();
    connection->deleteLater();
    return false;
}

} // namespace TVL
