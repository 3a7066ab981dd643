/*
 * Runs the watch on asynchronous signals, with a phase that tells each slot what a signal means. A
 * connection starts in Connecting and collects statuses by ESN in Dump, until a timer rather than
 * a message ends the registry. Then settled() prints and ends, prints and goes on in Following, or
 * sends one request and waits in Closing. Socket errors, time-outs and broken streams meet in
 * fail(), which ends the run or schedules another connection.
 */
#include "WatchClient.h"

#include "StatusFormat.h"
#include "ToolArguments.h"
#include "base/IdentifierText.h"

#include <QDateTime>

#include <algorithm>

namespace TVL {

namespace {

// A service that neither accepts nor refuses within this time is taken as unreachable.
constexpr int ConnectTimeoutMs = 5000;
// A registry that keeps changing is never quiet: the quiet time is waited for only this long
// after connecting.
constexpr int MaxDumpMs = 5000;
// The delay between reconnections doubles from 1 s up to this.
constexpr int MaxReconnectDelay = 30;

} // namespace

WatchClient::WatchClient(const WatchOptions &options) : options(options)
{
    settleTimer.setSingleShot(true);
    settleTimer.setInterval(options.settleMs);
    connectTimer.setSingleShot(true);
    connectTimer.setInterval(ConnectTimeoutMs);
    reconnectTimer.setSingleShot(true);

    connect(&socket, &QTcpSocket::connected, this, &WatchClient::connected);
    connect(&socket, &QTcpSocket::readyRead, this, &WatchClient::dataArrived);
    connect(&socket, &QTcpSocket::errorOccurred, this, &WatchClient::connectionFailed);
    connect(&socket, &QTcpSocket::bytesWritten, this, &WatchClient::requestWritten);
    connect(&settleTimer, &QTimer::timeout, this, &WatchClient::settled);
    connect(&connectTimer, &QTimer::timeout, this, &WatchClient::connectTimedOut);
    connect(&reconnectTimer, &QTimer::timeout, this, &WatchClient::connectNow);
}

void WatchClient::start()
{
    connectNow();
}

// Also runs on reconnectTimer, so it clears what the last connection left: radios missing from the
// new dump must not be printed from the old one, nor old bytes run into the new stream.
void WatchClient::connectNow()
{
    phase = Phase::Connecting;
    registry.clear();
    decoder.reset();
    socket.connectToHost(options.host, options.port);
    connectTimer.start();
}

void WatchClient::connected()
{
    connectTimer.stop();
    if (options.follow)
        printError(QStringLiteral("tvl-watch: connected to %1\n").arg(target()));
    phase = Phase::Dump;
    sinceConnected.start();
    // An empty registry sends nothing at all; the quiet time ends it just the same.
    settleTimer.start();
}

void WatchClient::dataArrived()
{
    // One read may hold several messages or part of one, so decoding goes on until None. A skipped
    // message costs only an error line, a broken one the connection.
    decoder.append(socket.readAll());
    for (;;) {
        switch (decoder.next(record)) {
        case RadioStatusDecoder::Result::None:
            return;
        case RadioStatusDecoder::Result::Status:
            handle(record);
            break;
        case RadioStatusDecoder::Result::Skipped:
            printError(
                QStringLiteral("tvl-watch: skipped %1 from the service\n").arg(decoder.problem()));
            break;
        case RadioStatusDecoder::Result::Broken:
            fail(QStringLiteral("the service sent %1").arg(decoder.problem()));
            return;
        }
    }
}

void WatchClient::handle(const RadioStatusRecord &radio)
{
    switch (phase) {
    case Phase::Dump:
        registry[radio.esn] = radio;
        // Statuses restart the quiet time only during the first 5000 ms. With a settle time of 300
        // ms, one at 4900 ms moves the end to 5200 ms; one at 5100 ms is stored but no longer
        // moves it.
        if (sinceConnected.elapsed() < MaxDumpMs)
            settleTimer.start();
        break;
    case Phase::Following:
        if (!matches(radio))
            break;
        if (options.json)
            printOut(jsonLine(radio, QDateTime::currentDateTime()));
        else
            printOut(changeLine(radio, QDateTime::currentDateTime()));
        break;
    default:
        break;
    }
}

void WatchClient::settled()
{
    // The registry came through whole, so the next failure starts the delays afresh.
    reconnectDelay = 1;
    if (options.rediscover) {
        sendRediscovery();
        return;
    }
    // When following, this runs after each reconnection too, so the whole registry is printed
    // again before further changes.
    printRegistry();
    if (options.follow)
        phase = Phase::Following;
    else
        finish(0);
}

bool WatchClient::matches(const RadioStatusRecord &radio) const
{
    return (!options.esn || radio.esn == *options.esn)
        && (!options.address || radio.address == *options.address)
        && (!options.availability || radio.availability == *options.availability);
}

void WatchClient::printRegistry()
{
    std::vector<RadioStatusRecord> radios;
    radios.reserve(registry.size());
    // Filtering comes first, so the summary's counts and the number in the end record cover
    // matching radios only.
    for (const auto &[esn, radio] : registry) {
        if (matches(radio))
            radios.push_back(radio);
    }
    if (options.summary) {
        printOut(options.json ? summaryJson(radios) : summaryTable(radios));
        return;
    }
    if (options.json) {
        QString lines;
        for (const RadioStatusRecord &radio : radios)
            lines += jsonLine(radio, std::nullopt);
        printOut(lines + endOfRegistryJson(radios.size()));
        return;
    }
    printOut(registryTable(std::move(radios)));
}

void WatchClient::sendRediscovery()
{
    const QString reason = whyIgnored(*options.rediscover);
    if (!reason.isEmpty()) {
        printError(QStringLiteral("tvl-watch: %1; the service acts only on a Registered radio at "
                                  "its primary address, so nothing was sent\n")
                       .arg(reason));
        finish(1);
        return;
    }
    // Set before writing, because requestWritten() ignores the signal in any other phase.
    phase = Phase::Closing;
    socket.write(rediscoveryRequest(options.rediscover->esn, options.rediscover->address));
}

// The first test that fits gives the reason. The lookup comes first because the others read the
// entry it found; a Lost radio at another address is reported as Lost.
QString WatchClient::whyIgnored(const WatchOptions::Rediscovery &request) const
{
    const QString radio = esnToString(request.esn);
    const auto found = registry.find(request.esn);
    QString reason;
    if (found == registry.end())
        reason = QStringLiteral("radio %1 is not in the registry").arg(radio);
    else if (found->second.secondary)
        reason = QStringLiteral("radio %1 shows its secondary registration").arg(radio);
    else if (found->second.availability != Registered)
        reason = QStringLiteral("radio %1 is %2")
                     .arg(radio, availabilityName(found->second.availability));
    else if (found->second.address != request.address)
        reason = QStringLiteral("radio %1 is registered at %2")
                     .arg(radio, ipv4ToString(found->second.address));
    return reason;
}

void WatchClient::requestWritten()
{
    // bytesWritten can come for part of the data, so the message waits until the socket's buffer
    // is empty. It confirms sending, not that the service has acted.
    if (phase != Phase::Closing || socket.bytesToWrite() > 0)
        return;
    printOut(
        QStringLiteral("Rediscovery of radio %1 at %2 requested\n")
            .arg(esnToString(options.rediscover->esn), ipv4ToString(options.rediscover->address)));
    finish(0);
}

void WatchClient::connectionFailed()
{
    // Qt reports a close by the peer as an error too. After finish() that is expected and must not
    // turn a completed run into a failure.
    if (phase == Phase::Done)
        return;
    if (phase == Phase::Connecting)
        fail(QStringLiteral("cannot connect: %1").arg(socket.errorString()));
    else
        fail(QStringLiteral("connection lost: %1").arg(socket.errorString()));
}

void WatchClient::connectTimedOut()
{
    fail(QStringLiteral("cannot connect: no answer within %1 s").arg(ConnectTimeoutMs / 1000));
}

void WatchClient::fail(const QString &why)
{
    connectTimer.stop();
    settleTimer.stop();
    socket.abort();
    if (!options.follow) {
        printError(QStringLiteral("tvl-watch: %1: %2\n").arg(target(), why));
        finish(1);
        return;
    }
    printError(QStringLiteral("tvl-watch: %1: %2; reconnecting in %3 s\n")
                   .arg(target(), why)
                   .arg(reconnectDelay));
    phase = Phase::Connecting;
    reconnectTimer.start(reconnectDelay * 1000);
    // Doubled only after use, so successive failures wait 1, 2, 4, 8, 16, 30 and again 30 s.
    reconnectDelay = std::min(reconnectDelay * 2, MaxReconnectDelay);
}

void WatchClient::finish(int exitCode)
{
    // Done comes first so that errors raised while closing are ignored.
    phase = Phase::Done;
    connectTimer.stop();
    settleTimer.stop();
    socket.disconnectFromHost();
    emit finished(exitCode);
}

QString WatchClient::target() const
{
    return QStringLiteral("%1:%2").arg(options.host).arg(options.port);
}

} // namespace TVL
