/*
 * Plays a fleet of radios and a handful of client applications against a service, all from one
 * timer in one event loop. start() lays out the fleet's schedule and opens the applications that
 * stay; after that each tick() sends what has fallen due, in milliseconds since the clock started,
 * and the sending method writes the radio's next due time back. A radio's index fixes its ESN, its
 * addresses and its datagram format, so the methods agree on them without sharing anything else.
 * What comes back is only counted, and summary() reports the totals.
 */
#include "SoakLoad.h"

#include <QHostAddress>
#include <QRandomGenerator>

namespace {

constexpr int TickMs = 100;
constexpr qint64 PrimaryPeriod = 60000;
constexpr qint64 SecondaryPeriod = 10000;
// A secondary registration renewed this late has lapsed (after 17 s) in the meantime.
constexpr qint64 LapsedSecondaryPeriod = 20000;
constexpr qint64 AwayAfterDeregistering = 5000;
constexpr int PermanentApplications = 4;

// The radio datagrams, as docs/protocol.md lays them out.
QByteArray header(quint8 version, const QByteArray &esn, quint8 opcode, quint16 length)
{
    QByteArray d("TVLS");
    d.append(char(version));
    d.append(esn);
    d.append(char(opcode));
    d.append(char(length & 0xFF));
    // The length goes low byte first and counts only what follows the header: 300 travels as 2C
    // 01.
    d.append(char(length >> 8));
    return d;
}

QByteArray servicesOf(quint8 mask)
{
    QByteArray services;
    // Bit 0 stands for code 1, so a mask of 5 gives the codes 1 and 3, and a mask of 0 gives an
    // empty list.
    for (quint8 code = 1; code <= 3; ++code)
        if (mask & (1 << (code - 1)))
            services.append(char(code));
    return services;
}

QByteArray registration(const QByteArray &esn, quint8 mask)
{
    const QByteArray services = servicesOf(mask);
    return header(1, esn, 1, quint16(1 + services.size())) + char(services.size()) + services;
}

QByteArray extendedRegistration(
    quint8 version, const QByteArray &esn, const QByteArray &suid, bool secondary, quint8 mask)
{
    const QByteArray services = servicesOf(mask);
    // The 9 is the seven SUID bytes, the secondary flag and the service count; with three services
    // the length is 12.
    return header(version, esn, 5, quint16(9 + services.size())) + suid + char(secondary ? 1 : 0)
        + char(services.size()) + services;
}

QByteArray suidOf(const QByteArray &esn)
{
    // Drops only the first byte, which is the same for the whole fleet, so the SUIDs stay as
    // distinct as the ESNs.
    return esn.right(7);
}

// Radios whose number is a multiple of this register with the first format, which has no SUID
// and cannot deregister by address.
constexpr int FirstFormatEvery = 7;

} // namespace

SoakLoad::SoakLoad(const Options &options) : options(options)
{
    ticker.setInterval(TickMs);
    connect(&ticker, &QTimer::timeout, this, &SoakLoad::tick);
}

SoakLoad::~SoakLoad() = default;

void SoakLoad::start()
{
    // Registrations of the whole fleet spread over its first 20 seconds, then each on its
    // own period.
    const int count = std::min(options.radios, FleetSocket::AddressCount / 2);
    // The fleet gets at most half of the addresses, as radio i sends its secondary registration
    // from address count + i. With 2000 radios the spread is 10 ms, about ten registrations a
    // tick; max() keeps the division from failing on an empty fleet.
    const qint64 spread = 20000 / std::max(count, 1);
    for (int i = 0; i < count; ++i) {
        Radio &radio = radios.emplace_back();
        radio.esn = QByteArray::fromHex("5A000000");
        // Appends the index high byte first, so radio 258 gets the ESN 5A00000000000102.
        for (int shift = 24; shift >= 0; shift -= 8)
            radio.esn.append(char(i >> shift));
        radio.nextPrimary = i * spread;
        // Masks run from 1 to 7, so each radio starts with at least one service; a later change in
        // registerPrimary() may leave it with none.
        radio.services = quint8(1 + i % 7);
        radio.secondary = i % 10 == 0;
        // 25 s after the radio's own first primary registration is due, so that one has gone out
        // before.
        radio.nextSecondary = 25000 + i * spread;
    }
    for (int i = 0; i < PermanentApplications; ++i)
        connectApplication(-1);
    // Has to run before the first tick, which measures its due times from it.
    clock.start();
    ticker.start();
}

QString SoakLoad::summary() const
{
    return QStringLiteral("%1 primary registrations, %2 secondary renewals, %3 acknowledged; %4 "
                          "deregistrations; %5 probe requests; %6 application connections, %7 "
                          "RadioStatus messages read")
        .arg(primaries)
        .arg(secondaries)
        .arg(acknowledgements)
        .arg(deregistrations)
        .arg(probeRequests)
        .arg(connections)
        .arg(statusMessages);
}

