// The Wireshark dissector on real traffic: a capture on loopback of the service with the radio
// simulator, the watch client and a client of the test's own (a request split over two
// segments, a message the service refuses), decoded by tshark with the dissector loaded. As
// root only, with tshark installed.

#include "ServiceProcess.h"
#include "ToolProcess.h"

#include <QNetworkDatagram>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QUdpSocket>

#include <csignal>
#include <optional>
#include <unistd.h>

namespace {

const QString dissector = QStringLiteral(TAVELLE_SOURCE_DIR "/tools/wireshark/tavelle.lua");

} // namespace

class tst_Dissector : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir directory;
    QString capture;
    quint16 port = 0;

    // The field of the first frame that matches the display filter, as tshark writes it
    // (several occurrences joined by commas); nothing for no such frame.
    std::optional<QString> decoded(const QString &filter, const QString &field)
    {
        ToolProcess tshark("tshark");
        // The frame number first, so that a frame without the field still gives a line.
        tshark.run({ "-r", capture, "-X", "lua_script:" + dissector, "-o",
            QString("tvls.udp_port:%1").arg(port), "-o", QString("tvla.tcp_port:%1").arg(port),
            "-Y", filter, "-T", "fields", "-E", "separator=/t", "-E", "occurrence=a", "-E",
            "aggregator=,", "-e", "frame.number", "-e", field });
        if (tshark.process.exitCode() != 0) {
            qWarning("tshark: %s", qPrintable(tshark.err));
            return std::nullopt;
        }
        if (tshark.out.isEmpty())
            return std::nullopt;
        return tshark.out.section('\n', 0, 0).section('\t', 1);
    }

