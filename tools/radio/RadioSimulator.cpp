/*
 * Plays many radios towards one registration service over UDP, each from a socket of its own, and
 * deregisters them at the end. All work runs from Qt's event loop, so the shared queues, flags and
 * counters need no locks. request() marks a radio as wanted, sendWaiting() moves it from waiting
 * into flight while the window has room, and an acknowledgement or the last timeout takes it to
 * settle(), which frees its slot. Once stop() has set stopping, no further registration leaves,
 * and ticks work through the radios with deregistrations until the summary is printed.
 */
#include "RadioSimulator.h"

#include "RadioDatagrams.h"
#include "ToolArguments.h"
#include "base/IdentifierText.h"

#include <QHostInfo>

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace TVL {

namespace {

// Expects host byte order, as QHostAddress(quint32) does: 0x7F000001 >> 24 is 127, so the whole
// 127 block counts, not one address alone.
bool isLoopback(quint32 address)
{
    return address >> 24 == 127;
}

// An acknowledgement not there within this time is asked for again.
constexpr int AckTimeoutMs = 1000;
// Tries of one registration before it counts as unacknowledged.
constexpr int MaxAttempts = 3;
// A secondary registration lapses 17 s after it was made; renewing at 10 s leaves room.
constexpr int RenewalIntervalMs = 10000;
// Deregistrations have no acknowledgement to pace them, so they go out one window per tick,
// which leaves the service time to read them.
constexpr int DeregistrationTickMs = 10;

} // namespace

RadioSimulator::RadioSimulator(const RadioOptions &options) : options(options)
{
    // Single shot, because the timer stands for the oldest live entry of inFlight only;
    // armAckTimer() works out the next interval each time.
    ackTimer.setSingleShot(true);
    renewalTimer.setInterval(RenewalIntervalMs);
    deregistrationTimer.setInterval(DeregistrationTickMs);
    connect(&ackTimer, &QTimer::timeout, this, &RadioSimulator::ackTimerExpired);
    connect(&renewalTimer, &QTimer::timeout, this, &RadioSimulator::renewalTimerExpired);
    connect(&deregistrationTimer, &QTimer::timeout, this, &RadioSimulator::deregistrationTick);
}

// The body runs before the members go, so the spare descriptors are free by the time the sockets
// in radios are torn down.
RadioSimulator::~RadioSimulator()
{
    releaseSpareDescriptors();
}

bool RadioSimulator::start()
{
    // A literal address needs no lookup. An IPv6 literal skips the lookup as well and is refused
    // by the protocol check below, as is a name without an IPv4 address.
    if (!service.setAddress(options.host)) {
        const QHostInfo info = QHostInfo::fromName(options.host);
        for (const QHostAddress &address : info.addresses()) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol) {
                service = address;
                break;
            }
        }
    }
    if (service.protocol() != QAbstractSocket::IPv4Protocol) {
        printError(
            QStringLiteral("tvl-radio: cannot find an IPv4 address for '%1'\n").arg(options.host));
        return false;
    }

    // Taken before the first socket is opened, so the radios cannot use up these two as well. If
    // the pipe fails the run goes on without a reserve.
    if (::pipe2(spareDescriptors, O_CLOEXEC) != 0)
        spareDescriptors[0] = spareDescriptors[1] = -1;
    // Sized once: the loops and handlers hold references to elements, and waiting, inFlight and
    // the socket lambdas refer to radios by index.
    radios.resize(size_t(options.count));
    for (int i = 0; i < options.count; ++i) {
        Radio &radio = radios[size_t(i)];
        radio.esn = options.esnOf(i);
        radio.suid = options.suidOf(i);
        // handleDatagram() compares answers with this ESN, and deregistrations carry it in place
        // of the header's.
        radio.expectedEsn = registeredEsn(options.version, radio.esn, radio.suid);
        radio.address = options.addressOf(i);
        if (!bind(i))
            return false;
    }
    if (deafRadios > 0)
        printError(QStringLiteral("tvl-radio: %1 of %2 radios do not listen on port %3 at their "
                                  "address (on the service's own host it is the service's) and "
                                  "will not hear probes; see --help\n")
                       .arg(deafRadios)
                       .arg(options.count)
                       .arg(options.probePort));

    // Deadlines and the first-round time are read from this clock, so it starts before any
    // request. request() only queues; the first datagram leaves once the event loop runs.
    clock.start();
    for (int i = 0; i < options.count; ++i)
        request(i, false);
    if (options.secondary)
        renewalTimer.start();
    return true;
}

