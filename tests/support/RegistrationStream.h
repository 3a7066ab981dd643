#pragma once

// A fleet of radios on their own loopback addresses keeping a window of registrations in flight
// against the real binary, and what tvl.db must hold for the ones it acknowledged: an
// acknowledgement is a promise that the row is stored.

#include "DatabaseFile.h"
#include "FleetSocket.h"
#include "TestRadio.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QProcess>
#include <QRandomGenerator>

#include <algorithm>
#include <csignal>

// Registrations in flight at once: enough that a kill lands with groups half handled.
inline constexpr int Window = 64;
// An acknowledgement later than this is taken as lost; the radio is then left alone.
inline constexpr qint64 AckTimeout = 3000;

// One radio of the fleet and what tvl.db may hold for it.
struct Radio
{
    QByteArray esn;
    quint32 address = 0;
    quint8 version = 1; // 1: Registration (no SUID); 2 or 3: primary ExtendedRegistration
    QByteArray suid; // seven zero bytes for version 1
    bool acknowledged = false;
    // The service codes the row may hold, as stored: those of the last acknowledged
    // registration, then those of every registration sent since.
    QList<QByteArray> candidates;
    bool outstanding = false;
    qint64 sentAt = 0;
    QByteArray outstandingServices;
    // One of its registrations went unanswered: a late acknowledgement could not be told from
    // the answer to a new one, so it is not registered again.
    bool uncertain = false;
};

class Fleet
{
public:
    explicit Fleet(quint16 port) : port(port) { since.start(); }

    FleetSocket socket;
    std::vector<Radio> radios;
    QHash<QByteArray, int> byEsn;
    int outstanding = 0;
    int acknowledgements = 0;
    // Registrations kept in flight; a storm keeps more than Window.
    int window = Window;
    // How long a registration may wait for its answer; a test that holds the answers back on
    // purpose waits longer.
    qint64 ackTimeout = AckTimeout;
    // Radios in random order: new radios' ESNs scattered over the key space rather than
    // ascending, so their rows and index entries land all over the file, and every other
    // registration a known radio's, picked at random, as after a power restoration.
    bool randomOrder = false;
    // The clock of streamFor() and drain().
    QElapsedTimer since;

    // Keeps window registrations in flight: mostly new radios, now and then a known one
    // registering again with other services.
    void fill(qint64 now)
    {
        QRandomGenerator *random = QRandomGenerator::global();
        while (outstanding < window) {
            Radio *radio = nullptr;
            if (radios.size() > 100 && random->bounded(randomOrder ? 2 : 4) == 0) {
                Radio &known = radios[random->bounded(int(radios.size()))];
                if (known.acknowledged && !known.outstanding && !known.uncertain)
                    radio = &known;
            }
            if (!radio) {
                if (radios.size() >= size_t(FleetSocket::AddressCount))
                    return;
                radio = &addRadio();
            }
            send(*radio, now);
        }
    }

    // Takes in the acknowledgements that arrived within timeout ms; returns how many.
    int collect(qint64 now, int timeout)
    {
        std::vector<QByteArray> received;
        socket.receive(received, timeout);
        int taken = 0;
        for (const QByteArray &datagram : received) {
            const auto found = byEsn.constFind(FleetSocket::acknowledgedEsn(datagram));
            if (found == byEsn.constEnd())
                continue;
            Radio &radio = radios[*found];
            if (!radio.outstanding)
                continue;
            radio.outstanding = false;
            radio.acknowledged = true;
            radio.candidates = { radio.outstandingServices };
            --outstanding;
            ++acknowledgements;
            ++taken;
        }
        for (Radio &radio : radios)
            if (radio.outstanding && now - radio.sentAt > ackTimeout) {
                radio.outstanding = false;
                radio.uncertain = true;
                --outstanding;
            }
        return taken;
    }

    // The service died: what it had not answered it never will.
    void forgetInFlight()
    {
        for (Radio &radio : radios)
            radio.outstanding = false;
        outstanding = 0;
    }

private:
    Radio &addRadio()
    {
        QRandomGenerator *random = QRandomGenerator::global();
        const int index = int(radios.size());
        Radio &radio = radios.emplace_back();
        radio.esn = QByteArray::fromHex("C5000000");
        // An odd multiplier is a bijection of 32-bit numbers: distinct and far apart.
        const quint32 key = randomOrder ? quint32(index) * 2654435761u : quint32(index);
        for (int shift = 24; shift >= 0; shift -= 8)
            radio.esn.append(char(key >> shift));
        radio.address = FleetSocket::address(index);
        radio.version = quint8(1 + random->bounded(3));
        radio.suid = QByteArray(7, '\0');
        if (radio.version > 1)
            for (int i = 0; i < 7; ++i)
                radio.suid[i] = char(random->bounded(256));
        byEsn.insert(radio.esn, index);
        return radio;
    }

