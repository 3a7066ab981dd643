// What a peer on the same host or network can take of the service, and who may talk to it at
// all: descriptors, application connections, memory queued for them, radios, the networks
// datagrams and connections may come from and the addresses the sockets are bound to.

#include "DatabaseFile.h"
#include "RawConnection.h"
#include "ServiceProcess.h"
#include "TestApplication.h"
#include "TestRadio.h"

#include <QDateTime>
#include <QFile>
#include <QNetworkDatagram>
#include <QTest>

#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

const QByteArray esnBase("\xE1\x00\x00\x00\x00\x00\x00", 7);

QByteArray esn(int i)
{
    return esnBase + char(i);
}

// Starts the binary under a limit on open files, soft and hard, and waits for its start.
bool startLimited(ServiceProcess &service, int soft, int hard)
{
    service.process.start("prlimit",
        { QString("--nofile=%1:%2").arg(soft).arg(hard), QStringLiteral(TAVELLE_BINARY), "-e" });
    return service.process.waitForStarted(10000)
        && service.waitForLog("Service started with the following configuration");
}

// Processor time the process has used, in clock ticks.
qint64 cpuTicks(qint64 pid)
{
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // utime and stime, fields 14 and 15 of the line, 12 and 13 after the state.
    return fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : -1;
}

// net.core.rmem_max: the most receive buffer a socket gets without CAP_NET_ADMIN.
int receiveBufferLimit()
{
    QFile file("/proc/sys/net/core/rmem_max");
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : -1;
}

// What "tavelle -v" says about the service's state.
QString statusLine(const ServiceProcess &service)
{
    QProcess version;
    version.setProcessEnvironment(service.process.processEnvironment());
    version.start(TAVELLE_BINARY, { "-v" });
    if (!version.waitForFinished(30000))
        return QString();
    for (const QString &line : QString::fromUtf8(version.readAllStandardOutput()).split('\n'))
        if (line.startsWith("Status: "))
            return line;
    return QString();
}

// Whether the service has closed the connection: a read sees the end or a reset once what
// was sent before is read.
bool closedByService(int fd)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return true;
        if (n < 0)
            return false;
    }
}

// Whether the service's end of an established connection on port has its keepalive timer
// running ("tr" 2 in /proc/net/tcp).
bool serviceEndKeepsAlive(quint16 port)
{
    QFile table("/proc/net/tcp");
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray local = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 5 && fields[1].endsWith(local) && fields[3] == "01"
            && fields[5].startsWith("02:"))
            return true;
    }
    return false;
}

// A radio whose datagram goes to a chosen service address, and whose answer is read.
bool acknowledged(
    TestRadio &radio, const QByteArray &id, const QString &serviceAddress = {}, int timeout = 1500)
{
    const QByteArray datagram = TestRadio::registration(id, { 1 });
    if (serviceAddress.isEmpty())
        radio.send(datagram);
    else
        radio.socket.writeDatagram(datagram, QHostAddress(serviceAddress), radio.servicePort);
    const QNetworkDatagram answer = radio.receive(timeout);
    return answer.data().size() == 17;
}

} // namespace

class tst_Limits : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void softOpenFileLimitIsRaisedToTheHardLimit()
    {
        ServiceProcess service;
        service.configure();
        QVERIFY(startLimited(service, 256, 2048));
        QFile limits(QString("/proc/%1/limits").arg(service.process.processId()));
        QVERIFY(limits.open(QIODevice::ReadOnly));
        const QByteArray text = limits.readAll();
        const qsizetype at = text.indexOf("Max open files");
        QVERIFY(at >= 0);
        QCOMPARE(text.mid(at).split('\n').first().simplified(),
            QByteArray("Max open files 2048 2048 files"));
        QCOMPARE(service.terminate(), 0);
    }

    void runningOutOfDescriptorsPausesAcceptingAndKeepsControl()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("the sanitizers check memory through descriptors of their own, which this test "
              "takes from the service");