void RadioSimulator::releaseSpareDescriptors()
{
    for (int &descriptor : spareDescriptors) {
        if (descriptor >= 0)
            ::close(descriptor);
        // The destructor calls this again after reportBindFailure() has; without the -1 it would
        // close a number that may by then belong to another file.
        descriptor = -1;
    }
}

void RadioSimulator::reportBindFailure(int index, const QString &where)
{
    const QUdpSocket &socket = *radios[size_t(index)].socket;
    // Qt reports a socket the process may not open (EMFILE, ENFILE) as a resource error.
    if (socket.error() != QAbstractSocket::SocketResourceError) {
        printError(
            QStringLiteral("tvl-radio: cannot bind %1: %2\n").arg(where, socket.errorString()));
        return;
    }
    // Everything after this (the message, the sockets' teardown) may need a descriptor of its
    // own; the spare one kept for the purpose gives it one.
    releaseSpareDescriptors();
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    const QString open = limit.rlim_cur == RLIM_INFINITY ? QStringLiteral("unlimited")
                                                         : QString::number(limit.rlim_cur);
    // index is also the number of radios bound before this one: a failure at index 1000 reports
    // radio 1001 and says that 1000 fit.
    printError(QStringLiteral("tvl-radio: out of file descriptors at radio %1 of %2 (%3): each "
                              "radio holds a socket, and the current ulimit -n of %4 allows %5 "
                              "radios; raise it (ulimit -n) or use fewer radios (--count)\n")
                   .arg(index + 1)
                   .arg(options.count)
                   .arg(socket.errorString(), open)
                   .arg(index));
}

bool RadioSimulator::bind(int index)
{
    Radio &radio = radios[size_t(index)];
    radio.socket = std::make_unique<QUdpSocket>();
    const QHostAddress address(radio.address);
    // A loopback radio of a loopback service shares the service's host, where the probe port is
    // the service's own: holding it would keep a service started later from binding it.
    const bool sameHost = isLoopback(radio.address) && service.isLoopback();
    // A port given explicitly is tried for every radio. By default, radios that share one address
    // leave it to index 0, since the exclusive bind would refuse the others.
    const bool tryProbePort
        = options.probePortGiven || (!sameHost && !(options.oneAddress && index > 0));
    // Exclusive, so that a radio never takes datagrams meant for a service on this host.
    bool listening = false;
    if (tryProbePort) {
        listening
            = radio.socket->bind(address, options.probePort, QAbstractSocket::DontShareAddress);
        // Only a port taken at the radio's address, which the defaults may well meet, is no
        // reason to stop.
        if (!listening
            && (options.probePortGiven
                || radio.socket->error() != QAbstractSocket::AddressInUseError)) {
            reportBindFailure(
                index, QStringLiteral("%1:%2").arg(address.toString()).arg(options.probePort));
            return false;
        }
    }
    if (!listening) {
        ++deafRadios;
        // Port 0 lets the system pick a free port. There is no further fallback, so a failure here
        // ends start() whatever its cause.
        if (!radio.socket->bind(address, 0, QAbstractSocket::DontShareAddress)) {
            reportBindFailure(index, address.toString());
            return false;
        }
    }
    connect(radio.socket.get(), &QUdpSocket::readyRead, this,
        [this, index] { datagramsArrived(index); });
    return true;
}

// wanted stays set until sendWaiting() takes the radio, so repeated requests collapse into one. A
// probe that finds its radio already queued does not move it forward; the queued registration
// serves as the answer.
void RadioSimulator::request(int index, bool urgent)
{
    Radio &radio = radios[size_t(index)];
    if (stopping || radio.wanted)
        return;
    radio.wanted = true;
    // A radio in flight is only marked; settle() queues it when the current registration is over.
    // That keeps an index from standing in waiting twice, or while it holds a slot.
    if (!radio.awaiting) {
        if (urgent)
            waiting.push_front(index);
        else
            waiting.push_back(index);
    }
    // Sent from the event loop, so that a burst of requests goes out as one.
    if (!sendScheduled) {
        sendScheduled = true;
        QMetaObject::invokeMethod(this, &RadioSimulator::sendWaiting, Qt::QueuedConnection);
    }
}