private Q_SLOTS:
    // One capture for every case: the service with minimumDiscoveryPeriod 0, a version-1 radio
    // at 127.0.0.10 (services 1 and 2), a version-3 secondary radio without an ESN of its own
    // at 127.0.0.20 (SUID BEE00123000456, services 3 and 7), a rediscovery of the first radio
    // by tvl-watch (so the service probes it at once), a RediscoveryRequest split over two
    // segments, a type-1 message from an application, an opcode 5 datagram in version 1, and
    // both radios deregistering.
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("capturing on the loopback interface needs root");
        if (QStandardPaths::findExecutable("tshark").isEmpty())
            QSKIP("tshark is not installed (scripts/install-deps.sh installs it)");
        QVERIFY(directory.isValid());
        capture = directory.filePath("tavelle.pcapng");

        ServiceProcess service;
        // Wireshark takes UDP to 33434-33535 for traceroute's probes and says so in front of
        // the dissector's own words: the service's port is kept out of that range.
        while (service.port >= 33434 && service.port <= 33535)
            service.port = ServiceProcess::freePort();
        service.configure("minimumDiscoveryPeriod=0\n");
        port = service.port;
        QVERIFY(service.start());

        // tshark says it is capturing a little before it is, and lists packets a little after
        // they came: a marker datagram is sent until tshark lists it (-P), before the traffic
        // and after it, so none of it is missed.
        ToolProcess tshark("tshark");
        tshark.start({ "-i", "lo", "-f", QString("port %1").arg(port), "-w", capture, "-P", "-l" });
        QVERIFY2(tshark.waitForErr("Capturing on"), qPrintable(tshark.err));
        QUdpSocket marker;
        QVERIFY(marker.bind(QHostAddress("127.0.0.40"), 0));
        QTRY_VERIFY_WITH_TIMEOUT(marker.writeDatagram("begin", QHostAddress::LocalHost, port) > 0
                && tshark.out.contains("127.0.0.40"),
            20000);

        const QStringList target { "--port", QString::number(port) };
        ToolProcess first(ToolProcess::tool("tvl-radio")), second(ToolProcess::tool("tvl-radio"));
        first.start(target + QStringList { "--format-version", "1", "--services", "1,2" });
        QVERIFY(first.waitForOut("1 of 1 radios registered and acknowledged"));
        second.start(target
            + QStringList { "--format-version", "3", "--secondary", "--esn-base",
                "0000000000000000", "--suid-base", "BEE00123000456", "--services", "3,7",
                "--address-base", "127.0.0.20" });
        QVERIFY(second.waitForOut("1 of 1 radios registered and acknowledged"));

        ToolProcess watch(ToolProcess::tool("tvl-watch"));
        QCOMPARE(
            watch.run(target + QStringList { "--rediscover", "0000000000000001", "127.0.0.10" }),
            0);
        QVERIFY(service.waitForLog("TVLS Protocol error: invalid message (2)"));

        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(10000));
        client.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        const QByteArray request = QByteArray::fromHex("54564C4104020C00"
                                                       "DEADBEEF00000001"
                                                       "6300007F");
        client.write(request.left(5));
        QVERIFY(client.waitForBytesWritten(5000));
        // A pause well under the service's 500 ms, so the rest goes as a segment of its own.
        QTest::qWait(100);
        client.write(request.mid(5) + QByteArray::fromHex("54564C4104010000"));
        QVERIFY(client.waitForBytesWritten(5000));
        QVERIFY(service.waitForLog("TVLA protocol error detected: invalid message (1)"));
        client.disconnectFromHost();

        QUdpSocket bad;
        QVERIFY(bad.bind(QHostAddress("127.0.0.30"), 0));
        const QByteArray refused = QByteArray::fromHex("54564C5301"
                                                       "0000000000000005"
                                                       "05"
                                                       "0900"
                                                       "00000000000000"
                                                       "00"
                                                       "00");
        // Sent again until the capture shows it: on a loaded machine the capture may miss a
        // lone datagram that the service still receives.
        QTRY_VERIFY_WITH_TIMEOUT(bad.writeDatagram(refused, QHostAddress::LocalHost, port) > 0
                && tshark.out.contains("127.0.0.30"),
            20000);
        QVERIFY(service.waitForLog("TVLS Protocol error: invalid opcode for protocol version"));

        QCOMPARE(first.stop(SIGTERM), 0);
        QCOMPARE(second.stop(SIGTERM), 0);
        QVERIFY(service.waitForLog("deregistered from address 127.0.0.20"));
        QVERIFY(service.waitForLog("deregistered from address 127.0.0.10"));

        QUdpSocket endMarker;
        QVERIFY(endMarker.bind(QHostAddress("127.0.0.41"), 0));
        QTRY_VERIFY_WITH_TIMEOUT(endMarker.writeDatagram("end", QHostAddress::LocalHost, port) > 0
                && tshark.out.contains("127.0.0.41"),
            20000);
        QCOMPARE(tshark.stop(SIGINT), 0);
        QVERIFY(QFile::exists(capture));
    }

    void fieldsAreDecoded_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");

        const QString registration = "tvls.opcode == 1";
        QTest::newRow("registration magic") << registration << "tvls.magic"
                                            << "TVLS";
        QTest::newRow("registration version") << registration << "tvls.version"
                                              << "1";
        QTest::newRow("registration ESN") << registration << "tvls.esn"
                                          << "0000000000000001";
        QTest::newRow("registration length") << registration << "tvls.length"
                                             << "3";
        QTest::newRow("registration count") << registration << "tvls.service_count"
                                            << "2";
        QTest::newRow("registration services") << registration << "tvls.service"
                                               << "1,2";
        QTest::newRow("registration by name") << registration << "_ws.col.Info"
                                              << "Registration v1 ESN 0000000000000001";
        QTest::newRow("registration is sound") << registration << "_ws.expert.message"
                                               << "";

        const QString extended = "tvls.opcode == 5 && tvls.version == 3";
        QTest::newRow("extended SUID") << extended << "tvls.suid"
                                       << "bee00123000456";
        QTest::newRow("extended WACN") << extended << "tvls.suid.wacn"
                                       << "0x0bee00";
        QTest::newRow("extended system") << extended << "tvls.suid.system"
                                         << "0x0123";
        QTest::newRow("extended unit") << extended << "tvls.suid.unit"
                                       << "0x000456";
        QTest::newRow("extended secondary") << extended << "tvls.secondary"
                                            << "1";
        QTest::newRow("extended services") << extended << "tvls.service"
                                           << "3,7";
        QTest::newRow("extended registered ESN") << extended << "tvls.registered_esn"
                                                 << "F1BEE00123000456";
        QTest::newRow("extended skipped service")
            << extended << "_ws.expert.message"
            << "1 of 2 service codes other than 1, 2 and 3 (the service skips them)";

        const QString ack = "tvls.opcode == 2 && tvls.version == 1";
        QTest::newRow("ack ESN") << ack << "tvls.esn"
                                 << "0000000000000001";
        QTest::newRow("ack length") << ack << "tvls.length"
                                    << "1";
        QTest::newRow("ack byte") << ack << "tvls.ack"
                                  << "0";
        QTest::newRow("ack by name") << ack << "_ws.col.Info"
                                     << "RegistrationAck v1 ESN 0000000000000001";
        QTest::newRow("ack is sound") << ack << "_ws.expert.message"
                                      << "";
        QTest::newRow("ack to the secondary radio") << "tvls.opcode == 2 && tvls.version == 3"
                                                    << "tvls.esn"
                                                    << "f1bee00123000456";

        const QString discovery = "tvls.opcode == 4";
        QTest::newRow("discovery ESN") << discovery << "tvls.esn"
                                       << "0000000000000001";
        QTest::newRow("discovery length") << discovery << "tvls.length"
                                          << "0";
        QTest::newRow("discovery by name") << discovery << "_ws.col.Info"
                                           << "Discovery v1 ESN 0000000000000001";

        QTest::newRow("deregistration by name") << "tvls.opcode == 3 && tvls.version == 3"
                                                << "_ws.col.Info"
                                                << "Deregistration v3 ESN F1BEE00123000456";
        QTest::newRow("deregistration version 1") << "tvls.opcode == 3 && tvls.version == 1"
                                                  << "tvls.esn"
                                                  << "0000000000000001";

        const QString refused = "tvls.opcode == 5 && tvls.version == 1";
        QTest::newRow("refused opcode for version")
            << refused << "_ws.expert.message"
            << "ExtendedRegistration in version 1; the service refuses it: TVLS Protocol "
               "error: invalid opcode for protocol version";
        QTest::newRow("refused in the summary")
            << refused << "_ws.col.Info"
            << "ExtendedRegistration v1 ESN 0000000000000005 [refused]";

        // The registry sent to tvl-watch on connecting: both radios in ESN order in one segment.
        const QString dump = "tvla.type == 1 && tvla.availability == 3 && tvla.secondary == 1";
        QTest::newRow("status magic") << dump << "tvla.magic"
                                      << "TVLA,TVLA";
        QTest::newRow("status version") << dump << "tvla.version"
                                        << "4,4";
        QTest::newRow("status length") << dump << "tvla.length"
                                       << "24,23";
        QTest::newRow("status ESN") << dump << "tvla.esn"
                                    << "0000000000000001,f1bee00123000456";
        QTest::newRow("status SUID") << dump << "tvla.suid"
                                     << "00000000000000,bee00123000456";
        QTest::newRow("status secondary") << dump << "tvla.secondary"
                                          << "0,1";
        QTest::newRow("status address") << dump << "tvla.address"
                                        << "127.0.0.10,127.0.0.20";
        QTest::newRow("status availability") << dump << "tvla.availability"
                                             << "3,3";
        QTest::newRow("status count") << dump << "tvla.count"
                                      << "2,1";
        QTest::newRow("status services") << dump << "tvla.service"
                                         << "1,2,3";
        QTest::newRow("status by name")
            << dump << "_ws.col.Info"
            << "RadioStatus 0000000000000001 Registered primary, RadioStatus F1BEE00123000456 "
               "Registered secondary";
        QTest::newRow("status is sound") << dump << "_ws.expert.message"
                                         << "";
        QTest::newRow("status after the rediscovery")
            << "tvla.type == 1 && tvla.availability == 2 && tvla.secondary == 1"
            << "tvla.esn"
            << "0000000000000001,f1bee00123000456";

        const QString rediscovery = "tvla.type == 2 && tvla.esn == 00:00:00:00:00:00:00:01";
        QTest::newRow("rediscovery address") << rediscovery << "tvla.address"
                                             << "127.0.0.10";
        QTest::newRow("rediscovery length") << rediscovery << "tvla.length"
                                            << "12";
        QTest::newRow("rediscovery by name") << rediscovery << "_ws.col.Info"
                                             << "RediscoveryRequest 0000000000000001 at 127.0.0.10";

        const QString split = "tvla.esn == de:ad:be:ef:00:00:00:01";
        QTest::newRow("split over two segments") << split << "tcp.segment.count"
                                                 << "2";
        QTest::newRow("split address") << split << "tvla.address"
                                       << "127.0.0.99";
        QTest::newRow("split type") << split << "tvla.type"
                                    << "2,1";

        const QString fromApplication = "tvla.type == 1 && tcp.dstport == %1";
        QTest::newRow("type 1 from an application")
            << fromApplication << "_ws.expert.message"
            << "Type 1 from an application; the service logs \"TVLA protocol error detected: "
               "invalid message (1)\"";
    }
    void fieldsAreDecoded()
    {
        QFETCH(QString, filter);
        QFETCH(QString, field);
        QFETCH(QString, value);
        if (filter.contains("%1"))
            filter = filter.arg(port);
        const std::optional<QString> found = decoded(filter, field);
        QVERIFY2(found, qPrintable("no frame matches " + filter));
        QCOMPARE(*found, value);
    }
};

QTEST_GUILESS_MAIN(tst_Dissector)
#include "tst_dissector.moc"