#endif
        ServiceProcess service;
        service.configure();
        QVERIFY(startLimited(service, 64, 64));
        // From many addresses: the service takes only so many connections at once from one.
        std::vector<std::unique_ptr<QTcpSocket>> crowd;
        for (int i = 0; i < 120; ++i) {
            crowd.push_back(std::make_unique<QTcpSocket>());
            crowd.back()->bind(QHostAddress(0x7F050001 + quint32(i % 20)));
            crowd.back()->connectToHost(QHostAddress::LocalHost, service.port);
        }
        QVERIFY2(service.waitForLog("Out of file descriptors", 10000),
            qPrintable(QString::number(service.records.size()) + " records, the last: "
                + service.records.mid(service.records.size() - 4).join('\n')));
        // A controlling command while no descriptor is left: it may go unanswered, but the
        // socket must stay.
        statusLine(service);
        const qint64 pid = service.process.processId();
        const qint64 before = cpuTicks(pid);
        QTest::qWait(2000);
        const qint64 used = cpuTicks(pid) - before;
        const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
        QVERIFY2(used < ticksPerSecond / 2,
            qPrintable(QString("%1 ticks of processor time in 2 s").arg(used)));
        QCOMPARE(service.countLogged("Out of file descriptors"), 1);

        crowd.clear();
        QVERIFY(service.waitForLog("Accepting application connections again", 10000));
        const int connectedBefore = service.countLogged("Application connected");
        TestApplication late(service.port);
        QTRY_VERIFY_WITH_TIMEOUT(
            service.countLogged("Application connected") > connectedBefore, 10000);
        QVERIFY(QFile::exists(service.directory() + "/tvl.ctl"));
        QCOMPARE(statusLine(service),
            QString("Status: running (process %1)").arg(service.process.processId()));
        QCOMPARE(service.terminate(), 0);
    }

    void connectionsPastMaximumApplicationsAreClosedAtOnce()
    {
        ServiceProcess service;
        service.configure("maximumApplications=3\n");
        QVERIFY(service.start());
        std::vector<std::unique_ptr<TestApplication>> admitted;
        for (int i = 0; i < 3; ++i)
            admitted.push_back(std::make_unique<TestApplication>(service.port));
        QTRY_COMPARE(service.countLogged("Application connected"), 3);
        for (int i = 0; i < 4; ++i) {
            QTcpSocket extra;
            extra.connectToHost(QHostAddress::LocalHost, service.port);
            QVERIFY(extra.waitForConnected(5000));
            QVERIFY(extra.state() == QAbstractSocket::UnconnectedState
                || extra.waitForDisconnected(5000));
        }
        QVERIFY(service.waitForLog("maximumApplications"));
        QCOMPARE(service.countLogged("Application connected"), 3);
        QCOMPARE(service.countLogged("maximumApplications"), 1);
        QVERIFY(service.hasLogged("refused: 3 are connected"));
        // The admitted ones are still served.
        TestRadio radio("127.0.0.2", service.port);
        QVERIFY(acknowledged(radio, esn(1)));
        for (const auto &application : admitted)
            QVERIFY(application->waitFor(1));
        QCOMPARE(service.terminate(), 0);
    }

    void connectionsFromOneAddressAreRateLimited()
    {
        ServiceProcess service;
        QVERIFY(service.start());
        // Connected and gone at once, over and over: past the first 64, refused.
        for (int i = 0; i < 100; ++i) {
            const int fd = rawConnection(service.port);
            QVERIFY(fd >= 0);
            ::close(fd);
        }
        QVERIFY(service.waitForLog("connections at once, or 8 a second, from that address"));
        QTRY_COMPARE_WITH_TIMEOUT(service.countLogged("Application disconnected from"), 64, 5000);
        QCOMPARE(service.countLogged("Application connected from 127.0.0.1"), 64);
        QCOMPARE(service.countLogged("from that address"), 1);
        // Another address is not held up, and the first one is taken again a moment later.
        const int elsewhere = rawConnection(service.port, 0, 0x7F050001);
        QVERIFY(elsewhere >= 0);
        QVERIFY(service.waitForLog("Application connected from 127.5.0.1"));
        ::close(elsewhere);
        QTest::qWait(500);
        TestApplication later(service.port);
        QTRY_COMPARE_WITH_TIMEOUT(
            service.countLogged("Application connected from 127.0.0.1"), 65, 5000);
        QCOMPARE(service.terminate(), 0);
    }

    void applicationConnectionsHaveKeepAlive()
    {
        ServiceProcess service;
        QVERIFY(service.start());
        TestApplication application(service.port);
        QVERIFY(service.waitForLog("Application connected"));
        QVERIFY(serviceEndKeepsAlive(service.port));
        QCOMPARE(service.terminate(), 0);
    }

    void bytesQueuedForAllApplicationsAreBounded()
    {
        // A registry whose dump is about 855 kB, sent to 24 applications that never read: each
        // holds a window of its dump (256 KiB) once the kernel's buffers are full, 6 MiB in all.
        ServiceProcess service;
        // The least bound the service takes, below the windows of the 24 connections together.
        service.configure("maximumQueuedBytes=4194304\n");
        QVERIFY(service.start());
        QCOMPARE(service.terminate(), 0);
        {
            DatabaseFile db(service.databasePath(), DatabaseFile::ReadWrite, "fixture");
            QVERIFY(db.exec("BEGIN"));
            const qint64 now = QDateTime::currentSecsSinceEpoch();
            for (int i = 0; i < 3000; ++i) {
                QVERIFY(db.exec(QString("INSERT INTO subscribers (esn, suid, ip_address, "
                                        "availability, last_contact_time, protocol_version) "
                                        "VALUES (x'E2000000%1', x'00000000000000', %2, 3, %3, 1)")
                                    .arg(i, 8, 16, QLatin1Char('0'))
                                    .arg(0x7F020000 + i)
                                    .arg(now)));
            }
            QVERIFY(db.exec("WITH RECURSIVE s(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM s WHERE "
                            "n < 254) INSERT INTO supported_services (subscriber_id, service) "
                            "SELECT subscribers.id, n FROM subscribers, s"));
            QVERIFY(db.exec("COMMIT"));
        }
        QVERIFY(service.start());
        constexpr int Stalled = 24;
        std::vector<int> stalled;
        for (int i = 0; i < Stalled; ++i) {
            // Never read, with a small receive window, so that what the service sends stays
            // queued in the service.
            stalled.push_back(rawConnection(service.port, 4096));
            QVERIFY(stalled.back() >= 0);
        }
        QTRY_COMPARE_WITH_TIMEOUT(service.countLogged("Application connected"), Stalled, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(service.hasLogged("Network error: write message failed"), 5000);
        QTest::qWait(500);
        int closed = 0;
        for (int fd : stalled) {
            closed += closedByService(fd) ? 1 : 0;
            ::close(fd);
        }
        QVERIFY2(closed >= 1 && closed < Stalled,
            qPrintable(QString("%1 of %2 cut off").arg(closed).arg(Stalled)));
        QCOMPARE(service.terminate(), 0);
    }

    void newRadiosPastMaximumRadiosAreRefusedUnanswered()
    {
        ServiceProcess service;
        service.configure("maximumRadios=3\n");
        QVERIFY(service.start());
        std::vector<std::unique_ptr<TestRadio>> radios;
        for (int i = 0; i < 5; ++i)
            radios.push_back(
                std::make_unique<TestRadio>(QString("127.0.0.%1").arg(2 + i), service.port));
        for (int i = 0; i < 3; ++i)
            QVERIFY(acknowledged(*radios[i], esn(i)));
        QVERIFY(!acknowledged(*radios[3], esn(3), {}, 700));
        QVERIFY(!acknowledged(*radios[4], esn(4), {}, 700));
        // A radio the registry holds already is still answered.
        QVERIFY(acknowledged(*radios[0], esn(0)));
        QVERIFY(service.waitForLog("maximumRadios"));
        QCOMPARE(service.countLogged("maximumRadios"), 1);
        QVERIFY(service.hasLogged("Registration of a new radio from 127.0.0.5 refused"));
        DatabaseFile db(service.databasePath(), DatabaseFile::ReadOnly, "count");
        QCOMPARE(db.scalar("SELECT COUNT(*) FROM subscribers").toInt(), 3);
        QCOMPARE(service.terminate(), 0);
    }

    void radioNetworksDecideWhoIsHeard_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QString>("radioAddress");
        QTest::addColumn<bool>("heard");
        QTest::addColumn<QString>("logged");
        QTest::newRow("inside a prefix")
            << QByteArray("radioNetworks=127.0.0.2/31\n") << "127.0.0.3" << true << "";
        QTest::newRow("outside every prefix")
            << QByteArray("radioNetworks=127.0.0.2/31, 127.0.3.0/24\n") << "127.0.0.4" << false
            << "Datagram from 127.0.0.4 dropped: outside radioNetworks";
        QTest::newRow("in the second prefix")
            << QByteArray("radioNetworks=127.0.0.2/31, 127.0.3.0/24\n") << "127.0.3.9" << true
            << "";
        // Neither everybody nor the other entries: with -e the socket is not bound.
        QTest::newRow("a bad entry binds nothing")
            << QByteArray("radioNetworks=127.0.0.2/31, 127.0.0.300/8\n") << "127.0.0.2" << false
            << "Warning: Configuration key radioNetworks: the value '127.0.0.2/31,127.0.0.300/8' "
               "holds '127.0.0.300/8', which is not an IPv4 network prefix; the socket is not "
               "bound";
        QTest::newRow("no key admits everybody") << QByteArray() << "127.0.9.9" << true << "";
    }
    void radioNetworksDecideWhoIsHeard()
    {
        QFETCH(QByteArray, config);
        QFETCH(QString, radioAddress);
        QFETCH(bool, heard);
        QFETCH(QString, logged);
        ServiceProcess service;
        service.configure(config);
        QVERIFY(service.start());
        TestRadio radio(radioAddress, service.port);
        QCOMPARE(acknowledged(radio, esn(1), {}, heard ? 3000 : 700), heard);
        if (!logged.isEmpty())
            QVERIFY(service.waitForLog(logged, 2000));
        QCOMPARE(service.terminate(), 0);
    }

    // SIGHUP applies the network rules and the limits at once, and closes the applications the
    // new rule refuses; what the sockets were opened with waits for the next start; a file with
    // a value that cannot be used changes nothing.
    void reloadAppliesTheNetworkRulesAndTheLimits()
    {
        ServiceProcess service;
        service.configure("applicationNetworks=127.0.0.0/8\n");
        QVERIFY(service.start());
        QTcpSocket kept, closed;
        QVERIFY(kept.bind(QHostAddress("127.0.0.7"), 0));
        QVERIFY(closed.bind(QHostAddress("127.0.0.8"), 0));
        for (QTcpSocket *application : { &kept, &closed }) {
            application->connectToHost(QHostAddress::LocalHost, service.port);
            QVERIFY(application->waitForConnected(5000));
        }
        QTRY_COMPARE_WITH_TIMEOUT(service.countLogged("Application connected"), 2, 10000);
        TestRadio outside("127.0.0.2", service.port), inside("127.0.0.3", service.port);
        QVERIFY(acknowledged(outside, esn(1)));
        QVERIFY(acknowledged(inside, esn(2)));

        const quint16 newPort = service.port == 65535 ? 1024 : service.port + 1;
        service.configure("applicationNetworks=127.0.0.7\nradioNetworks=127.0.0.3\n"
                          "maximumRadios=2\nmaximumApplications=5\nmetricsPort=0\n",
            0, newPort);
        ::kill(pid_t(service.process.processId()), SIGHUP);
        QVERIFY(service.waitForLog("Application connection from 127.0.0.8 closed: outside "
                                   "applicationNetworks (127.0.0.7/32)"));
        QVERIFY(closed.state() == QAbstractSocket::UnconnectedState
            || closed.waitForDisconnected(5000));
        QVERIFY(!kept.waitForDisconnected(300));
        for (const QString &record :
            { QString("Configuration reloaded: applicationNetworks is now 127.0.0.7/32 (was "
                      "127.0.0.0/8)"),
                QString("Configuration reloaded: radioNetworks is now 127.0.0.3/32 (was "
                        "everything)"),
                QString("Configuration reloaded: maximumRadios is now 2 (was 16777216)"),
                QString("Configuration reloaded: maximumApplications is now 5 (was 1024)"),
                QString("Application Port %1 (TCP) takes effect at the next start; the service "
                        "stays on %2 (TCP)")
                    .arg(newPort)
                    .arg(service.port),
                QString("metricsPort 0 takes effect at the next start; the service stays on "
                        "(none)") })
            QVERIFY2(service.hasLogged(record), qPrintable(record));
        QVERIFY(!service.hasLogged("(UDP) takes effect at the next start"));
        QVERIFY(!acknowledged(outside, esn(1), {}, 700));
        QVERIFY(acknowledged(inside, esn(2)));
        // The registry holds two radios: a third is not taken.
        QVERIFY(!acknowledged(inside, esn(3), {}, 700));
        QVERIFY(service.waitForLog("the registry holds maximumRadios (2)"));

        service.configure("applicationNetworks=127.0.0.0/8\nradioNetworks=garbage\n");
        ::kill(pid_t(service.process.processId()), SIGHUP);
        QVERIFY(service.waitForLog(
            "Error: Configuration not reloaded: Configuration key radioNetworks: the value "
            "'garbage' is not an IPv4 network prefix; the service goes on with the values it "
            "runs with"));
        QVERIFY(!acknowledged(outside, esn(1), {}, 700));
        QVERIFY(acknowledged(inside, esn(2)));
        QCOMPARE(service.terminate(), 0);
    }

    void applicationNetworksDecideWhoIsServed_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("served");
        QTest::newRow("inside") << "127.0.0.7" << true;
        QTest::newRow("outside") << "127.0.0.1" << false;
    }
    void applicationNetworksDecideWhoIsServed()
    {
        QFETCH(QString, source);
        QFETCH(bool, served);
        ServiceProcess service;
        service.configure("applicationNetworks=127.0.0.7\n");
        QVERIFY(service.start());
        QTcpSocket application;
        QVERIFY(application.bind(QHostAddress(source), 0));
        application.connectToHost(QHostAddress::LocalHost, service.port);
        QVERIFY(application.waitForConnected(5000));
        if (served) {
            QVERIFY(service.waitForLog("Application connected from 127.0.0.7"));
            QVERIFY(!application.waitForDisconnected(500));
        } else {
            QVERIFY(application.state() == QAbstractSocket::UnconnectedState
                || application.waitForDisconnected(5000));
            QVERIFY(service.waitForLog(
                "Application connection from 127.0.0.1 refused: outside applicationNetworks"));
            QVERIFY(!service.hasLogged("Application connected"));
        }
        QCOMPARE(service.terminate(), 0);
    }

    // A peer that connects and resets while the service is not accepting (stopped here) leaves
    // a connection in the backlog that has no peer any more: its record still names it.
    void connectionResetBeforeAcceptIsNamed_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QString>("record");
        QTest::newRow("admitted") << QByteArray()
                                  << "Information: Application connection from "
                                     "127.0.0.1 was reset before it was accepted";
        QTest::newRow("outside applicationNetworks")
            << QByteArray("applicationNetworks=127.0.0.7\n")
            << "Warning: Application connection from 127.0.0.1 refused: outside "
               "applicationNetworks";
    }
    void connectionResetBeforeAcceptIsNamed()
    {
        QFETCH(QByteArray, config);
        QFETCH(QString, record);
        ServiceProcess service;
        service.configure(config);
        QVERIFY(service.start());
        const pid_t pid = pid_t(service.process.processId());
        QCOMPARE(::kill(pid, SIGSTOP), 0);
        const int fd = rawConnection(service.port);
        const linger abortive { 1, 0 };
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        ::close(fd);
        QCOMPARE(::kill(pid, SIGCONT), 0);
        QVERIFY(fd >= 0);
        QVERIFY(service.waitForLog(record));
        QVERIFY(!service.hasLogged("from  "));
        QVERIFY(!service.hasLogged("Application connected"));
        // The service goes on accepting.
        if (config.isEmpty()) {
            TestApplication application(service.port);
            QVERIFY(service.waitForLog("Application connected from 127.0.0.1"));
        }
        QCOMPARE(service.terminate(), 0);
    }

    void socketsAreBoundToTheConfiguredAddresses()
    {
        ServiceProcess service;
        service.configure("radioAddress=127.0.0.5\napplicationAddress=127.0.0.5\n");
        QVERIFY(service.start());
        TestRadio radio("127.0.0.2", service.port);
        QVERIFY(!acknowledged(radio, esn(1), "127.0.0.1", 700));
        QVERIFY(acknowledged(radio, esn(1), "127.0.0.5"));
        QTcpSocket wrong;
        wrong.connectToHost(QHostAddress::LocalHost, service.port);
        QVERIFY(!wrong.waitForConnected(2000));
        TestApplication right(service.port, QHostAddress("127.0.0.5"));
        QVERIFY(right.waitFor(1));
        QCOMPARE(service.terminate(), 0);
    }
    // A receive buffer the system caps holds fewer registrations of a storm than asked for:
    // the operator is told, with both figures. Root may go past net.core.rmem_max.
    void receiveBufferCappedBelowTheSettingIsWarned_data()
    {
        QTest::addColumn<int>("timesLimit");
        QTest::addColumn<bool>("withoutNetAdmin");
        QTest::addColumn<bool>("warned");
        QTest::newRow("at rmem_max") << 1 << true << false;
        QTest::newRow("past rmem_max") << 4 << true << true;
        QTest::newRow("past rmem_max with CAP_NET_ADMIN") << 4 << false << false;
    }
    void receiveBufferCappedBelowTheSettingIsWarned()
    {
        QFETCH(int, timesLimit);
        QFETCH(bool, withoutNetAdmin);
        QFETCH(bool, warned);
        const int limit = receiveBufferLimit();
        if (limit < 1024 * 1024 || limit > 64 * 1024 * 1024)
            QSKIP("net.core.rmem_max is outside 1 to 64 MiB");
        if (!withoutNetAdmin && ::geteuid() != 0)
            QSKIP("needs root");
        ServiceProcess service;
        const int bytes = limit * timesLimit;
        service.configure("radioReceiveBuffer=" + QByteArray::number(bytes) + "\n");
        // Without the capability in its bounding set, the binary runs as root would without it.
        if (withoutNetAdmin)
            service.process.setChildProcessModifier(
                [] { ::prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN); });
        QVERIFY(service.start());
        const QString warning = QString(
            "Radio Registration Port %1 (UDP): the receive buffer holds %2 bytes, not the "
            "%3 of radioReceiveBuffer, as net.core.rmem_max caps it")
                                    .arg(service.port)
                                    .arg(limit)
                                    .arg(bytes);
        QCOMPARE(service.hasLogged(warning), warned);
        QCOMPARE(service.hasLogged("receive buffer holds"), warned);
        TestRadio radio("127.0.0.2", service.port);
        QVERIFY(acknowledged(radio, esn(1), "127.0.0.1"));
        QCOMPARE(service.terminate(), 0);
    }
    void answersLeaveFromTheAddressTheRadioWroteTo()
    {
        ServiceProcess service;
        // Probes go to the radio's address at the service's port, which on one host is the
        // service's own socket: the allowlist's Warning then names the probe's source.
        service.configure("minimumDiscoveryPeriod=0\nradioNetworks=127.0.0.2\n");
        QVERIFY(service.start());
        TestRadio radio("127.0.0.2", service.port);
        radio.socket.writeDatagram(
            TestRadio::registration(esn(1), { 1 }), QHostAddress("127.0.0.5"), service.port);
        const QNetworkDatagram answer = radio.receive();
        QCOMPARE(answer.data().size(), 17);
        QCOMPARE(answer.senderAddress(), QHostAddress("127.0.0.5"));

        TestApplication application(service.port);
        QVERIFY(application.waitFor(1));
        application.send(TestApplication::rediscovery(esn(1), 0x7F000002));
        QVERIFY(service.waitForLog("Datagram from 127.0.0.5 dropped", 10000));
        QVERIFY(!service.hasLogged("Datagram from 127.0.0.1"));
        QCOMPARE(service.terminate(), 0);
    }
};

QTEST_GUILESS_MAIN(tst_Limits)
#include "tst_limits.moc"