void RadioSimulator::sendWaiting()
{
    sendScheduled = false;
    // With a window of 50, 48 awaiting and ten waiting, two are sent and eight stay until a slot
    // is freed.
    while (!stopping && awaitingCount < options.window && !waiting.empty()) {
        const int index = waiting.front();
        waiting.pop_front();
        Radio &radio = radios[size_t(index)];
        // Cleared before the send, so that a probe arriving afterwards asks for a fresh
        // registration. attempts starts over because this is a new registration, not a retry.
        radio.wanted = false;
        radio.attempts = 0;
        send(index);
    }
}

void RadioSimulator::send(int index)
{
    Radio &radio = radios[size_t(index)];
    const qsizetype size = encodeRegistration(
        message, options.version, radio.esn, radio.suid, options.secondary, options.services);
    // A failed send is reported but tracked like any other: it holds its slot and deadline, and
    // the timeout tries it again.
    if (radio.socket->writeDatagram(
            reinterpret_cast<const char *>(message.data.data()), size, service, options.port)
        != size)
        printError(QStringLiteral("tvl-radio: %1: send failed: %2\n")
                       .arg(describe(index), radio.socket->errorString()));
    trace(true, message.data.data(), size, radio.address, radio.socket->localPort(), service,
        options.port);

    ++counts.registrationsSent;
    // attempts still holds the number of earlier tries here, so the increment must stay below this
    // test or first sends would count as retries.
    if (radio.attempts > 0)
        ++counts.retries;
    // Whichever send comes next answers the probe, even a retry; several probes before that send
    // count as one answer.
    if (radio.probed) {
        radio.probed = false;
        ++counts.probesAnswered;
    }
    ++radio.attempts;
    radio.everSent = true;
    // A retry keeps the slot it already holds. Counting it again would shrink the window for good,
    // as settle() gives back only one.
    if (!radio.awaiting) {
        radio.awaiting = true;
        ++awaitingCount;
    }
    // The new serial makes this radio's older entries stale. As every entry gets the same timeout,
    // inFlight stays sorted by deadline and only its front needs watching.
    radio.serial = nextSerial++;
    inFlight.push_back({ index, radio.serial, clock.elapsed() + AckTimeoutMs });
    if (!ackTimer.isActive())
        armAckTimer();
}

// Drops entries whose radio has settled or been sent again, then sets the timer for the first live
// one. A deadline already past gives 0, which fires on the next turn of the event loop.
void RadioSimulator::armAckTimer()
{
    while (!inFlight.empty()) {
        const InFlight &front = inFlight.front();
        const Radio &radio = radios[size_t(front.radio)];
        if (radio.awaiting && radio.serial == front.serial) {
            ackTimer.start(int(std::max<qint64>(0, front.deadline - clock.elapsed())));
            return;
        }
        inFlight.pop_front();
    }
    ackTimer.stop();
}

void RadioSimulator::ackTimerExpired()
{
    // Read once: what send() appends during the loop falls due AckTimeoutMs after its own send,
    // later than now, so the loop ends.
    const qint64 now = clock.elapsed();
    while (!inFlight.empty() && inFlight.front().deadline <= now) {
        // A copy, since pop_front() destroys the entry that the rest of the loop still needs.
        const InFlight entry = inFlight.front();
        inFlight.pop_front();
        Radio &radio = radios[size_t(entry.radio)];
        if (!radio.awaiting || radio.serial != entry.serial)
            continue;
        // An unanswered registration goes out at about 0, 1000 and 2000 ms and is given up at
        // about 3000 ms.
        if (radio.attempts < MaxAttempts) {
            send(entry.radio);
            continue;
        }
        ++counts.unacknowledged;
        printError(QStringLiteral("tvl-radio: %1: no acknowledgement after %2 tries\n")
                       .arg(describe(entry.radio))
                       .arg(MaxAttempts));
        settle(entry.radio);
    }
    armAckTimer();
    sendWaiting();
}

// Ends a registration, answered or given up. The radio must be awaiting, or awaitingCount would
// drop twice for one slot; callers follow up with armAckTimer() and sendWaiting() to use the freed
// slot.
void RadioSimulator::settle(int index)
{
    Radio &radio = radios[size_t(index)];
    radio.awaiting = false;
    --awaitingCount;
    finishFirstRound(index);
    if (radio.wanted && !stopping)
        waiting.push_back(index);
}