void SoakLoad::tick()
{
    const qint64 now = clock.elapsed();
    if (now >= qint64(options.seconds) * 1000) {
        ticker.stop();
        // The last replies are counted before finished() goes out, because its receiver may read
        // the summary at once.
        collectAcknowledgements();
        applications.clear();
        Q_EMIT finished();
        return;
    }
    for (int i = 0; i < int(radios.size()); ++i) {
        if (now >= radios[i].nextPrimary)
            registerPrimary(i, now);
        if (radios[i].secondary && now >= radios[i].nextSecondary)
            renewSecondary(i, now);
    }
    // About two deregistrations a second, one probe request a second.
    if (QRandomGenerator::global()->bounded(5) == 0)
        deregisterOne(now);
    if (now >= nextProbeRequest) {
        requestProbe();
        nextProbeRequest = now + 1000;
    }
    // One application comes every two seconds and goes a second later.
    if (now >= nextChurn) {
        connectApplication(now + 1000);
        nextChurn = now + 2000;
    }
    std::erase_if(applications, [now](const std::unique_ptr<Application> &application) {
        if (application->until < 0 || now < application->until)
            return false;
        // Drops the connection immediately instead of waiting for unsent data; the erase then
        // destroys the socket with its Application.
        application->socket->abort();
        return true;
    });
    collectAcknowledgements();
}

void SoakLoad::registerPrimary(int index, qint64 now)
{
    Radio &radio = radios[size_t(index)];
    // One re-registration in ten with other services.
    if (QRandomGenerator::global()->bounded(10) == 0)
        radio.services = quint8(QRandomGenerator::global()->bounded(8));
    // Version 1 is the format without SUID, 3 goes to radios that hold a secondary registration, 2
    // to the others.
    const QByteArray datagram = index % FirstFormatEvery == 0
        ? registration(radio.esn, radio.services)
        : extendedRegistration(
            radio.secondary ? 3 : 2, radio.esn, suidOf(radio.esn), false, radio.services);
    fleet.send(FleetSocket::address(index), options.port, datagram);
    // Counted from this tick, not from the old due time, so a late tick causes no burst of
    // catching up.
    radio.nextPrimary = now + PrimaryPeriod;
    ++primaries;
}

void SoakLoad::renewSecondary(int index, qint64 now)
{
    Radio &radio = radios[size_t(index)];
    // In a fleet of 2000, radio 30 renews from address number 2030, which no primary registration
    // uses.
    const quint32 address = FleetSocket::address(int(radios.size()) + index);
    fleet.send(address, options.port,
        extendedRegistration(3, radio.esn, suidOf(radio.esn), true, radio.services));
    // One renewal in fifty comes too late, so the registration lapses first.
    radio.nextSecondary = now
        + (QRandomGenerator::global()->bounded(50) == 0 ? LapsedSecondaryPeriod : SecondaryPeriod);
    ++secondaries;
}

void SoakLoad::deregisterOne(qint64 now)
{
    const int index = QRandomGenerator::global()->bounded(int(radios.size()));
    Radio &radio = radios[size_t(index)];
    // By ESN, or by address alone where the radio's format allows it.
    const bool byAddress
        = index % FirstFormatEvery != 0 && QRandomGenerator::global()->bounded(2) == 0;
    fleet.send(FleetSocket::address(index), options.port,
        header(2, byAddress ? QByteArray(8, '\0') : radio.esn, 3, 0));
    // Replaces the regular due time, so the radio is back after 5 s even if it had just
    // registered. Its secondary renewals go on unchanged.
    radio.nextPrimary = now + AwayAfterDeregistering;
    ++deregistrations;
}

void SoakLoad::requestProbe()
{
    // A Registered radio becomes Unconfirmed and is probed; the probe reaches no radio here,
    // so it is either given up or registers again on its own period first.
    if (applications.empty() || radios.empty())
        return;
    const int index = QRandomGenerator::global()->bounded(int(radios.size()));
    // The explicit size is needed because the literal contains a zero byte, at which the array
    // would otherwise end. The payload length of 0C is the 8 ESN bytes and the 4 address bytes.
    QByteArray request("TVLA\x04\x02\x0c\x00", 8);
    request.append(radios[size_t(index)].esn);
    const quint32 address = FleetSocket::address(index);
    for (int shift = 0; shift < 32; shift += 8)
        request.append(char(address >> shift));
    // The front application is one of those that stay: they were added first, and erasing the
    // others keeps the order.
    applications.front()->socket->write(request);
    ++probeRequests;
}

void SoakLoad::collectAcknowledgements()
{
    std::vector<QByteArray> received;
    while (fleet.receive(received, 0) > 0) {
        for (const QByteArray &datagram : received)
            acknowledgements += FleetSocket::acknowledgedEsn(datagram).isEmpty() ? 0 : 1;
        received.clear();
    }
}

void SoakLoad::connectApplication(qint64 until)
{
    auto application = std::make_unique<Application>();
    application->socket = std::make_unique<QTcpSocket>();
    application->until = until;
    // The Application sits on the heap, so this pointer holds while the vector grows or shrinks.
    // The connection ends with the socket, which the Application owns, so the lambda cannot
    // outlive it.
    Application *raw = application.get();
    connect(
        raw->socket.get(), &QTcpSocket::readyRead, this, [this, raw] { readApplication(*raw); });
    raw->socket->connectToHost(QHostAddress::LocalHost, options.port);
    applications.push_back(std::move(application));
    ++connections;
}

void SoakLoad::readApplication(Application &application)
{
    application.buffer += application.socket->readAll();
    qsizetype offset = 0;
    while (application.buffer.size() - offset >= 8) {
        // Low byte first: 16 00 is a payload of 22 bytes, 30 with the header. Without the casts a
        // byte from 80 up could turn negative.
        const int length
            = quint8(application.buffer[offset + 6]) | quint8(application.buffer[offset + 7]) << 8;
        if (application.buffer.size() - offset < 8 + length)
            break;
        statusMessages += application.buffer[offset + 5] == 1 ? 1 : 0;
        offset += 8 + length;
    }
    // Removed once after the loop; an unfinished message stays at the front for the next read.
    application.buffer.remove(0, offset);
}
