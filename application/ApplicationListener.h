#pragma once

#include "application/AddressRateLimit.h"
#include "base/NetworkAllowlist.h"
#include "base/RateLimitedWarning.h"

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include <functional>

class QSocketNotifier;
class QTcpSocket;

namespace TVL {

// The listening socket for applications and who gets past it. A connection from outside the
// allowed networks, one from an address that connects too often (AddressRateLimit), or one past
// the most the service holds, is closed at once, with a Warning
// at most once a minute that says how many were; one that is admitted gets TCP keepalive, so
// a peer that vanished without a word is noticed. When the process runs out of descriptors,
// accepting pauses for a while, with one Warning, instead of failing again at every turn of
// the event loop: the socket is accepted on here, since QTcpServer takes running out of
// descriptors for a passing error and asks again at once, for as long as it lasts.
class ApplicationListener : public QObject
{
    Q_OBJECT

public:
    // openConnections tells how many admitted connections are open now.
    explicit ApplicationListener(std::function<std::size_t()> openConnections);
    ~ApplicationListener() override;

    // False when it cannot listen; errorString() then says why.
    bool listen(const QHostAddress &address, quint16 port);
    void close();
    bool isListening() const { return listening >= 0; }
    QString errorString() const { return failure; }
    // The port listened on, the system's pick for port 0; 0 when not listening.
    quint16 serverPort() const;

    void setMaximumApplications(quint32 maximum) { maximumApplications = maximum; }
    void setNetworks(const NetworkAllowlist &allowed) { networks = allowed; }

    // How long accepting pauses when no descriptor is left.
    static constexpr int DescriptorPause = 1000;
    // Keepalive: the first probe after this much silence, then one every interval; the peer is
    // given up after ProbeCount unanswered probes.
    static constexpr int KeepAliveIdleSeconds = 60;
    static constexpr int KeepAliveIntervalSeconds = 10;
    static constexpr int KeepAliveProbeCount = 6;

Q_SIGNALS:
    // A connection that got past the checks; the receiver takes it over.
    void accepted(QTcpSocket *connection);

private:
    void acceptPending();
    // Whether the connection from peer may stay; one that may not, or that is gone already, is
    // closed and counted.
    bool admit(QTcpSocket *connection, HostAddress peer);

    const std::function<std::size_t()> openConnections;
    int listening = -1;
    QSocketNotifier *notifier = nullptr;
    QTimer resumeTimer;
    quint32 maximumApplications = 1024;
    NetworkAllowlist networks;
    AddressRateLimit rate;
    QElapsedTimer clock;
    RateLimitedWarning refusedTooOften;
    RateLimitedWarning refusedAtLimit;
    RateLimitedWarning refusedOutside;
    RateLimitedWarning resetBeforeAccept;
    bool outOfDescriptors = false;
    QString failure;
};

} // namespace TVL
