// Hostile peers against the real binary: floods of refused datagrams, of deregistrations for
// radios nobody knows, of registrations from thousands of addresses and of radios fighting over
// one address; then applications that connect by the hundred and vanish, send garbage, trickle
// or never read. Throughout, a well-behaved radio is answered and a well-behaved application
// sees every change, nothing is logged but what the peers earned, and the service's memory and
// open files settle.

#include "DatabaseFile.h"
#include "FleetSocket.h"
#include "ProcessProbe.h"
#include "RawConnection.h"
#include "ServiceProcess.h"
#include "TestApplication.h"
#include "TestRadio.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int FloodDatagrams = 20000;
constexpr qint64 FloodTime = 10000;
// Datagrams per millisecond: the flood lasts a few seconds, so the steady radio registers
// many times while it runs.
constexpr int FloodRate = 5;
// However busy the service, each registration of a well-behaved radio is answered within this
// (resent after every second of silence, as radios do).
constexpr qint64 AckDeadline = 5000;

const QStringList refusalTexts {
    "Warning: TVLS Protocol error: invalid message received (1)",
    "Warning: TVLS Protocol error: invalid opcode for protocol version",
    "Warning: Protocol error: invalid length",
    "Warning: TVLS Protocol error: invalid message (2)",
};

// What the service logs in place of the refusals past its limit.
const QRegularExpression suppressedRecord(
    "^Warning: (\\d+) more records \"(.*)\" were suppressed in the last \\d+ seconds$");

// Errors and Warnings since the start message other than the allowed ones (each allowed text a
// prefix). A new database's replacement Warning comes before it.
QStringList unexpectedProblems(const ServiceProcess &service, const QStringList &allowed)
{
    QStringList problems;
    const QStringList texts = service.texts();
    qsizetype started = 0;
    while (started < texts.size() && !texts[started].contains("Service started"))
        ++started;
    for (const QString &text : texts.mid(started + 1)) {
        if (!text.startsWith("Error: ") && !text.startsWith("Warning: "))
            continue;
        bool expected = false;
        for (const QString &prefix : allowed)
            expected = expected || text.startsWith(prefix);
        if (!expected)
            problems.append(text);
    }
    return problems;
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, '\0');
    for (char &b : bytes)
        b = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// A radio that keeps registering while a flood runs, one registration in flight at a time. Its
// version alternates between 2 and 3, so the answer to one registration is never mistaken for
// that of the one before.
class SteadyRadio
{
public:
    explicit SteadyRadio(quint16 port) : radio("127.0.0.2", port) { }

    // Takes its answer if it came, resends after a silent second, and registers anew when
    // nothing is in flight and keepGoing. Never waits.
    void tick(qint64 now, bool keepGoing = true)
    {
        while (radio.socket.hasPendingDatagrams()) {
            const QByteArray ack = radio.socket.receiveDatagram().data();
            if (inFlight && ack.size() == 17 && quint8(ack[4]) == version) {
                inFlight = false;
                ++acknowledged;
                slowest = std::max(slowest, now - firstSent);
            }
        }
        if (inFlight && now - firstSent > AckDeadline) {
            inFlight = false;
            ++unanswered;
        }
        if (inFlight && now - lastSent > 1000)
            send(now);
        if (!inFlight && keepGoing) {
            version = version == 2 ? 3 : 2;
            firstSent = now;
            inFlight = true;
            send(now);
        }
    }
    bool idle() const { return !inFlight; }

    static inline const QByteArray esn = QByteArray::fromHex("5EAD1E0000000001");
    int acknowledged = 0;
    int unanswered = 0;
    qint64 slowest = 0;

private:
    void send(qint64 now)
    {
        radio.send(TestRadio::extended(version, esn, QByteArray(7, '\x11'), false, { 1, 2 }));
        lastSent = now;
    }

    TestRadio radio;
    quint8 version = 3;
    bool inFlight = false;
    qint64 firstSent = 0;
    qint64 lastSent = 0;
};

enum class Flood { Refused, UnknownDeregistrations, NewRadios, OneAddressManyEsns };