void RadioSimulator::finishFirstRound(int index)
{
    Radio &radio = radios[size_t(index)];
    if (radio.firstRoundDone)
        return;
    // Each radio counts once, so renewals never bring the line back; it appears when the last
    // radio's first registration ends, even if some were given up.
    radio.firstRoundDone = true;
    if (++firstRoundCount < options.count)
        return;
    printOut(QStringLiteral("%1 of %2 radios registered and acknowledged in %3 ms\n")
                 .arg(firstRoundAcknowledged)
                 .arg(options.count)
                 .arg(clock.elapsed()));
}

void RadioSimulator::datagramsArrived(int index)
{
    QUdpSocket &socket = *radios[size_t(index)].socket;
    // One byte more than the maximum, so that an oversized datagram, which readDatagram() cuts to
    // the buffer, still shows a size above the limit.
    std::array<quint8, RadioMaxDatagram + 1> buffer;
    QHostAddress from;
    quint16 fromPort = 0;
    // Drains the socket, because one readyRead may stand for several datagrams.
    while (socket.hasPendingDatagrams()) {
        const qint64 size = socket.readDatagram(
            reinterpret_cast<char *>(buffer.data()), qint64(buffer.size()), &from, &fromPort);
        if (size >= 0)
            handleDatagram(index, buffer.data(), size, from, fromPort);
    }
}

void RadioSimulator::handleDatagram(
    int index, const quint8 *data, qsizetype size, const QHostAddress &from, quint16 fromPort)
{
    Radio &radio = radios[size_t(index)];
    trace(false, data, size, radio.address, radio.socket->localPort(), from, fromPort);
    const ServiceDatagram datagram = readServiceDatagram(data, size);
    QString mismatch;
    // The version is compared only when the ESN matches, so a datagram reports one mismatch at
    // most.
    if (datagram.kind != ServiceDatagram::Unexpected) {
        if (datagram.esn != radio.expectedEsn)
            mismatch = QStringLiteral("ESN %1, expected %2")
                           .arg(esnToString(datagram.esn), esnToString(radio.expectedEsn));
        else if (datagram.version != options.version)
            mismatch = QStringLiteral("version %1, expected %2")
                           .arg(datagram.version)
                           .arg(options.version);
    }

    switch (datagram.kind) {
    case ServiceDatagram::Acknowledgement:
        if (!mismatch.isEmpty())
            printError(QStringLiteral("tvl-radio: %1: acknowledgement mismatch: %2\n")
                           .arg(describe(index), mismatch));
        // A mismatched acknowledgement ends the wait too: it frees the slot and is not retried,
        // but does not count as acknowledged.
        acknowledged(index, mismatch.isEmpty());
        break;
    case ServiceDatagram::Discovery:
        ++counts.probesReceived;
        if (!mismatch.isEmpty()) {
            ++counts.probeMismatches;
            printError(QStringLiteral("tvl-radio: %1: probe mismatch: %2\n")
                           .arg(describe(index), mismatch));
        }
        // Set even if a registration is already pending, so that the next one to leave counts as
        // the answer. A mismatched probe is answered as well.
        radio.probed = true;
        request(index, true);
        break;
    case ServiceDatagram::Unexpected:
        ++counts.unexpectedDatagrams;
        printError(QStringLiteral("tvl-radio: %1: unexpected %2 from %3:%4\n")
                       .arg(describe(index), datagram.problem, from.toString())
                       .arg(fromPort));
        break;
    }
}

void RadioSimulator::acknowledged(int index, bool correct)
{
    Radio &radio = radios[size_t(index)];
    if (!correct)
        ++counts.ackMismatches;
    // If a try is repeated at 1000 ms and the first answer comes at 1200 ms, that answer settles
    // the radio and the second one ends up here.
    if (!radio.awaiting) {
        // A late answer to a try that was sent again, or one nobody asked for.
        ++counts.unexpectedAcks;
        return;
    }
    // Has to precede settle(), which sets firstRoundDone and may print the first-round total.
    if (correct) {
        ++counts.acknowledged;
        if (!radio.firstRoundDone)
            ++firstRoundAcknowledged;
    }
    settle(index);
    armAckTimer();
    sendWaiting();
}

void RadioSimulator::renewalTimerExpired()
{
    for (int i = 0; i < options.count; ++i)
        request(i, false);
}