    void send(Radio &radio, qint64 now)
    {
        // Codes outside 1 to 3 travel too; the service skips them.
        static const quint8 codes[] = { 1, 2, 3, 1, 2, 3, 0, 7 };
        QRandomGenerator *random = QRandomGenerator::global();
        std::vector<quint8> services(size_t(random->bounded(7)));
        QByteArray stored;
        for (quint8 &code : services) {
            code = codes[random->bounded(8)];
            if (code >= 1 && code <= 3)
                stored.append(char(code));
        }
        const QByteArray datagram = radio.version == 1
            ? TestRadio::registration(radio.esn, services)
            : TestRadio::extended(radio.version, radio.esn, radio.suid, false, services);
        if (!socket.send(radio.address, port, datagram))
            return;
        radio.outstanding = true;
        radio.sentAt = now;
        radio.outstandingServices = stored;
        radio.candidates.append(stored);
        ++outstanding;
    }

    quint16 port;
};

// Every stored radio as "ESN/address/SUID/services" by ESN in hex, services in row order.
inline QHash<QString, QString> storedRadios(DatabaseFile &db)
{
    const QString all
        = db.scalar("SELECT group_concat(line, ';') FROM (SELECT hex(esn) || '/' || ip_address "
                    "|| '/' || hex(suid) || '/' || ifnull((SELECT group_concat(service, '') "
                    "FROM (SELECT service FROM supported_services WHERE subscriber_id = "
                    "subscribers.id ORDER BY rowid)), '') AS line FROM subscribers)")
              .toString();
    QHash<QString, QString> rows;
    for (const QString &line : all.split(';', Qt::SkipEmptyParts))
        rows.insert(line.section('/', 0, 0), line);
    return rows;
}

// Whether a store reads a radio's services back in the order they were written.
enum class ServiceOrder { Kept, Any };

// The acknowledged radios that the stored rows (as storedRadios() gives them) do not hold as
// acknowledged, each with what is stored. With ServiceOrder::Any the rows' services must come
// sorted by code.
inline QStringList missingRegistrations(const Fleet &fleet, const QHash<QString, QString> &rows,
    ServiceOrder order = ServiceOrder::Kept)
{
    QStringList missing;
    for (const Radio &radio : fleet.radios) {
        if (!radio.acknowledged)
            continue;
        const QString esn = QString::fromLatin1(radio.esn.toHex().toUpper());
        const QString row = rows.value(esn);
        const QString prefix = QString("%1/%2/%3/")
                                   .arg(esn)
                                   .arg(radio.address)
                                   .arg(QString::fromLatin1(radio.suid.toHex().toUpper()));
        bool held = false;
        QStringList expected;
        for (QByteArray services : radio.candidates) {
            if (order == ServiceOrder::Any)
                std::sort(services.begin(), services.end());
            QString digits;
            for (char code : services)
                digits += QString::number(int(code));
            held = held || row == prefix + digits;
            expected.append(digits);
        }
        if (!held)
            missing.append(QString("%1 (services %2; stored: %3)")
                               .arg(prefix, expected.join(" or "), row.isEmpty() ? "no row" : row));
    }
    return missing;
}

inline QStringList missingRegistrations(const Fleet &fleet, DatabaseFile &db)
{
    return missingRegistrations(fleet, storedRadios(db));
}

// Streams registrations for ms milliseconds, taking in the answers and the service's log.
inline void streamFor(Fleet &fleet, int ms)
{
    const qint64 end = fleet.since.elapsed() + ms;
    while (fleet.since.elapsed() < end) {
        fleet.fill(fleet.since.elapsed());
        fleet.collect(fleet.since.elapsed(), 2);
        QCoreApplication::processEvents();
    }
}

// Streams registrations for ms milliseconds, at a moment no group boundary knows of, and until
// the service has answered one more (a restarted service may take longer on a slow machine),
// then kills it outright and takes in what it acknowledged before it died. False when it did not
// die of the kill, or acknowledged nothing.
inline bool streamThenKill(Fleet &fleet, QProcess &service, int ms)
{
    const int before = fleet.acknowledgements;
    QElapsedTimer clock;
    clock.start();
    while ((clock.elapsed() < ms || fleet.acknowledgements == before) && clock.elapsed() < 20000) {
        fleet.fill(clock.elapsed());
        fleet.collect(clock.elapsed(), 2);
        QCoreApplication::processEvents(); // takes in the log, so stderr never fills
    }
    ::kill(pid_t(service.processId()), SIGKILL);
    if (!service.waitForFinished(10000) || service.exitStatus() != QProcess::CrashExit)
        return false;
    // What it acknowledged before it died is queued here already.
    while (fleet.collect(clock.elapsed(), 0) > 0) { }
    fleet.forgetInFlight();
    return fleet.acknowledgements > before;
}

// Lets the registrations in flight be answered, or time out.
inline void drain(Fleet &fleet)
{
    while (fleet.outstanding > 0) {
        fleet.collect(fleet.since.elapsed(), 10);
        QCoreApplication::processEvents();
    }
}