// The n-th datagram of a flood, with the address it leaves from.
std::pair<quint32, QByteArray> floodDatagram(Flood flood, int n)
{
    QRandomGenerator *random = QRandomGenerator::global();
    const quint32 anywhere = FleetSocket::address(random->bounded(FleetSocket::AddressCount));
    const QByteArray esn = TestRadio::numberedEsn(0xD0, quint32(n));
    switch (flood) {
    case Flood::Refused: {
        const QByteArray good = TestRadio::extended(2, esn, randomBytes(7), false, { 1, 2 });
        QByteArray d;
        switch (n % 10) {
        case 0: // shorter than a header, down to nothing at all
            d = randomBytes(random->bounded(16));
            break;
        case 1: { // the magic with one letter in the other case
            d = good;
            const int letter = random->bounded(4);
            d[letter] = char(d[letter] ^ 0x20);
            break;
        }
        case 2: // version 0 or 4 to 255
            d = good;
            d[4] = char(random->bounded(2) ? 0 : random->bounded(4, 256));
            break;
        case 3: { // length field beyond 264
            d = good;
            const int length = random->bounded(265, 65536);
            d[14] = char(length & 0xFF);
            d[15] = char(length >> 8);
            break;
        }
        case 4: // registration whose count disagrees with its payload
            d = TestRadio::registration(esn, { 1, 2, 3 });
            d[16] = char(random->bounded(2) ? 2 : random->bounded(4, 256));
            break;
        case 5: // deregistration with a payload
            d = TestRadio::deregistration(esn) + randomBytes(1 + random->bounded(200));
            break;
        case 6: // extended registration cut short
            d = good.left(16 + random->bounded(10));
            break;
        case 7: // opcodes nobody sends to the service
            d = TestRadio::header(1, esn,
                quint8(random->bounded(2) ? 2 * random->bounded(3) : random->bounded(6, 256)), 0);
            break;
        case 8: // extended registration in version 1
            d = TestRadio::extended(1, esn, randomBytes(7), false, { 1 });
            break;
        case 9: // far too long: cut to 280 bytes in the read, which no count matches
            d = TestRadio::registration(esn, {}) + randomBytes(281 + random->bounded(1000));
            break;
        }
        return { anywhere, d };
    }
    case Flood::UnknownDeregistrations:
        return { anywhere, TestRadio::deregistration(esn, quint8(1 + random->bounded(3))) };
    case Flood::NewRadios:
        return { FleetSocket::address(n),
            TestRadio::extended(2, esn, randomBytes(7), false, { 1, 2, 3 }) };
    case Flood::OneAddressManyEsns:
        return { FleetSocket::address(0),
            TestRadio::extended(3, esn, randomBytes(7), false, { 3 }) };
    }
    return {};
}

bool writeAll(int fd, const QByteArray &bytes)
{
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Reads and drops whatever has arrived, without waiting.
void drain(int fd)
{
    char buffer[65536];
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) { }
}

// Closes with a reset instead of an orderly close.
void resetConnection(int fd)
{
    const linger abortive { 1, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(fd);
}

} // namespace