void RadioSimulator::stop()
{
    if (done)
        return;
    if (stopping) {
        // Asked again while deregistering: the operator wants out now.
        deregistrationTimer.stop();
        done = true;
        printSummary();
        emit finished(1);
        return;
    }
    stopping = true;
    // Clearing the queues as well as stopping the timers matters: a late acknowledgement still
    // calls armAckTimer(), which would otherwise start the retries again.
    renewalTimer.stop();
    ackTimer.stop();
    waiting.clear();
    inFlight.clear();
    deregistrationTimer.start();
    // The first window goes out at once; with few radios finished() is emitted before this call
    // returns.
    deregistrationTick();
}

void RadioSimulator::deregistrationTick()
{
    // nextDeregistration carries over between ticks, and radios that never sent are passed without
    // using up the window. With a window of 100, 250 radios go out as 100, 100 and 50.
    for (int sent = 0; sent < options.window && nextDeregistration < radios.size();
         ++nextDeregistration) {
        Radio &radio = radios[nextDeregistration];
        if (!radio.everSent)
            continue;
        const qsizetype size = encodeDeregistration(message, options.version, radio.expectedEsn);
        radio.socket->writeDatagram(
            reinterpret_cast<const char *>(message.data.data()), size, service, options.port);
        trace(true, message.data.data(), size, radio.address, radio.socket->localPort(), service,
            options.port);
        ++counts.deregistrationsSent;
        ++sent;
    }
    if (nextDeregistration < radios.size())
        return;
    deregistrationTimer.stop();
    // Whatever is still unanswered stays so; it counts as not acknowledged.
    for (const Radio &radio : radios)
        if (radio.awaiting)
            ++counts.unacknowledged;
    printSummary();
    // Needs the tally above. Unexpected acknowledgements do not spoil the result, since a repeated
    // try can cause them.
    const bool clean = counts.unacknowledged == 0 && counts.ackMismatches == 0
        && counts.probeMismatches == 0 && counts.unexpectedDatagrams == 0;
    done = true;
    emit finished(clean ? 0 : 1);
}

void RadioSimulator::printSummary() const
{
    printOut(QStringLiteral("tvl-radio summary: %1 radios, version %2, %3\n"
                            "  registrations sent    %4 (%5 retries)\n"
                            "  acknowledged          %6\n"
                            "  ack mismatches        %7\n"
                            "  unacknowledged        %8\n"
                            "  unexpected acks       %9\n")
                 .arg(options.count)
                 .arg(options.version)
                 .arg(options.secondary ? QStringLiteral("secondary") : QStringLiteral("primary"))
                 .arg(counts.registrationsSent)
                 .arg(counts.retries)
                 .arg(counts.acknowledged)
                 .arg(counts.ackMismatches)
                 .arg(counts.unacknowledged)
                 .arg(counts.unexpectedAcks)
        + QStringLiteral("  probes received       %1\n"
                         "  probe mismatches      %2\n"
                         "  probes answered       %3\n"
                         "  unexpected datagrams  %4\n"
                         "  deregistrations sent  %5\n")
              .arg(counts.probesReceived)
              .arg(counts.probeMismatches)
              .arg(counts.probesAnswered)
              .arg(counts.unexpectedDatagrams)
              .arg(counts.deregistrationsSent));
}

QString RadioSimulator::describe(int index) const
{
    const Radio &radio = radios[size_t(index)];
    return QStringLiteral("radio %1 at %2")
        .arg(esnToString(radio.expectedEsn), ipv4ToString(radio.address));
}

void RadioSimulator::trace(bool outgoing, const quint8 *data, qsizetype size, quint32 local,
    quint16 localPort, const QHostAddress &remote, quint16 remotePort) const
{
    if (!options.verbose)
        return;
    QString what = QStringLiteral("%1 bytes").arg(size);
    // The length is tested first, so a datagram too short for a header is shown by its size alone.
    if (size >= RadioHeaderSize && std::memcmp(data, "TVLS", 4) == 0) {
        Esn esn;
        std::copy(data + 5, data + 13, esn.begin());
        what = QStringLiteral("%1 version %2 ESN %3, %4 bytes")
                   .arg(opcodeName(data[13]))
                   .arg(data[4])
                   .arg(esnToString(esn))
                   .arg(size);
    }
    const QString self = QStringLiteral("%1:%2").arg(ipv4ToString(local)).arg(localPort);
    const QString peer = QStringLiteral("%1:%2").arg(remote.toString()).arg(remotePort);
    printOut(outgoing ? QStringLiteral("sent     %1 -> %2  %3\n").arg(self, peer, what)
                      : QStringLiteral("received %1 <- %2  %3\n").arg(self, peer, what));
}

} // namespace TVL
