// Client applications against the real binary: the dump on connecting, broadcasts, secondary
// registrations hiding primary ones, rediscovery requests, and applications that misbehave.

#include "DatabaseFile.h"
#include "ServiceProcess.h"
#include "TestApplication.h"
#include "TestRadio.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Builds an eight-byte ESN with zeros between its ends: esn(1, 2) is 01 00 00 00 00 00 00 02. The
// first byte decides the sort order, and the last tells apart radios whose first byte is the same.
QByteArray esn(quint8 first, quint8 last)
{
    QByteArray e(8, '\0');
    e[0] = char(first);
    e[7] = char(last);
    return e;
}

// Seven bytes each and different, so that the SUID in a message shows which of a radio's two
// registrations it reports.
const QByteArray suidP = QByteArray::fromHex("BEE00123000456");
const QByteArray suidS = QByteArray::fromHex("01020304050607");

} // namespace

// Each test runs a service of its own, so log counts and ESNs never mix between tests. The number
// given to waitFor is a total since the application connected, dump included: after waitFor(2) the
// newest message is messages[1].
class tst_Applications : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void newApplicationGetsEveryRadioInEsnOrderFirst()
    {
        ServiceProcess service;
        QVERIFY(service.start());
        // Registered out of order, from distinct addresses.
        const std::vector<quint8> firsts { 0x80, 0x01, 0xFF, 0x7F, 0x00 };
        std::vector<std::unique_ptr<TestRadio>> radios;
        for (size_t i = 0; i < firsts.size(); ++i) {
            radios.push_back(
                std::make_unique<TestRadio>(QString("127.0.1.%1").arg(i + 1), service.port));
            radios.back()->send(TestRadio::registration(esn(firsts[i], quint8(i)), { 1 }));
            // Waiting for each acknowledgement fixes the order of registration and has all five
            // radios stored before the application connects, so that they reach it in its dump and
            // not as later changes.
            QVERIFY(!radios.back()->receive().data().isEmpty());
        }
        TestApplication app(service.port);
        QVERIFY(app.waitFor(5));
        // Bytes must be compared unsigned: as signed values 0x80 and 0xFF would come before 0x00.
        // The order of registration (80, 01, FF, 7F, 00) would fail here too.
        const std::vector<quint8> expected { 0x00, 0x01, 0x7F, 0x80, 0xFF };
        for (size_t i = 0; i < 5; ++i) {
            QCOMPARE(quint8(app.messages[i].esn[0]), expected[i]);
            QCOMPARE(app.messages[i].availability, 3);
            // One byte of value 1, the service registered above, not the character "1".
            QCOMPARE(app.messages[i].services, QByteArray(1, 1));
        }
        QVERIFY(app.quiet());
        QCOMPARE(app.messages[0].address, 0x7F000105u); // the radio 00.. registered from .5
        QVERIFY(app.garbage.isEmpty());
    }

    void everyApplicationSeesEveryChange()
    {
        ServiceProcess service;
        QVERIFY(service.start());
        TestApplication one(service.port), two(service.port);
        // The line of either application satisfies this. One that is connected later finds the
        // radio in its dump instead, which is also exactly one message.
        QVERIFY(service.waitForLog("Application connected from 127.0.0.1"));
        TestRadio radio("127.0.0.2", service.port);
        radio.send(TestRadio::extended(3, esn(1, 1), suidP, false, { 2, 3 }));
        QVERIFY(one.waitFor(1));
        QVERIFY(two.waitFor(1));
        for (TestApplication *app : { &one, &two }) {
            QCOMPARE(app->messages[0].esn, esn(1, 1));
            QCOMPARE(app->messages[0].suid, suidP);
            QCOMPARE(app->messages[0].address, 0x7F000002u);
            QCOMPARE(app->messages[0].services, QByteArray::fromHex("0203"));
        }
        radio.send(TestRadio::deregistration(esn(1, 1)));
        QVERIFY(one.waitFor(2));
        // A deregistration is a message of its own, with availability 0 and the address cleared,
        // so an application need not infer it from silence.
        QCOMPARE(one.messages[1].availability, 0);
        QCOMPARE(one.messages[1].address, 0u);
    }

    void secondaryRegistrationIsSeenInsteadOfThePrimary()
    {
        ServiceProcess service;
        QVERIFY(service.start());
        TestRadio primary("127.0.0.2", service.port), secondary("127.0.0.3", service.port);
        primary.send(TestRadio::extended(3, esn(1, 1), suidP, false, { 1 }));
        // The primary has to be stored before the application connects, so that messages[0] is the
        // primary and the secondary's message is at index 1.
        QVERIFY(!primary.receive().data().isEmpty());
        TestApplication app(service.port);
        QVERIFY(app.waitFor(1));

        secondary.send(TestRadio::extended(3, esn(1, 1), suidS, true, { 2 }));
        QCOMPARE(secondary.receive().data().size(), 17); // acknowledged at the secondary address
        QVERIFY(app.waitFor(2));
        QVERIFY(app.messages[1].secondary);
        QCOMPARE(app.messages[1].suid, suidS);
        QCOMPARE(app.messages[1].address, 0x7F000003u);

        // The primary renews unseen; the secondary's end brings it back.
        primary.send(TestRadio::extended(3, esn(1, 1), suidP, false, { 1 }));
        // Without this wait the quiet check below could pass merely because the renewal had not
        // been handled yet.
        QVERIFY(!primary.receive().data().isEmpty());
        QVERIFY(app.quiet());
        // Only the secondary sends here. The primary's SUID and availability in messages[2] must
        // therefore come from what the service kept while the primary was hidden.
        secondary.send(TestRadio::deregistration(esn(1, 1), 3));
        QVERIFY(app.waitFor(3));
        QVERIFY(!app.messages[2].secondary);
        QCOMPARE(app.messages[2].suid, suidP);
        QCOMPARE(app.messages[2].availability, 3);
    }

    void unrenewedSecondaryRegistrationLapses()
    {
        ServiceProcess service;
        QVERIFY(service.start());
        TestRadio radio("127.0.0.3", service.port);
        TestApplication app(service.port);
        radio.send(TestRadio::extended(3, esn(2, 2), suidS, true, {}));
        QVERIFY(app.waitFor(1));
        QVERIFY(app.messages[0].secondary);
        // 17 seconds after the registration it ends, and applications are told.
        QVERIFY(app.waitFor(2, 25000));
        // With no primary to fall back on, the end is reported as a plain message with
        // availability 0. In the test above, the primary came back with 3 instead.
        QVERIFY(!app.messages[1].secondary);
        QCOMPARE(app.messages[1].availability, 0);
        QVERIFY(service.waitForLog("deregistered from address 127.0.0.3"));
    }

    void rediscoveryRequestMakesTheRadioUnconfirmed()
    {
        ServiceProcess service;
        QVERIFY(service.start());
        TestRadio radio("127.0.0.2", service.port);
        radio.send(TestRadio::extended(2, esn(1, 1), suidP, false, {}));
        QVERIFY(!radio.receive().data().isEmpty());
        TestApplication app(service.port);
        QVERIFY(app.waitFor(1));
        app.send(TestApplication::rediscovery(esn(1, 1), 0x7F000002));
        QVERIFY(app.waitFor(2));
        QCOMPARE(app.messages[1].availability, 2);
        // The change must be in the database as well as in the broadcast. The test radio sends
        // nothing more, so no new registration replaces the 2 before it is read.
        QCOMPARE(DatabaseFile(service.databasePath()).availability(esn(1, 1).toHex()), 2);
    }

    void remoteCloseIsLoggedOnce()
    {
        ServiceProcess service;
        QVERIFY(service.start());
        {
            TestApplication app(service.port);
            QVERIFY(service.waitForLog("Application connected from 127.0.0.1"));
            app.socket.disconnectFromHost();
        }
        QVERIFY(service.waitForLog("Information: Application disconnected from 127.0.0.1"));
        // Leaves time for a second line to turn up; counting at once could miss it.
        QTest::qWait(200);
        QCOMPARE(service.countLogged("Application disconnected from"), 1);
        QVERIFY(!service.hasLogged("Network error"));
    }

    void protocolErrorsKeepTheConnection()
    {
        ServiceProcess service;
        QVERIFY(service.start());
        TestRadio radio("127.0.0.2", service.port);
        radio.send(TestRadio::registration(esn(1, 1), {}));
        QVERIFY(!radio.receive().data().isEmpty());
        TestApplication app(service.port);
        QVERIFY(app.waitFor(1));
        // A bad header, a short rediscovery and an unknown type, then a valid request.
        QByteArray stream("XVLA\x04\x02\x00\x00", 8);
        // The length field has its low byte first: 0b 00 is 11, the number of x's that follow.
        // Each faulty message is as long as its header says, so the next one starts where the
        // service looks for it. The explicit 8 is needed because the header contains a zero byte.
        stream += QByteArray("TVLA\x04\x02\x0b\x00", 8) + QByteArray(11, 'x');
        stream += QByteArray("TVLA\x04\x07\x00\x00", 8);
        stream += TestApplication::rediscovery(esn(1, 1), 0x7F000002);
        app.send(stream);
        QVERIFY(app.waitFor(2));
        // Reaching 2 shows that the fourth message was still read from its right start after three
        // errors.
        QCOMPARE(app.messages[1].availability, 2);
        QVERIFY(service.waitForLog("Warning: TVLA Protocol error: invalid message (2)"));
        QVERIFY(
            service.waitForLog("Warning: TVLA protocol error detected: invalid payload length"));
        QVERIFY(service.waitForLog("Warning: TVLA protocol error detected: invalid message (1)"));
    }

    void takenApplicationPortLeavesRadiosServed()
    {
        ServiceProcess service;
        QTcpServer squatter;
        // The port must be taken before the service starts. This holds only the TCP port; radios
        // use UDP, where the same number is still free.
        QVERIFY(squatter.listen(QHostAddress::AnyIPv4, service.port));
        QVERIFY(service.start());
        QVERIFY(service.hasLogged("Error: Failed to listen for application connections"));
        TestRadio radio("127.0.0.2", service.port);
        radio.send(TestRadio::registration(esn(1, 1), {}));
        QCOMPARE(radio.receive().data().size(), 17);
    }

    void tricklingApplicationDoesNotDelayRadios()
    {
        ServiceProcess service;
        QVERIFY(service.start());
        TestApplication app(service.port);
        QVERIFY(service.waitForLog("Application connected"));
        TestRadio radio("127.0.0.2", service.port);
        const QByteArray request = TestApplication::rediscovery(esn(1, 1), 0x7F000002);
        // One byte every 400 ms: a reader that waited for the whole message would hold every
        // radio for the 8 s the message takes; each registration sent meanwhile is acknowledged
        // long before that.
        for (int i = 0; i < 6; ++i) {
            app.send(request.mid(i, 1));
            radio.send(TestRadio::registration(esn(1, 1), {}));
            QCOMPARE(radio.receive(2000).data().size(), 17);
            QTest::qWait(400);
        }
        QVERIFY(service.waitForLog("Error: Network error: read timeout"));
        // Six separate bytes make one timeout line, not one each. They are also fewer than the
        // eight of a header, so the message's length has not arrived yet.
        QCOMPARE(service.countLogged("Network error: read timeout"), 1);
        // The rest of the message still arrives whole and is acted on.
        app.send(request.mid(6));
        // Six registrations, each broadcast although nothing in them changed, and then the
        // rediscovery's change: 6 + 1.
        QVERIFY(app.waitFor(7));
        QCOMPARE(app.messages.back().availability, 2);
    }

    void applicationThatNeverReadsIsCutOff()
    {
        ServiceProcess service;
        QVERIFY(service.start());
        // A client with a small receive buffer that never reads.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        // Set before connecting, so that the small window holds from the start and unsent data
        // soon piles up in the service.
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(service.port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        TestApplication reader(service.port);
        QVERIFY(service.waitForLog("Application connected"));
        const qint64 before = service.residentKiB();

        // Re-registrations with 255 services: each is a 285-byte broadcast.
        std::vector<quint8> services(255, 1);
        // On the application side this becomes 8 bytes of header, 22 of fixed fields and 255 of
        // services: 285.
        const QByteArray datagram = TestRadio::extended(2, esn(1, 1), suidP, false, services);
        TestRadio radio("127.0.0.2", service.port);
        int sent = 0, acked = 0;
        while (!service.hasLogged("Network error: write message failed") && sent < 400000) {
            // At most 64 registrations are unanswered, so the datagrams do not overrun a socket
            // buffer and get lost. Reading stops at 31 outstanding, and the next turn sends 33
            // more.
            while (sent - acked < 64) {
                radio.send(datagram);
                ++sent;
            }
            while (radio.socket.hasPendingDatagrams() || radio.socket.waitForReadyRead(1000)) {
                radio.socket.receiveDatagram();
                ++acked;
                if (sent - acked < 32)
                    break;
            }
            // Keeps the second application reading during the flood; otherwise its own queue would
            // grow and it could be cut off too.
            reader.poll();
            QCoreApplication::processEvents(); // takes in the service's log
        }
        QVERIFY(service.waitForLog("Error: Network error: write message failed"));
        QVERIFY(service.waitForLog("Application disconnected from 127.0.0.1"));
        QCOMPARE(service.countLogged("Application disconnected from"), 1);
        // The reading application was not affected and saw every change.
        QVERIFY(reader.waitFor(size_t(acked), 30000));
        QVERIFY(reader.garbage.isEmpty());
        // Taken once the reader has caught up, so that data still queued for it does not count as
        // growth.
        const qint64 after = service.residentKiB();
#if defined(__SANITIZE_ADDRESS__)
        const qint64 bound = 256 * 1024; // freed memory waits in the sanitizer's quarantine
#else
        // Both readings are in KiB, so this allows 64 MiB of growth.
        const qint64 bound = 64 * 1024;
#endif
        QVERIFY2(
            after - before < bound, qPrintable(QString("%1 KiB -> %2 KiB").arg(before).arg(after)));
        ::close(fd);
    }
};

// Runs the tests with a QCoreApplication, which gives the sockets and the service's process an
// event loop without needing a display.
QTEST_GUILESS_MAIN(tst_Applications)
#include "tst_applications.moc"