class tst_Hostile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void floodsLeaveTheServiceServingAndItsMemorySettled_data()
    {
        QTest::addColumn<Flood>("flood");
        // The log record each datagram that reaches the service earns, if any.
        QTest::addColumn<QStringList>("earned");
        // Growth allowed for the flood whatever it registers, and for each radio it adds.
        QTest::addColumn<qint64>("fixedKiB");
        QTest::addColumn<qint64>("perRadioBytes");

        QTest::newRow("refused datagrams") << Flood::Refused << refusalTexts << 8192ll << 0ll;
        QTest::newRow("deregistrations of unknown radios")
            << Flood::UnknownDeregistrations
            << QStringList { "Information: Unknown Radio D0000000" } << 8192ll << 0ll;
        // The registry grows with every radio that registers: each may cost its record, its
        // index entries and its rows in SQLite's page cache, but no more.
        QTest::newRow("registrations from as many addresses")
            << Flood::NewRadios << QStringList { "Information: Radio D0000000" } << 8192ll
            << 1024ll;
        // Each registration displaces the radio before it from the one address: the registry
        // stays at one radio there, however many came and went.
        QTest::newRow("radios fighting over one address")
            << Flood::OneAddressManyEsns << QStringList {} << 8192ll << 0ll;
    }
    void floodsLeaveTheServiceServingAndItsMemorySettled()
    {
        QFETCH(Flood, flood);
        QFETCH(QStringList, earned);
        QFETCH(qint64, fixedKiB);
        QFETCH(qint64, perRadioBytes);

        ServiceProcess service;
        ProcessProbe::limitQuarantine(service.process);
        QVERIFY(service.start());
        FleetSocket fleet;
        QVERIFY(fleet.isOpen());
        SteadyRadio steady(service.port);
        QElapsedTimer clock;
        clock.start();
        // The flood's own registrations are answered to the fleet.
        QSet<QByteArray> acknowledged;
        std::vector<QByteArray> answers;
        const auto collect = [&](int timeout) {
            answers.clear();
            fleet.receive(answers, timeout);
            for (const QByteArray &answer : answers)
                if (const QByteArray esn = FleetSocket::acknowledgedEsn(answer); !esn.isEmpty())
                    acknowledged.insert(esn);
        };
        // Until the steady radio's registration in flight is answered (or given up).
        const auto settle = [&] {
            while (!steady.idle()) {
                steady.tick(clock.elapsed(), false);
                collect(1);
                QCoreApplication::processEvents(); // takes in the log
            }
        };
        steady.tick(0);
        settle();
        QCOMPARE(steady.acknowledged, 1);
        const qint64 residentBefore = service.residentKiB();
        const qint64 dropsBefore = ProcessProbe::udpDrops(service.port);
        QVERIFY(residentBefore > 0 && dropsBefore >= 0);

        int sent = 0;
        clock.restart();
        while (sent < FloodDatagrams && clock.elapsed() < FloodTime) {
            for (; sent < FloodDatagrams && sent < clock.elapsed() * FloodRate; ++sent) {
                const auto [source, datagram] = floodDatagram(flood, sent);
                QVERIFY(fleet.send(source, service.port, datagram));
            }
            steady.tick(clock.elapsed());
            collect(1);
            QCoreApplication::processEvents();
        }
        const qint64 floodTime = clock.elapsed();
        const int duringFlood = steady.acknowledged;
        // Once the flood has passed: the registration in flight and one more are answered,
        // which also says every datagram before them has been handled.
        settle();
        steady.tick(clock.elapsed());
        settle();
        while (fleet.receive(answers, 0) > 0)
            collect(0);
        QCoreApplication::processEvents();
        const qint64 residentAfter = service.residentKiB();
        const qint64 dropped = ProcessProbe::udpDrops(service.port) - dropsBefore;

        QCOMPARE(steady.unanswered, 0);
        QVERIFY2(duringFlood >= 2, qPrintable(QString::number(duringFlood)));
        QCOMPARE(service.process.state(), QProcess::Running);

        // Each datagram that reached the service earned its record, and only once.
        int logged = 0;
        for (const QString &text : service.texts())
            for (const QString &prefix : earned)
                logged += text.startsWith(prefix) ? 1 : 0;
        const int registrations = int(acknowledged.size());
        // Refusals past a hundred of one text in ten seconds are only counted, and the count is
        // logged once that window has ended.
        QStringList summaries;
        const auto countSuppressed = [&] {
            summaries.clear();
            qint64 total = 0;
            for (const QString &text : service.texts()) {
                const QRegularExpressionMatch match = suppressedRecord.match(text);
                if (match.hasMatch()) {
                    total += match.captured(1).toLongLong();
                    summaries.append(text);
                }
            }
            return total;
        };
        qint64 suppressed = 0;
        const bool limited = flood == Flood::Refused || flood == Flood::UnknownDeregistrations;
        if (limited) {
            QTRY_VERIFY_WITH_TIMEOUT(
                (suppressed = countSuppressed()) + logged >= sent - dropped, 30000);
            // Each text (each kind, for the ESN's) earned at most a hundred records per window
            // it was seen in.
            QVERIFY2(logged <= earned.size() * 100 * (floodTime / 10000 + 2),
                qPrintable(QString("%1 records logged").arg(logged)));
            QVERIFY(!summaries.isEmpty());
        }
        switch (flood) {
        case Flood::Refused:
        case Flood::UnknownDeregistrations:
            QVERIFY2(logged + suppressed <= sent && logged + suppressed >= sent - dropped,
                qPrintable(QString("%1 logged and %2 suppressed of %3 sent, %4 dropped")
                               .arg(logged)
                               .arg(suppressed)
                               .arg(sent)
                               .arg(dropped)));
            QVERIFY(registrations == 0);
            break;
        case Flood::NewRadios:
            QCOMPARE(logged, registrations);
            Q_FALLTHROUGH();
        case Flood::OneAddressManyEsns:
            QVERIFY2(registrations <= sent && registrations >= sent - dropped,
                qPrintable(QString("%1 acknowledged of %2 sent, %3 dropped")
                               .arg(registrations)
                               .arg(sent)
                               .arg(dropped)));
            break;
        }
        QVERIFY(logged > 0 || earned.isEmpty());
        const QStringList problems
            = unexpectedProblems(service, limited ? refusalTexts + summaries : QStringList());
        QVERIFY2(problems.isEmpty(), qPrintable(problems.mid(0, 5).join('\n')));

        // The registry holds exactly the radios that are registered now.
        const int holders = flood == Flood::NewRadios ? registrations + 1
            : flood == Flood::OneAddressManyEsns      ? 2
                                                      : 1;
        {
            DatabaseFile db(service.databasePath());
            QCOMPARE(db.scalar("SELECT COUNT(*) FROM subscribers").toInt(), holders);
        }
        TestApplication application(service.port);
        QVERIFY(application.waitFor(size_t(holders)));
        QVERIFY(application.quiet());
        QCOMPARE(application.messages.size(), size_t(holders));

        const qint64 growth = residentAfter - residentBefore;
        const qint64 bound
            = (fixedKiB + perRadioBytes * registrations / 1024) * ProcessProbe::MemoryScale;
        qInfo("%s: %d datagrams in %lld ms, %lld dropped by the kernel, %d logged, %d "
              "registrations; resident %lld KiB before, %lld KiB after (%+lld KiB, bound %lld "
              "KiB); the steady radio was answered %d times during the flood, slowest %lld ms",
            QTest::currentDataTag(), sent, floodTime, dropped, logged, registrations,
            residentBefore, residentAfter, growth, bound, duringFlood, steady.slowest);
        QVERIFY2(growth < bound,
            qPrintable(QString("grew %1 KiB, bound %2 KiB").arg(growth).arg(bound)));
        // An orderly stop; in the AddressSanitizer build its leak check runs over whatever the
        // flood left behind.
        QCOMPARE(service.terminate(), 0);
    }

    void hostileApplicationsLeaveRadiosAndOtherApplicationsServed()
    {
        ServiceProcess service;
        ProcessProbe::limitQuarantine(service.process);
        QVERIFY(service.start());
        FleetSocket fleet;
        QVERIFY(fleet.isOpen());

        // Radios with 255 services: each registration is a 285-byte RadioStatus to every
        // application, so a connection that does not read falls behind quickly.
        constexpr int Radios = 64;
        const std::vector<quint8> services(255, 2);
        std::vector<QByteArray> registrations;
        for (int i = 0; i < Radios; ++i)
            registrations.push_back(TestRadio::extended(2, TestRadio::numberedEsn(0xA0, quint32(i)),
                QByteArray(7, char(i)), false, services));
        // Registrations in flight per radio (never more than one) and when each was sent.
        std::vector<qint64> sentAt(Radios, -1);
        int acknowledged = 0, unanswered = 0;
        qint64 slowest = 0;
        QElapsedTimer clock;
        clock.start();
        std::vector<QByteArray> answers;
        const auto exchange = [&](bool keepGoing) {
            const qint64 now = clock.elapsed();
            for (int i = 0; i < Radios && keepGoing; ++i)
                if (sentAt[i] < 0
                    && fleet.send(FleetSocket::address(i), service.port, registrations[size_t(i)]))
                    sentAt[i] = now;
            answers.clear();
            fleet.receive(answers, 2);
            for (const QByteArray &answer : answers) {
                const QByteArray esn = FleetSocket::acknowledgedEsn(answer);
                if (esn.size() != 8 || esn[0] != char(0xA0))
                    continue;
                const int i = quint8(esn[7]);
                if (i < Radios && sentAt[i] >= 0) {
                    slowest = std::max(slowest, clock.elapsed() - sentAt[i]);
                    sentAt[i] = -1;
                    ++acknowledged;
                }
            }
            for (qint64 &at : sentAt)
                if (at >= 0 && clock.elapsed() - at > AckDeadline) {
                    at = -1;
                    ++unanswered;
                }
            QCoreApplication::processEvents();
        };
        const auto inFlight = [&] {
            return std::count_if(sentAt.begin(), sentAt.end(), [](qint64 at) { return at >= 0; });
        };
        exchange(true);
        while (inFlight() > 0)
            exchange(false);
        QCOMPARE(acknowledged, Radios);

        TestApplication watcher(service.port);
        QVERIFY(watcher.waitFor(Radios));
        QVERIFY(service.waitForLog("Application connected from 127.0.0.1"));
        const qint64 pid = service.process.processId();
        const qint64 residentBefore = service.residentKiB();
        const int filesBefore = ProcessProbe::openFiles(pid);

        // Five hundred connections at once from 20 addresses, each sent every radio, gone before
        // reading it: half closed in order, half reset.
        std::vector<int> crowd;
        for (int i = 0; i < 500; ++i) {
            const int fd = rawConnection(service.port, 0, 0x7F050001 + quint32(i % 20));
            QVERIFY(fd >= 0);
            crowd.push_back(fd);
        }
        QTRY_COMPARE_WITH_TIMEOUT(service.countLogged("Application connected from"), 501, 30000);
        for (size_t i = 0; i < crowd.size(); ++i) {
            if (i % 2)
                resetConnection(crowd[i]);
            else
                ::close(crowd[i]);
        }
        QTRY_COMPARE_WITH_TIMEOUT(service.countLogged("Application disconnected from"), 500, 30000);
        const qint64 residentAfterCrowd = service.residentKiB();

        // Connections that stay: random bytes; headers of every wrong kind with payloads of
        // every length; one that trickles a message a byte at a time; one that never reads.
        std::vector<int> stayers;
        for (int i = 0; i < 4; ++i) {
            const int fd = rawConnection(service.port);
            QVERIFY(fd >= 0);
            QVERIFY(writeAll(fd, randomBytes(64 * 1024)));
            stayers.push_back(fd);
        }
        for (int i = 0; i < 4; ++i) {
            const int fd = rawConnection(service.port);
            QVERIFY(fd >= 0);
            QByteArray junk;
            for (int m = 0; m < 500; ++m) {
                QRandomGenerator *random = QRandomGenerator::global();
                const int length = random->bounded(278);
                quint8 version = quint8(random->bounded(6));
                quint8 type = quint8(random->bounded(256));
                if (version == 4 && type == 2 && length == 12)
                    type = 7; // a real request is not junk
                junk += QByteArray("TVLA") + char(version) + char(type) + char(length & 0xFF)
                    + char(length >> 8) + randomBytes(length);
            }
            QVERIFY(writeAll(fd, junk));
            stayers.push_back(fd);
        }
        const int trickler = rawConnection(service.port);
        QVERIFY(trickler >= 0);
        stayers.push_back(trickler);
        const QByteArray trickle = QByteArray("TVLA\x04\x03\x15\x01", 8) + QByteArray(277, 'x');
        int trickled = 0;
        qint64 lastTrickle = 0;
        const int nonReader = rawConnection(service.port, 4096);
        QVERIFY(nonReader >= 0);
        stayers.push_back(nonReader);
        QTRY_COMPARE_WITH_TIMEOUT(service.countLogged("Application connected from"), 511, 30000);

        // Radios go on registering until the connection that never reads is cut off, and some
        // more after that.
        const int acknowledgedBefore = acknowledged;
        qint64 cutOffAt = -1;
        while (clock.elapsed() < 90000 && acknowledged - acknowledgedBefore < 400000
            && (cutOffAt < 0 || acknowledged < cutOffAt + 2000)) {
            exchange(true);
            if (clock.elapsed() - lastTrickle >= 300 && trickled < trickle.size()) {
                QVERIFY(writeAll(trickler, trickle.mid(trickled++, 1)));
                lastTrickle = clock.elapsed();
            }
            watcher.poll();
            // Hostile in what they send, not in reading: only one connection stops reading.
            for (int fd : stayers)
                if (fd != nonReader)
                    drain(fd);
            if (cutOffAt < 0 && service.hasLogged("Network error: write message failed"))
                cutOffAt = acknowledged;
        }
        while (inFlight() > 0)
            exchange(false);
        QVERIFY2(cutOffAt >= 0, "the connection that never reads was not cut off");
        QCOMPARE(unanswered, 0);
        // The eight that sent nothing but errors were closed, each with its record.
        QCOMPARE(service.countLogged("closed: 100 protocol errors within 10 seconds and not one "
                                     "valid message"),
            8);
        QCOMPARE(service.countLogged("Application disconnected from"), 509);
        QCOMPARE(service.countLogged("Network error: write message failed"), 1);

        // The well-behaved application saw every change, whole.
        const size_t changes = size_t(acknowledged - Radios);
        QElapsedTimer waiting;
        waiting.start();
        while (watcher.messages.size() < Radios + changes && waiting.elapsed() < 30000) {
            watcher.waitFor(Radios + changes, 50);
            QCoreApplication::processEvents();
        }
        QVERIFY(watcher.quiet());
        QCOMPARE(watcher.messages.size(), Radios + changes);
        QVERIFY(watcher.garbage.isEmpty());
        const qint64 residentAfter = service.residentKiB();

        // The errors past a hundred of one text are counted instead, and the counts logged.
        QStringList summaries;
        for (const QString &text : service.texts())
            if (suppressedRecord.match(text).hasMatch())
                summaries.append(text);
        const QStringList problems = unexpectedProblems(service,
            summaries
                + QStringList { "Warning: TVLA Protocol error: invalid message (2)",
                    "Warning: TVLA protocol error detected: invalid payload length",
                    "Warning: TVLA protocol error detected: invalid message (1)",
                    "Warning: Network error ", "Error: Network error: read timeout",
                    "Error: TVLA protocol version not supported.  Update connected applications",
                    "Error: Network error: write message failed",
                    "Warning: Application connection from 127.0.0.1 closed: " });
        QVERIFY2(problems.isEmpty(), qPrintable(problems.mid(0, 5).join('\n')));

        // Once they are all gone, so are their sockets.
        for (int fd : stayers)
            resetConnection(fd);
        QTRY_COMPARE_WITH_TIMEOUT(service.countLogged("Application disconnected from"), 510, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(ProcessProbe::openFiles(pid), filesBefore, 10000);

        // The crowd's dumps and the 4 MiB held for the connection that stopped reading are
        // freed, but the allocator may keep the pages.
        const qint64 bound = 32 * 1024 * ProcessProbe::MemoryScale;
        qInfo("applications: 500 connections came and went, 10 hostile ones stayed, the one that "
              "never read was cut off after %lld registrations; %d registrations answered, "
              "slowest %lld ms; %zu changes seen by the watcher; resident %lld KiB before, "
              "%lld KiB after the crowd, %lld KiB at the end (%+lld KiB, bound %lld KiB); open "
              "files %d before and after",
            cutOffAt - acknowledgedBefore, acknowledged - Radios, slowest, changes, residentBefore,
            residentAfterCrowd, residentAfter, residentAfter - residentBefore, bound, filesBefore);
        QVERIFY(residentAfter - residentBefore < bound);
        QCOMPARE(service.terminate(), 0);
    }
};

QTEST_GUILESS_MAIN(tst_Hostile)
#include "tst_hostile.moc"
