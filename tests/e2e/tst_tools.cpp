// The operators' tools against the real binary over loopback: tvl-radio makes a registry that
// tvl-watch prints, follows and asks to probe again; tvl-radio against a stand-in service that
// answers as the test says; the argument checks; the manual pages; and, as root, a simulated
// radio in a network namespace of the test's own answering a real probe.

#include "DatabaseFile.h"
#include "ServiceProcess.h"
#include "ToolProcess.h"
#include "base/RadioEntry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QUdpSocket>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

using namespace TVL;

namespace {

// One run of tvl-watch or tvl-radio from the build directory.
class Tool : public ToolProcess
{
public:
    // Only the name differs from ToolProcess: the constructor turns a bare program name into what
    // ToolProcess::tool() gives for it, so the tests can write Tool("tvl-watch").
    explicit Tool(const QString &name) : ToolProcess(ToolProcess::tool(name)) { }
};

// Every run against a service started here has to name its port, because ServiceProcess listens on
// a port of its own choosing; other options are appended to this list.
QStringList ports(quint16 port)
{
    return { "--port", QString::number(port) };
}

// The multi-argument arg() fills the three places in one pass. suidText("BEE00", "123", "456")
// gives "{WACN: 0xBEE00, System: 0x123, Unit: 0x456}". The caller passes the digits as the tools
// print them: upper case, without leading zeros.
QString suidText(const QString &wacn, const QString &system, const QString &unit)
{
    return QString("{WACN: 0x%1, System: 0x%2, Unit: 0x%3}").arg(wacn, system, unit);
}

// What the table shows for a radio that registered without a SUID, either because its format has
// none or because no --suid-base was given.
const QString zeroSuid = suidText("0", "0", "0");

// The cells of a table row: runs of two or more blanks separate them.
QStringList cells(const QString &line)
{
    // A single blank must not split, since the SUID text and the time stamps hold single blanks
    // inside one cell.
    return line.split(QRegularExpression(" {2,}"));
}

// Parses JSON Lines strictly: one line that is not a JSON object makes the whole result empty, so
// a comparison of the size fails instead of counting only the good lines. Blank lines are skipped.
QList<QJsonObject> jsonLines(const QString &text)
{
    QList<QJsonObject> objects;
    for (const QString &line : text.split('\n', Qt::SkipEmptyParts)) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
        // A line that has arrived only in part also ends here, so a QTRY check on the size simply
        // keeps waiting until the rest is there.
        if (error.error != QJsonParseError::NoError || !document.isObject())
            return {};
        objects.append(document.object());
    }
    return objects;
}

// A stand-in for the service on a loopback port: it receives what the simulator sends and
// answers as the test says.
class FakeService
{
public:
    FakeService() : port(ServiceProcess::freePort())
    {
        // Bound to loopback only, on the port that the tests then hand to the simulator with
        // --port. A failed bind marks the running test as failed.
        QVERIFY(socket.bind(QHostAddress::LocalHost, port));
    }

    // Datagrams received so far (served from the event loop by the waits of the tests).
    QList<QNetworkDatagram> received()
    {
        // Drains the socket into the list and returns the whole history, not just the news, so
        // first(), [1] and last() keep their meaning from one call to the next. The QTRY macros
        // call this repeatedly until the expected number is there.
        while (socket.hasPendingDatagrams())
            datagrams.append(socket.receiveDatagram());
        return datagrams;
    }
    // The datagram a well-behaved service answers a registration with.
    static QByteArray ackFor(const QByteArray &registration)
    {
        // The header is 16 bytes: 5 that end with the version, 8 of ESN, the message type at 13
        // and the length at 14 and 15. Copying it makes the version and ESN match what the
        // simulator expects. The registration must have at least these 16 bytes.
        QByteArray ack = registration.left(16);
        // Type 2 is the acknowledgement. The length follows with its low byte first, so 1, 0 means
        // one byte of payload, the zero appended below: 17 bytes in total.
        ack[13] = 2;
        ack[14] = 1;
        ack[15] = 0;
        return ack + QByteArray(1, '\0');
    }
    void reply(const QNetworkDatagram &to, const QByteArray &data)
    {
        // Sent from the bound socket to the address and port the datagram came from, so it reaches
        // the one radio that sent it and appears to come from the service's port.
        socket.writeDatagram(data, to.senderAddress(), quint16(to.senderPort()));
    }

    quint16 port;
    QUdpSocket socket;
    QList<QNetworkDatagram> datagrams;
};

// A network namespace with a veth pair on a /30 of 10.250.0.0/16, made for one test and removed
// with it, however the test ends.
class NetworkNamespace
{
public:
    // Runs the ip commands one after the other and stops at the first that fails, leaving its text
    // in error. The constructor still returns normally, so the destructor runs and removes
    // whatever was made up to then.
    NetworkNamespace()
    {
        // At most five digits, which keeps the link names at nine characters, within the 15 that
        // Linux allows for an interface name. The process ID keeps runs side by side from
        // colliding.
        const quint32 tag = quint32(::getpid()) % 100000;
        name = QString("tvl-e2e-%1").arg(tag);
        hostLink = QString("tvlh%1").arg(tag);
        const quint32 base = 0x0AFA0000 | (QRandomGenerator::global()->bounded(0x4000u) << 2);
        hostAddress = QHostAddress(base + 1).toString();
        radioAddress = QHostAddress(base + 2).toString();
        const QString radioLink = QString("tvln%1").arg(tag);
        // The order matters: the namespace must exist before the veth peer can be created in it,
        // and a link must exist before it gets an address. The "-n" steps act inside the
        // namespace, where the radio's end lives.
        const QList<QStringList> steps {
            { "netns", "add", name },
            { "link", "add", hostLink, "type", "veth", "peer", "name", radioLink, "netns", name },
            { "addr", "add", hostAddress + "/30", "dev", hostLink },
            { "link", "set", hostLink, "up" },
            { "-n", name, "addr", "add", radioAddress + "/30", "dev", radioLink },
            { "-n", name, "link", "set", radioLink, "up" },
        };
        for (const QStringList &step : steps) {
            QProcess ip;
            ip.start("ip", step);
            // A program that cannot be started, one that hangs for ten seconds and one that ends
            // with an error are all treated alike.
            if (!ip.waitForFinished(10000) || ip.exitCode() != 0) {
                error = QString("ip %1: %2")
                            .arg(step.join(' '),
                                QString::fromUtf8(ip.readAllStandardError()).trimmed());
                return;
            }
        }
    }
    // Deleting the host's end of a veth pair removes its peer too. The results are ignored because
    // after a failed constructor the link or the namespace may not exist.
    ~NetworkNamespace()
    {
        QProcess::execute("ip", { "link", "del", hostLink });
        QProcess::execute("ip", { "netns", "del", name });
    }

    QString name;
    QString hostLink;
    QString hostAddress;
    QString radioAddress;
    // Empty when the namespace is ready.
    QString error;
};

// Has the service probe a Registered radio, which on one host never hears the probe: the
// radio stays Unconfirmed.
bool makeUnconfirmed(const ServiceProcess &service, const QString &esn, const QString &address)
{
    // Exit code 0 from tvl-watch means only that the request went out; the service acts on it
    // afterwards, so the database is polled for up to ten seconds. Both callers set
    // minimumDiscoveryPeriod=0 before they start the service.
    ToolProcess watch(ToolProcess::tool("tvl-watch"));
    if (watch.run({ "--port", QString::number(service.port), "--rediscover", esn, address }) != 0)
        return false;
    DatabaseFile db(service.databasePath());
    return QTest::qWaitFor([&] { return db.availability(esn) == int(Unconfirmed); }, 10000);
}

} // namespace

// Qt Test runs the private slots in the order they are declared; a slot ending in _data fills the
// table of rows for the slot of the same name, which then runs once per row. Each test makes its
// own processes as local objects, so no registry carries over from one test or row to the next.
class tst_Tools : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void watchPrintsTheSimulatedRegistryAsTableAndJson()
    {
        ServiceProcess service;
        QVERIFY(service.start());
        Tool radios("tvl-radio");
        // The bases are chosen to show the counting: the fifth ESN is FE + 4 = 0102, which carries
        // over a byte. The SUID's 14 digits split into 5 for WACN (BEE00), 3 for the system (123)
        // and 6 for the unit (000456).
        radios.start(ports(service.port)
            + QStringList { "--count", "5", "--esn-base", "00000000000000FE", "--suid-base",
                "BEE00123000456", "--services", "1,2,3", "--address-base", "127.0.0.10" });
        // The acknowledgement shows that the service has taken each registration; a tvl-watch
        // started before this line could see a shorter registry.
        QVERIFY2(
            radios.waitForOut("5 of 5 radios registered and acknowledged"), qPrintable(radios.err));

        Tool table("tvl-watch");
        QCOMPARE(table.run(ports(service.port)), 0);
        const QStringList lines = table.out.split('\n', Qt::SkipEmptyParts);
        // The heading, five radios and the closing count.
        QCOMPARE(lines.size(), 7);
        QCOMPARE(cells(lines[0]),
            QStringList({ "ESN", "SUID", "ADDRESS", "AVAILABILITY", "REGISTRATION", "SERVICES" }));
        const QStringList esns { "00000000000000FE", "00000000000000FF", "0000000000000100",
            "0000000000000101", "0000000000000102" };
        for (int i = 0; i < 5; ++i) {
            // The table drops the unit's leading zeros and uses upper case: for i = 4 the unit is
            // 0x456 + 4, shown as 45A, at address 127.0.0.14.
            QCOMPARE(cells(lines[i + 1]),
                QStringList(
                    { esns[i], suidText("BEE00", "123", QString::number(0x456 + i, 16).toUpper()),
                        QString("127.0.0.%1").arg(10 + i), "Registered", "primary", "1,2,3" }));
            // Aligned: every row's SUID column begins where the heading's does.
            QCOMPARE(lines[i + 1].indexOf("{WACN"), lines[0].indexOf("SUID"));
        }
        QCOMPARE(lines[6], QString("5 radios"));

        Tool json("tvl-watch");
        QCOMPARE(json.run(ports(service.port) + QStringList { "--json" }), 0);
        const QList<QJsonObject> objects = jsonLines(json.out);
        // Five radios and the object that marks the end of the registry.
        QCOMPARE(objects.size(), 6);
        QCOMPARE(objects.last(), QJsonObject({ { "endOfRegistry", true }, { "radios", 5 } }));
        for (int i = 0; i < 5; ++i) {
            const QJsonObject &o = objects[i];
            QCOMPARE(o.value("esn").toString(), esns[i]);
            // JSON gives the SUID as its 14 raw digits, unlike the table, so the zeros stay: for i
            // = 4 it is BEE0012300045A.
            QCOMPARE(o.value("suid").toString(),
                QString("BEE00123000%1").arg(0x456 + i, 3, 16, QChar('0')).toUpper());
            QCOMPARE(o.value("address").toString(), QString("127.0.0.%1").arg(10 + i));
            QCOMPARE(o.value("availability").toString(), QString("Registered"));
            // The default of true makes a missing "secondary" key fail here as well as a wrong
            // value.
            QCOMPARE(o.value("secondary").toBool(true), false);
            QCOMPARE(o.value("services").toArray(), QJsonArray({ 1, 2, 3 }));
            // Radios of the initial registry carry no time; only the changes printed under
            // --follow do.
            QVERIFY(!o.contains("time"));
        }

        // SIGINT deregisters every radio before the simulator ends.
        QCOMPARE(radios.stop(SIGINT), 0);
        // The simulator's closing figures. The line end in the pattern pins the whole number, so
        // 50 would not pass for 5.
        QVERIFY(radios.out.contains(QRegularExpression("acknowledged +5\n")));
        QVERIFY(radios.out.contains(QRegularExpression("deregistrations sent +5\n")));
        QVERIFY(service.waitForLog("Radio 0000000000000102 with SUID "
            + suidText("BEE00", "123", "45A") + " deregistered from address 127.0.0.14"));
        Tool after("tvl-watch");
        QCOMPARE(after.run(ports(service.port)), 0);
        // The line break in front of the 0 keeps a count such as "10 radios" from matching.
        QVERIFY2(after.out.endsWith("\n0 radios\n"), qPrintable(after.out));
    }

    // "arguments" go to tvl-radio on top of the port; "row" holds the cells that tvl-watch must
    // then show. Without options the simulator plays one radio with ESN 1 at 127.0.0.10.
    void simulatedRegistrationsShowAsTheyWereMade_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("row");
        // Of the services 2,9,2 the registry shows 2,2: the 9 is gone, while the repeated 2 is
        // kept.
        QTest::newRow("version 1 carries no SUID")
            << QStringList { "--format-version", "1", "--services", "2,9,2" }
            << QStringList { "0000000000000001", zeroSuid, "127.0.0.10", "Registered", "primary",
                   "2,2" };
        // 0123456789ABCD splits into 01234, 567 and 89ABCD, and the table prints the first as
        // 1234. A radio without services shows "-".
        QTest::newRow("version 3 secondary")
            << QStringList { "--format-version", "3", "--secondary", "--suid-base",
                   "0123456789ABCD" }
            << QStringList { "0000000000000001", suidText("1234", "567", "89ABCD"), "127.0.0.10",
                   "Registered", "secondary", "-" };
        QTest::newRow("version 3 primary")
            << QStringList { "--format-version", "3", "--services", "3" }
            << QStringList { "0000000000000001", zeroSuid, "127.0.0.10", "Registered", "primary",
                   "3" };
        // The service answers under 0xF1 and the SUID, and the simulator expects just that.
        QTest::newRow("all-zero ESN")
            << QStringList { "--esn-base", "0000000000000000", "--suid-base", "BEE00123000456" }
            << QStringList { "F1BEE00123000456", suidText("BEE00", "123", "456"), "127.0.0.10",
                   "Registered", "primary", "-" };
    }
    void simulatedRegistrationsShowAsTheyWereMade()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, row);
        ServiceProcess service;
        QVERIFY(service.start());
        Tool radio("tvl-radio");
        radio.start(ports(service.port) + arguments);
        QVERIFY2(
            radio.waitForOut("1 of 1 radios registered and acknowledged"), qPrintable(radio.err));
        Tool watch("tvl-watch");
        QCOMPARE(watch.run(ports(service.port)), 0);
        // value(1) is the line after the heading. If there is none it yields an empty string, so
        // the comparison fails instead of reading past the end of the list.
        QCOMPARE(cells(watch.out.split('\n').value(1)), row);
        // The simulator is stopped before its counters are checked, since they belong to the
        // figures it prints on the way out.
        QCOMPARE(radio.stop(), 0);
        QVERIFY2(!radio.err.contains("mismatch"), qPrintable(radio.err));
        QVERIFY(radio.out.contains(QRegularExpression("ack mismatches +0\n")));
    }

    void manyRadiosComeUpThroughTheWindow()
    {
        ServiceProcess service;
        QVERIFY(service.start());
        Tool radios("tvl-radio");
        // The count is many times the window, so the registrations cannot all fit into one window.
        // The wait is longer than in the other tests for the same reason.
        radios.start(ports(service.port)
            + QStringList { "--count", "300", "--window", "16", "--address-base", "127.1.0.1" });
        QVERIFY2(radios.waitForOut("300 of 300 radios registered and acknowledged", 60000),
            qPrintable(radios.err));
        Tool watch("tvl-watch");
        QCOMPARE(watch.run(ports(service.port) + QStringList { "--json" }), 0);
        // 300 radios and the end marker.
        QCOMPARE(jsonLines(watch.out).size(), 301);
        // The last radio is 299 addresses after 127.1.0.1. 1 + 299 = 300 = 256 + 44, so the third
        // part goes up by one and the fourth is 44. This also checks that the rows come in order.
        QCOMPARE(jsonLines(watch.out)[299].value("address").toString(), QString("127.1.1.44"));
        QCOMPARE(radios.stop(), 0);
        QVERIFY(radios.out.contains(QRegularExpression("unacknowledged +0\n")));
    }

    void followPrintsEveryChange()
    {
        ServiceProcess service;
        QVERIFY(service.start());
        Tool json("tvl-watch"), text("tvl-watch");
        // The JSON client's 100 ms of quiet end before the table client, connected after it,
        // has had its 300 ms: once the table is out, both follow.
        json.start(
            ports(service.port) + QStringList { "--follow", "--json", "--settle-time", "100" });
        // Making sure the JSON client is connected before the table client starts is what lets the
        // settle times be compared.
        QVERIFY(json.waitForErr("connected to 127.0.0.1:"));
        text.start(ports(service.port) + QStringList { "--follow" });
        QVERIFY(text.waitForOut("0 radios\n"));
        // An empty registry still gets its end marker, so a reader can tell "no radios" from "not
        // finished yet".
        QCOMPARE(json.out, QString("{\"endOfRegistry\":true,\"radios\":0}\n"));
        // From here on the buffer holds only changes, which is why the checks below can index them
        // from 0.
        json.out.clear();

        // The simulator deregisters its radio when its duration is up.
        Tool radio("tvl-radio");
        radio.start(ports(service.port) + QStringList { "--duration", "1", "--services", "1" });
        QCOMPARE(radio.finish(), 0);
        // One change for the registration and one for the deregistration; the acknowledgement by
        // itself prints nothing.
        QTRY_COMPARE(jsonLines(json.out).size(), 2);
        const QJsonObject registered = jsonLines(json.out)[0],
                          deregistered = jsonLines(json.out)[1];
        QCOMPARE(registered.value("availability").toString(), QString("Registered"));
        QCOMPARE(registered.value("address").toString(), QString("127.0.0.10"));
        QCOMPARE(registered.value("services").toArray(), QJsonArray({ 1 }));
        QCOMPARE(deregistered.value("availability").toString(), QString("Deregistered"));
        // isNull() is false for a missing key, which reads as undefined, so the address must be
        // present with the value null.
        QVERIFY(deregistered.value("address").isNull());
        for (const QJsonObject &change : { registered, deregistered }) {
            QCOMPARE(change.value("esn").toString(), QString("0000000000000001"));
            // fromString() gives an invalid time if the text is not ISO 8601. The ten minutes of
            // tolerance only rule out a wrong clock or time zone, not a slow run.
            const QDateTime time
                = QDateTime::fromString(change.value("time").toString(), Qt::ISODateWithMs);
            QVERIFY2(time.isValid() && qAbs(time.secsTo(QDateTime::currentDateTime())) < 600,
                qPrintable(change.value("time").toString()));
        }

        QTRY_COMPARE(text.out.count('\n'), 4);
        const QStringList lines = text.out.split('\n', Qt::SkipEmptyParts);
        // The date and the time are separated by one blank, so cells() leaves the stamp in one
        // piece.
        const QRegularExpression stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$)");
        QStringList first = cells(lines[2]), second = cells(lines[3]);
        // takeFirst() also removes the stamp from the list, so the remaining cells can be compared
        // with a fixed row.
        QVERIFY2(stamp.match(first.takeFirst()).hasMatch(), qPrintable(lines[2]));
        QVERIFY2(stamp.match(second.takeFirst()).hasMatch(), qPrintable(lines[3]));
        QCOMPARE(first,
            QStringList(
                { "0000000000000001", zeroSuid, "127.0.0.10", "Registered", "primary", "1" }));
        // A deregistered radio keeps its services; only its address goes.
        QCOMPARE(second,
            QStringList({ "0000000000000001", zeroSuid, "-", "Deregistered", "primary", "1" }));
        // The columns must line up between changes although one row has an address and the other
        // only "-".
        QCOMPARE(lines[2].indexOf("Registered"), lines[3].indexOf("Deregistered"));
    }

    void followReconnectsWithAGrowingDelay()
    {
        ServiceProcess service;
        // Writes the configuration without starting the service. Nothing listens on the port yet,
        // so the first attempts are refused.
        service.configure();
        Tool watch("tvl-watch");
        watch.start(ports(service.port) + QStringList { "--follow" });
        // The two messages must differ in their delay: 1 s, then 2 s. The texts of the causes are
        // Qt's own error strings.
        QVERIFY(watch.waitForErr("cannot connect: Connection refused; reconnecting in 1 s\n"));
        QVERIFY(watch.waitForErr("cannot connect: Connection refused; reconnecting in 2 s\n"));
        QVERIFY(service.start());
        // The client may be in the middle of a longer delay when the service comes up, hence the
        // generous limit.
        QVERIFY(watch.waitForOut("0 radios\n", 30000));
        // A registry received whole starts the delays afresh.
        QCOMPARE(service.terminate(), 0);
        // "connection lost" tells this message apart from the earlier "cannot connect" with the
        // same 1 s, which is still in the collected error output.
        QVERIFY(watch.waitForErr("connection lost: The remote host closed the connection; "
                                 "reconnecting in 1 s\n"));
        // With --follow a lost connection must not end the program; without it the same loss is
        // exit code 1, as the next test checks.
        QCOMPARE(watch.process.state(), QProcess::Running);
    }

    void aFailedConnectionIsOneLineAndAnError_data()
    {
        QTest::addColumn<bool>("serviceRuns");
        QTest::addColumn<QString>("text");
        QTest::newRow("refused") << false << "cannot connect: Connection refused";
        QTest::newRow("dropped") << true
                                 << "connection lost: The remote host closed the connection";
    }
    void aFailedConnectionIsOneLineAndAnError()
    {
        QFETCH(bool, serviceRuns);
        QFETCH(QString, text);
        ServiceProcess service;
        service.configure();
        if (serviceRuns)
            QVERIFY(service.start());
        Tool watch("tvl-watch");
        // A long settle time keeps the client waiting for the registry until the service goes.
        watch.start(ports(service.port) + QStringList { "--settle-time", "60000" });
        if (serviceRuns) {
            // The client must be connected before the service ends; otherwise the connection would
            // be refused rather than lost, and the other message would appear.
            QVERIFY(service.waitForLog("Application connected"));
            QCOMPARE(service.terminate(), 0);
        }
        QCOMPARE(watch.finish(), 1);
        // The whole error output is compared, so a second line or a repeated message fails the
        // test.
        QCOMPARE(watch.err, QString("tvl-watch: 127.0.0.1:%1: %2\n").arg(service.port).arg(text));
        QVERIFY(watch.out.isEmpty());
    }

    void rediscoverMakesTheRadioUnconfirmed()
    {
        ServiceProcess service;
        // The setting has to be in the file before start(), as the service begins with the
        // configuration it finds.
        service.configure("minimumDiscoveryPeriod=0\n");
        QVERIFY(service.start());
        Tool radios("tvl-radio");
        radios.start(ports(service.port) + QStringList { "--count", "2" });
        QVERIFY(radios.waitForOut("2 of 2 radios registered and acknowledged"));

        Tool watch("tvl-watch");
        QCOMPARE(watch.run(ports(service.port)
                     + QStringList { "--rediscover", "0000000000000002", "127.0.0.11" }),
            0);
        QCOMPARE(
            watch.out, QString("Rediscovery of radio 0000000000000002 at 127.0.0.11 requested\n"));
        QVERIFY2(watch.err.isEmpty(), qPrintable(watch.err));

        DatabaseFile db(service.databasePath());
        // Polled because tvl-watch ends once its request is sent and the service changes the state
        // in its own time. The enum value is cast to int, since QCOMPARE needs the same type on
        // both sides.
        QTRY_COMPARE_WITH_TIMEOUT(db.availability("0000000000000002"), int(Unconfirmed), 10000);
        QCOMPARE(db.availability("0000000000000001"), int(Registered));
        // On one host the probe goes to the radio's address at the service's own port, which is
        // the service's socket: it refuses its own Discovery.
        QVERIFY(service.waitForLog("TVLS Protocol error: invalid message (2)"));
        QCOMPARE(radios.stop(), 0);
    }

    // In each row tvl-watch itself turns the request down after reading the registry; "reason" is
    // the middle part of its message, and in one row it also selects an extra step of the test.
    void rediscoverRefusesWhatTheServiceWillIgnore_data()
    {
        QTest::addColumn<QStringList>("radioArguments");
        QTest::addColumn<QString>("esn");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("reason");
        QTest::newRow("unknown radio") << QStringList() << "00000000000000AA"
                                       << "127.0.0.10"
                                       << "radio 00000000000000AA is not in the registry";
        QTest::newRow("other address") << QStringList() << "0000000000000001"
                                       << "127.0.0.99"
                                       << "radio 0000000000000001 is registered at 127.0.0.10";
        // The first request makes the radio Unconfirmed: the probe goes to the service's own
        // socket, so the radio never answers it.
        QTest::newRow("not registered") << QStringList() << "0000000000000001"
                                        << "127.0.0.10"
                                        << "radio 0000000000000001 is Unconfirmed";
        QTest::newRow("secondary")
            << QStringList { "--format-version", "3", "--secondary" } << "0000000000000001"
            << "127.0.0.10"
            << "radio 0000000000000001 shows its secondary registration";
    }
    void rediscoverRefusesWhatTheServiceWillIgnore()
    {
        QFETCH(QStringList, radioArguments);
        QFETCH(QString, esn);
        QFETCH(QString, address);
        QFETCH(QString, reason);
        ServiceProcess service;
        service.configure("minimumDiscoveryPeriod=0\n");
        QVERIFY(service.start());
        Tool radio("tvl-radio");
        radio.start(ports(service.port) + radioArguments);
        QVERIFY(radio.waitForOut("1 of 1 radios registered and acknowledged"));
        // Only the "not registered" row has a reason with this ending. It sends the same request
        // twice: the first is accepted and leaves the radio Unconfirmed, the second is the one
        // that must be refused.
        if (reason.endsWith("Unconfirmed"))
            QVERIFY(makeUnconfirmed(service, esn, address));
        Tool watch("tvl-watch");
        // Exit code 1, not the 2 of a malformed command line: the arguments are well formed, but
        // the registry does not allow the request.
        QCOMPARE(watch.run(ports(service.port) + QStringList { "--rediscover", esn, address }), 1);
        QCOMPARE(watch.err,
            QString("tvl-watch: %1; the service acts only on a Registered radio at its primary "
                    "address, so nothing was sent\n")
                .arg(reason));
        QVERIFY(watch.out.isEmpty());
        QCOMPARE(radio.stop(), 0);
    }

    // A registry of three Registered radios and an Unconfirmed one, looked up by each filter.
    void filtersAndSummary_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("lines");
        // Each row lists the lines left after the test has cut every radio down to its ESN. The
        // closing count is singular for one radio.
        QTest::newRow("--esn") << QStringList { "--esn", "0000000000000002" }
                               << QStringList { "0000000000000002", "1 radio" };
        // The filter accepts lower case, yet the ESN is printed in upper case.
        QTest::newRow("--esn lower case") << QStringList { "--esn", "00000000000000aa" }
                                          << QStringList { "00000000000000AA", "1 radio" };
        QTest::newRow("--address") << QStringList { "--address", "127.0.0.12" }
                                   << QStringList { "0000000000000003", "1 radio" };
        QTest::newRow("--state") << QStringList { "--state", "unconfirmed" }
                                 << QStringList { "00000000000000AA", "1 radio" };
        QTest::newRow("--state and --address") << QStringList { "--state", "Registered",
            "--address", "127.0.0.50" } << QStringList { "0 radios" };
        QTest::newRow("--summary") << QStringList { "--summary" }
                                   << QStringList { "Registered    3", "Unconfirmed   1",
                                          "Lost          0", "Deregistered  0", "Total         4" };
        // The summary counts only what passes the filter, the total included, but keeps a line for
        // each state with 0.
        QTest::newRow("--summary --state")
            << QStringList { "--summary", "--state", "Registered" }
            << QStringList { "Registered    3", "Unconfirmed   0", "Lost          0",
                   "Deregistered  0", "Total         3" };
        // Compared as exact text, keys included. QJsonObject keeps its keys sorted, with capitals
        // before small letters, so "total" comes last.
        QTest::newRow("--summary --json")
            << QStringList { "--summary", "--json" }
            << QStringList { "{\"Deregistered\":0,\"Lost\":0,\"Registered\":3,"
                             "\"Unconfirmed\":1,\"total\":4}" };
        QTest::newRow("--json --state")
            << QStringList { "--json", "--state", "Registered" }
            << QStringList { "0000000000000001", "0000000000000002", "0000000000000003",
                   "{\"endOfRegistry\":true,\"radios\":3}" };
    }
    void filtersAndSummary()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, lines);
        ServiceProcess service;
        service.configure("minimumDiscoveryPeriod=0\n");
        QVERIFY(service.start());
        // Two simulators, because one counts up from a single ESN and address base, and the fourth
        // radio needs an ESN and address apart from the first three.
        Tool radios("tvl-radio"), doubtful("tvl-radio");
        radios.start(ports(service.port) + QStringList { "--count", "3" });
        doubtful.start(ports(service.port)
            + QStringList { "--esn-base", "00000000000000AA", "--address-base", "127.0.0.50" });
        QVERIFY(radios.waitForOut("3 of 3 radios registered and acknowledged"));
        QVERIFY(doubtful.waitForOut("1 of 1 radios registered and acknowledged"));
        // Comes after both waits, as a radio can be asked about only once it is Registered.
        QVERIFY(makeUnconfirmed(service, "00000000000000AA", "127.0.0.50"));

        Tool watch("tvl-watch");
        QCOMPARE(watch.run(ports(service.port) + arguments), 0);
        QStringList printed = watch.out.split('\n', Qt::SkipEmptyParts);
        // Of a table its rows' ESNs, of JSON Lines the radios' ESNs: their other cells and
        // the heading are checked elsewhere.
        if (!printed.isEmpty() && printed.first().startsWith("ESN"))
            printed.removeFirst();
        // 16 hexadecimal digits and two blanks mark a table row; headings, counts and summary
        // lines do not match and stay whole.
        static const QRegularExpression row("^[0-9A-F]{16}  ");
        for (QString &line : printed) {
            // For text that is not JSON, jsonLines() returns an empty list and value(0) an empty
            // object, which has no "esn". The end marker and the JSON summary have none either and
            // are compared in full.
            if (const QJsonObject radio = jsonLines(line).value(0); radio.contains("esn"))
                line = radio.value("esn").toString();
            else if (row.match(line).hasMatch())
                line = line.left(16);
        }
        QCOMPARE(printed, lines);
        QCOMPARE(radios.stop(), 0);
        QCOMPARE(doubtful.stop(), 0);
    }

    // "portOffset" is added to both ports in the file. A multiple of 65536 leaves the low 16 bits
    // alone: 40000 + 65536 = 105536, whose low 16 bits are 40000 again.
    void portComesFromTheConfiguration_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<bool>("throughOption");
        QTest::addColumn<int>("portOffset");
        QTest::newRow("watch, TAVELLE_DATA_ROOT") << "tvl-watch" << false << 0;
        QTest::newRow("watch, --data-root") << "tvl-watch" << true << 0;
        QTest::newRow("watch, low 16 bits") << "tvl-watch" << false << 65536;
        QTest::newRow("radio, TAVELLE_DATA_ROOT") << "tvl-radio" << false << 0;
        QTest::newRow("radio, --data-root") << "tvl-radio" << true << 0;
        QTest::newRow("radio, low 16 bits") << "tvl-radio" << true << 131072;
    }
    void portComesFromTheConfiguration()
    {
        QFETCH(QString, tool);
        QFETCH(bool, throughOption);
        QFETCH(int, portOffset);
        ServiceProcess service;
        // The radio port differs from the application port, so each tool must pick its own key.
        const quint16 radioPort = ServiceProcess::freePort();
        // The file is written by hand, not with configure(), since the test needs control over
        // both port values.
        QFile config(service.directory() + "/tvl.cfg");
        QDir().mkpath(service.directory());
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(QString("radioRegistrationPort=%1\napplicationPort=%2\n")
                         .arg(radioPort + portOffset)
                         .arg(service.port + portOffset)
                         .toUtf8());
        // Closing flushes the text to disk before the service and the tool read it.
        config.close();
        QVERIFY(service.start());

        // The service keeps its files two folders below the data root, so the root is two levels
        // up; cleanPath() resolves the ".." parts.
        const QString root = QDir::cleanPath(service.directory() + "/../..");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // An inherited value must not reach the tool: in the --data-root rows the option alone has
        // to supply the root.
        environment.remove("TAVELLE_DATA_ROOT");
        QStringList arguments;
        if (throughOption)
            arguments << "--data-root" << root;
        else
            environment.insert("TAVELLE_DATA_ROOT", root);
        Tool program(tool);
        program.process.setProcessEnvironment(environment);
        if (tool == "tvl-watch") {
            // No --port is given, so reaching the service at all shows that the tool read
            // applicationPort from the file.
            QCOMPARE(program.run(arguments), 0);
            QCOMPARE(program.out,
                QString("ESN  SUID  ADDRESS  AVAILABILITY  REGISTRATION  "
                        "SERVICES\n0 radios\n"));
            return;
        }
        // Likewise the acknowledgement shows that tvl-radio took radioRegistrationPort and not the
        // other key.
        program.start(arguments);
        QVERIFY2(program.waitForOut("1 of 1 radios registered and acknowledged"),
            qPrintable(program.err));
        QCOMPARE(program.stop(), 0);
    }

    void configuredPortThatIsNoNumberIsAnError_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("key");
        QTest::newRow("watch") << "tvl-watch"
                               << "applicationPort";
        QTest::newRow("radio") << "tvl-radio"
                               << "radioRegistrationPort";
    }
    void configuredPortThatIsNoNumberIsAnError()
    {
        QFETCH(QString, tool);
        QFETCH(QString, key);
        QTemporaryDir root;
        // The same folders below the root as a real installation uses, made here without a
        // service: the tool must give up before it sends or connects.
        QDir().mkpath(root.path() + "/Kestrane/Tavelle");
        QFile config(root.path() + "/Kestrane/Tavelle/tvl.cfg");
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(QString("%1=nine\n").arg(key).toUtf8());
        config.close();
        Tool program(tool);
        // Counts as a usage error, with exit code 2 and the hint at --help, because --port would
        // settle it.
        QCOMPARE(program.run({ "--data-root", root.path() }), 2);
        QCOMPARE(program.err,
            QString("%1: %2/Kestrane/Tavelle/tvl.cfg gives %3 no port number; give --port\n"
                    "Try '%1 --help'.\n")
                .arg(tool, root.path(), key));
    }

    // Every program spells the version as the service does, after its own name, on one line.
    void versionOptionsPrintTheProgramsVersion_data()
    {
        // "tool" is the program to run and "name" the word it prints. They differ only for the
        // service, whose name starts with a capital.
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("name");
        QTest::newRow("service") << "tavelle"
                                 << "Tavelle";
        QTest::newRow("watch") << "tvl-watch"
                               << "tvl-watch";
        QTest::newRow("radio") << "tvl-radio"
                               << "tvl-radio";
        QTest::newRow("bench") << "tavelle-bench"
                               << "tavelle-bench";
    }
    void versionOptionsPrintTheProgramsVersion()
    {
        QFETCH(QString, tool);
        QFETCH(QString, name);
        Tool program(tool);
        QCOMPARE(program.run({ "--version" }), 0);
        // The exact text, so this line has to change together with the version of the programs.
        QCOMPARE(program.out, name + " 1.38.3 Build 27\n");
        QCOMPARE(program.err, QString());
    }

    void simulatorSaysWhenItRunsOutOfFileDescriptors()
    {
        FakeService fake;
        Tool radio("tvl-radio");
        // A limit the simulator cannot raise: the hard limit is the soft one.
        radio.process.setChildProcessModifier([] {
            const rlimit limit { 100, 100 };
            ::setrlimit(RLIMIT_NOFILE, &limit);
        });
        // 500 radios need a socket each, which is far more than 100 descriptors can give.
        QCOMPARE(radio.run(ports(fake.port) + QStringList { "--count", "500" }), 1);
        static const QRegularExpression message(
            "^tvl-radio: out of file descriptors at radio (\\d+) of 500 \\(.*\\): each radio "
            "holds a socket, and the current ulimit -n of 100 allows (\\d+) radios; raise it "
            "\\(ulimit -n\\) or use fewer radios \\(--count\\)\n$");
        const QRegularExpressionMatch match = message.match(radio.err);
        QVERIFY2(match.hasMatch(), qPrintable(radio.err));
        // The radio named in the message is the first that got no socket, so the number that fits
        // is one less: failing at radio 95 means 94 are possible.
        QCOMPARE(match.captured(2).toInt(), match.captured(1).toInt() - 1);
        // The exact number depends on how many descriptors the process already has open, so only a
        // range is checked.
        QVERIFY(match.captured(2).toInt() > 50 && match.captured(2).toInt() < 100);
        // The sockets are opened before the first registration goes out; a run that cannot have
        // them all leaves the service untouched.
        QVERIFY(fake.received().isEmpty());
    }

    void simulatorChecksWhatTheServiceAnswers_data()
    {
        QTest::addColumn<QByteArray>("answer"); // hex; empty for no answer
        QTest::addColumn<QString>("report");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("count");
        // Laid out by field: the start with version 02, the ESN, type 02, the length with its low
        // byte first (0100 is 1) and one byte of payload.
        const QByteArray ack = "54564C5302"
                               "0000000000000001"
                               "02"
                               "0100"
                               "00";
        QTest::newRow("right") << ack << QString() << 0 << "acknowledged +1";
        // The offsets count hexadecimal digits, two to a byte: digit 8 is byte 4, the version. The
        // copy is needed because replace() changes the array it is called on.
        QTest::newRow("wrong version")
            << QByteArray(ack).replace(8, 2, "03")
            << "radio 0000000000000001 at 127.0.0.10: acknowledgement mismatch: version 3, "
               "expected 2"
            << 1 << "ack mismatches +1";
        // Digits 10 to 25 are bytes 5 to 12, the ESN.
        QTest::newRow("wrong ESN")
            << QByteArray(ack).replace(10, 16, "0000000000000009")
            << "acknowledgement mismatch: ESN 0000000000000009, expected 0000000000000001" << 1
            << "ack mismatches +1";
        // 16 bytes of header and a length of 1 make 17, so with 18 bytes the datagram contradicts
        // itself. It is counted as unexpected and not as a mismatch.
        QTest::newRow("18 bytes") << ack + "00"
                                  << "unexpected a RegistrationAck of 18 bytes, length field 1" << 1
                                  << "unexpected datagrams +1";
        QTest::newRow("none")
            << QByteArray()
            << "radio 0000000000000001 at 127.0.0.10: no acknowledgement after 3 tries" << 1
            << "unacknowledged +1";
    }
    void simulatorChecksWhatTheServiceAnswers()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, report);
        QFETCH(int, exitCode);
        QFETCH(QString, count);
        FakeService fake;
        Tool radio("tvl-radio");
        radio.start(ports(fake.port));
        QTRY_COMPARE(fake.received().size(), 1);
        const QNetworkDatagram registration = fake.received().first();
        // The simulator gives each radio its own loopback address as the sender, which is how one
        // host can play many radios.
        QCOMPARE(registration.senderAddress(), QHostAddress("127.0.0.10"));
        // The registration byte by byte: version 2, ESN 1, type 05 and a length of 0900, which is
        // 9 with the low byte first: seven SUID bytes, all zero here, and two more.
        QCOMPARE(registration.data().toHex().toUpper(),
            QByteArray("54564C5302"
                       "0000000000000001"
                       "05"
                       "0900"
                       "00000000000000"
                       "00"
                       "00"));
        if (!answer.isEmpty())
            fake.reply(registration, QByteArray::fromHex(answer));
        if (answer.isEmpty()) {
            // Sent again after a second each, then given up.
            QTRY_COMPARE_WITH_TIMEOUT(fake.received().size(), 3, 10000);
            QVERIFY(radio.waitForErr(report));
        } else if (!report.isEmpty()) {
            QVERIFY(radio.waitForErr(report));
        } else {
            QVERIFY(radio.waitForOut("1 of 1 radios registered and acknowledged"));
            // Complaints about a radio start this way; other notes on the error output are
            // allowed.
            QVERIFY2(!radio.err.contains("tvl-radio: radio"), qPrintable(radio.err));
        }
        // A problem with any answer makes the exit code 1 even though the simulator ran on. In
        // every row the radio still deregisters when stopped, also if it was never acknowledged.
        QCOMPARE(radio.stop(), exitCode);
        QVERIFY2(radio.out.contains(QRegularExpression(count + "\n")), qPrintable(radio.out));
        // Deregistered on the way out, from the same address.
        QTRY_VERIFY(fake.received().last().data().toHex().toUpper()
            == QByteArray("54564C5302"
                          "0000000000000001"
                          "03"
                          "0000"));
        QCOMPARE(fake.received().last().senderAddress(), QHostAddress("127.0.0.10"));
    }

    void simulatorAnswersAProbeAndRenewsSecondaryRegistrations()
    {
        FakeService fake;
        Tool radio("tvl-radio");
        // --verbose makes the simulator print each datagram, which the checks on radio.out below
        // depend on.
        radio.start(
            ports(fake.port) + QStringList { "--format-version", "3", "--secondary", "--verbose" });
        QTRY_COMPARE(fake.received().size(), 1);
        const QNetworkDatagram first = fake.received().first();
        // Index 23 follows the 16 bytes of header and the 7 of SUID.
        QCOMPARE(first.data().at(23), char(1)); // the secondary byte
        fake.reply(first, FakeService::ackFor(first.data()));
        QVERIFY(radio.waitForOut("1 of 1 radios registered and acknowledged"));

        // A Discovery to the radio's socket is answered by registering again.
        fake.reply(first,
            QByteArray::fromHex("54564C5303"
                                "0000000000000001"
                                "04"
                                "0000"));
        QTRY_COMPARE(fake.received().size(), 2);
        // The answer to a probe is the same registration again, byte for byte, with the secondary
        // byte still set.
        QCOMPARE(fake.received()[1].data(), first.data());
        fake.reply(fake.received()[1], FakeService::ackFor(first.data()));
        QTRY_VERIFY(radio.out.contains("Discovery version 3 ESN 0000000000000001, 16 bytes"));
        // Two acknowledgements: the one for the first registration and the one for the answer to
        // the probe.
        QTRY_COMPARE(radio.out.count("<- 127.0.0.1:" + QString::number(fake.port)
                         + "  RegistrationAck version 3"),
            2);

        // The secondary registration is renewed before its 17 seconds run out.
        QTRY_COMPARE_WITH_TIMEOUT(fake.received().size(), 3, 15000);
        QCOMPARE(fake.received()[2].data(), first.data());
        fake.reply(fake.received()[2], FakeService::ackFor(first.data()));
        // Waits until the simulator has handled the third acknowledgement, or the counters below
        // could be read one short.
        QTRY_COMPARE(radio.out.count("RegistrationAck version 3"), 3);

        QCOMPARE(radio.stop(), 0);
        QVERIFY(radio.out.contains(QRegularExpression("probes received +1\n")));
        QVERIFY(radio.out.contains(QRegularExpression("probes answered +1\n")));
        QVERIFY(radio.out.contains(QRegularExpression("acknowledged +3\n")));
    }

    // A small real run of the benchmark: its figures as JSON and CSV, and the three SVG figures
    // drawn by gnuplot from them. The storms with an application between those without must
    // not break the service's line of the rate against the size.
    void benchmarkWritesItsFiguresAndPlots()
    {
        // A missing gnuplot fails the test rather than skipping it, unlike groff and ip in the
        // tests further down.
        QVERIFY2(!QStandardPaths::findExecutable("gnuplot").isEmpty(),
            "gnuplot is missing: scripts/install-deps.sh installs gnuplot-nox");
        QTemporaryDir work;
        const QString plots = work.path() + "/plots";
        Tool bench("tavelle-bench");
        // Two sizes, one window and two numbers of applications make four storms. The small sizes
        // and the short SQLite time keep the run brief.
        QCOMPARE(bench.run({ "--sizes", "500,1000", "--windows", "32", "--apps", "0,1",
                     "--sqlite-seconds", "0.1", "--cap", "30", "--tmpdir", work.path(), "--port",
                     QString::number(ServiceProcess::freePort()), "--plot", plots }),
            0);

        for (const char *figure : { "acks-over-time.svg", "latency.svg", "rate-vs-size.svg" }) {
            QFile svg(plots + "/" + figure);
            QVERIFY2(svg.open(QIODevice::ReadOnly), figure);
            const QByteArray text = svg.readAll();
            // The closing tag at the very end shows that the file was written completely.
            QVERIFY2(text.contains("<svg") && text.trimmed().endsWith("</svg>"), figure);
            // Drawn lines, not an empty frame: gnuplot writes each curve as a path.
            QVERIFY2(text.count("<path") > 10, figure);
        }

        QFile json(plots + "/figures.json");
        QVERIFY(json.open(QIODevice::ReadOnly));
        QJsonParseError error;
        const QJsonObject figures = QJsonDocument::fromJson(json.readAll(), &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
        const QJsonArray storms = figures.value("storms").toArray();
        QCOMPARE(storms.size(), 4);
        for (const QJsonValue storm : storms) {
            QVERIFY(storm.toObject().value("started").toBool());
            // Every radio of a storm must have been acknowledged, not just most of them.
            QCOMPARE(
                storm.toObject().value("acked").toInt(), storm.toObject().value("radios").toInt());
            QVERIFY(storm.toObject().value("ackRate").toDouble() > 0);
        }
        // One echo run per size and window; the number of applications does not multiply these.
        QCOMPARE(figures.value("echoes").toArray().size(), 2);

        // Returns the lines of a file the benchmark wrote, or an empty list if it cannot be
        // opened, so the checks on the size report a missing file.
        const auto csv = [&](const char *name) {
            QFile file(plots + "/" + name);
            return file.open(QIODevice::ReadOnly)
                ? QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)
                : QStringList();
        };
        const QStringList stormRows = csv("storms.csv");
        // The heading and the four storms. For each size the runs with 0 and 1 applications follow
        // each other, as the next checks show.
        QCOMPARE(stormRows.size(), 5);
        QVERIFY2(stormRows[0].startsWith("radios,window,applications,"), qPrintable(stormRows[0]));
        QVERIFY2(stormRows[1].startsWith("500,32,0,1,"), qPrintable(stormRows[1]));
        QVERIFY2(stormRows[2].startsWith("500,32,1,1,"), qPrintable(stormRows[2]));
        // The rate against the size: the service without applications and the echo, each a
        // series of both sizes in order, and the plot draws a segment between the two points
        // of the service's (besides the one of its key).
        const QStringList rates = csv("rate-vs-size.csv");
        const qsizetype service = rates.indexOf("# service, window 32: radios,acks_per_second");
        // The condition on the size ensures that the two rows after the series' heading exist
        // before they are indexed.
        QVERIFY2(service >= 0 && rates.size() >= service + 3, qPrintable(rates.join('|')));
        QVERIFY2(rates[service + 1].startsWith("500,") && rates[service + 2].startsWith("1000,"),
            qPrintable(rates.join('|')));
        QVERIFY(rates.contains("# echo, window 32: radios,acks_per_second"));
        QFile rateFigure(plots + "/rate-vs-size.svg");
        QVERIFY(rateFigure.open(QIODevice::ReadOnly));
        const QString svg = QString::fromUtf8(rateFigure.readAll());
        // Finds the curve by its title and captures the outline of the first path after it. The
        // dot has to match line breaks, as the title and the path are on different lines.
        static const QRegularExpression servicePath(
            "<title>service, window 32</title>.*?<path [^>]* d='([^']*)'",
            QRegularExpression::DotMatchesEverythingOption);
        const QString drawn = servicePath.match(svg).captured(1);
        // "L" is SVG's command for drawing a line to a point, so counting it counts segments.
        QVERIFY2(drawn.count(u'L') >= 2, qPrintable(drawn));
        // Every acknowledgement of the featured storm is in its timeline.
        const QStringList timeline = csv("timeline.csv").mid(1);
        QVERIFY(timeline.size() >= 2);
        const double bucketSeconds
            = timeline[1].section(',', 0, 0).toDouble() - timeline[0].section(',', 0, 0).toDouble();
        double acknowledged = 0;
        // The second column is a rate, so rate times width gives the number in that bucket: 4000
        // per second over 0.05 s is 200. The sum must come to the 1000 radios of the larger size;
        // rounding absorbs the decimals lost in the text.
        for (const QString &row : timeline)
            acknowledged += row.section(',', 1, 1).toDouble() * bucketSeconds;
        QCOMPARE(qRound(acknowledged), 1000);
        QCOMPARE(csv("latency.csv").size(), 1002);
    }

    // Each row is a command line that must be refused, with a part of the message that must name
    // the cause.
    void argumentsAreChecked_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("short ESN")
            << "tvl-watch" << QStringList { "--rediscover", "0123", "10.0.0.1" }
            << "'0123' is not an ESN (exactly 16 hexadecimal digits)";
        // With its prefix this is 16 characters long, so a check of the length alone would let it
        // through; the "x" has to be noticed.
        QTest::newRow("ESN with a prefix")
            << "tvl-watch" << QStringList { "--rediscover", "0x00000000000001", "10.0.0.1" }
            << "is not an ESN";
        QTest::newRow("no address")
            << "tvl-watch" << QStringList { "--rediscover", "0000000000000001" }
            << "--rediscover needs an ESN and an address";
        QTest::newRow("bad address")
            << "tvl-watch" << QStringList { "--rediscover", "0000000000000001", "10.0.0.256" }
            << "'10.0.0.256' is not a dotted IPv4 address";
        QTest::newRow("rediscover and follow")
            << "tvl-watch"
            << QStringList { "--follow", "--rediscover", "0000000000000001", "10.0.0.1" }
            << "--rediscover cannot be combined";
        QTest::newRow("port 0") << "tvl-watch" << QStringList { "--port", "0" }
                                << "--port '0' is not a port";
        QTest::newRow("stray argument")
            << "tvl-watch" << QStringList { "extra" } << "unexpected argument 'extra'";
        QTest::newRow("radio ESN base") << "tvl-radio" << QStringList { "--esn-base", "12345" }
                                        << "--esn-base '12345' is not an ESN";
        // The second radio would need an ESN above the largest 64-bit value, where counting on
        // would wrap round to 0.
        QTest::newRow("ESNs run out")
            << "tvl-radio" << QStringList { "--esn-base", "FFFFFFFFFFFFFFFF", "--count", "2" }
            << "run past FFFFFFFFFFFFFFFF";
        QTest::newRow("SUID in version 1")
            << "tvl-radio"
            << QStringList { "--format-version", "1", "--suid-base", "00000000000001" }
            << "--suid-base needs --format-version 2 or 3";
        // Without --format-version the simulator uses version 2, so --secondary alone is already
        // an error.
        QTest::newRow("secondary in version 2") << "tvl-radio" << QStringList { "--secondary" }
                                                << "--secondary needs --format-version 3";
        QTest::newRow("version 4") << "tvl-radio" << QStringList { "--format-version", "4" }
                                   << "--format-version '4' is not 1, 2 or 3";
        QTest::newRow("bad service") << "tvl-radio" << QStringList { "--services", "1,x" }
                                     << "--services '1,x' is not a list";
        QTest::newRow("leaving loopback")
            << "tvl-radio" << QStringList { "--address-base", "127.255.255.250", "--count", "10" }
            << "10 radios from 127.255.255.250 leave 127.0.0.0/8";
        QTest::newRow("count 0") << "tvl-radio" << QStringList { "--count", "0" }
                                 << "--count '0' is not a number from 1 to 65536";
        QTest::newRow("bad state") << "tvl-watch" << QStringList { "--state", "Gone" }
                                   << "--state 'Gone' is not Registered, Unconfirmed, Lost or "
                                      "Deregistered";
        QTest::newRow("bad ESN filter")
            << "tvl-watch" << QStringList { "--esn", "12" } << "--esn '12' is not an ESN";
        // Three parts instead of four: shortened forms of an address are refused.
        QTest::newRow("bad address filter") << "tvl-watch" << QStringList { "--address", "127.0.0" }
                                            << "--address '127.0.0' is not a dotted IPv4 address";
        QTest::newRow("summary and follow")
            << "tvl-watch" << QStringList { "--summary", "--follow" }
            << "--summary cannot be combined with --follow";
        QTest::newRow("rediscover and a filter")
            << "tvl-watch"
            << QStringList { "--state", "Lost", "--rediscover", "0000000000000001", "10.0.0.1" }
            << "--rediscover cannot be combined";
        QTest::newRow("benchmark port 0") << "tavelle-bench" << QStringList { "--port", "0" }
                                          << "bad or incomplete option --port";
        // Options such as --sizes take a list, but the port must be a single number.
        QTest::newRow("benchmark two ports")
            << "tavelle-bench" << QStringList { "--port", "9000,9001" }
            << "bad or incomplete option --port";
        QTest::newRow("benchmark plot without folder")
            << "tavelle-bench" << QStringList { "--plot" } << "bad or incomplete option --plot";
        QTest::newRow("empty data root")
            << "tvl-radio" << QStringList { "--data-root", "" } << "--data-root needs a folder";
    }
    void argumentsAreChecked()
    {
        QFETCH(QString, tool);
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        Tool program(tool);
        // Exit code 2 stands for a wrong command line, as opposed to 1 for a run that failed. None
        // of these rows starts a service, so the arguments must be checked before any connection
        // is tried.
        QCOMPARE(program.run(arguments), 2);
        QVERIFY2(program.err.startsWith(tool + ": ") && program.err.contains(message),
            qPrintable(program.err));
        // Errors go to the error output only, so a script reading the normal output gets nothing
        // to misread.
        QVERIFY(program.out.isEmpty());
    }

    void helpExplainsTheSettleTimeAndProbes_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("text");
        QTest::newRow("watch") << "tvl-watch"
                               << "until the stream has been quiet";
        QTest::newRow("radio") << "tvl-radio"
                               << "ip netns add radios";
    }
    void helpExplainsTheSettleTimeAndProbes()
    {
        QFETCH(QString, tool);
        QFETCH(QString, text);
        Tool program(tool);
        QCOMPARE(program.run({ "--help" }), 0);
        QVERIFY2(program.out.contains(text), qPrintable(program.out));
    }

    void manualPagesRenderWithoutWarnings_data()
    {
        QTest::addColumn<QString>("page");
        QTest::newRow("tavelle.8") << "tavelle.8";
        QTest::newRow("tvl-watch.1") << "tvl-watch.1";
        QTest::newRow("tvl-radio.1") << "tvl-radio.1";
    }
    void manualPagesRenderWithoutWarnings()
    {
        QFETCH(QString, page);
        if (QStandardPaths::findExecutable("groff").isEmpty())
            QSKIP("groff is not installed");
        QProcess groff;
        // -ww turns on all of groff's warnings, and TAVELLE_SOURCE_DIR is a string literal set at
        // build time that locates the pages in the source tree.
        groff.start("groff",
            { "-man", "-Tutf8", "-ww", QStringLiteral(TAVELLE_SOURCE_DIR "/docs/man/") + page });
        QVERIFY(groff.waitForFinished(20000));
        QCOMPARE(groff.exitCode(), 0);
        // This is the real check: a warning goes to the error output and does not by itself change
        // the exit code.
        QCOMPARE(QString::fromUtf8(groff.readAllStandardError()), QString());
        // Guards against a page that renders without complaint but almost empty.
        QVERIFY(groff.readAllStandardOutput().size() > 1000);
    }

    void simulatorInANamespaceAnswersARealProbe()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to make a network namespace");
        if (QStandardPaths::findExecutable("ip").isEmpty())
            QSKIP("needs ip (iproute2) to make a network namespace");
        // Declared before the service and the simulator and so destroyed after them: the processes
        // are gone before the link and the namespace are removed.
        NetworkNamespace ns;
        if (!ns.error.isEmpty())
            QSKIP(qPrintable("cannot make a network namespace here: " + ns.error));

        ServiceProcess service;
        service.configure("minimumDiscoveryPeriod=0\n");
        QVERIFY(service.start());
        Tool radio("tvl-radio");
        // The simulator runs inside the namespace, where its own loopback does not lead to the
        // service, so it is told the host's end of the link with --host.
        radio.startIn(ns.name,
            ports(service.port)
                + QStringList {
                    "--host", ns.hostAddress, "--address-base", ns.radioAddress, "--verbose" });
        QVERIFY2(
            radio.waitForOut("1 of 1 radios registered and acknowledged"), qPrintable(radio.err));
        QVERIFY2(!radio.err.contains("will not hear probes"), qPrintable(radio.err));

        Tool watch("tvl-watch");
        QCOMPARE(watch.run(ports(service.port)
                     + QStringList { "--rediscover", "0000000000000001", ns.radioAddress }),
            0);
        // Both ends use the service's port number: the probe goes to the radio's address at that
        // port. In the namespace the port is free for the radio to listen on, which it is not when
        // both share one host.
        QVERIFY(radio.waitForOut(QString("received %1:%2 <- %3:%2  Discovery version 2")
                                     .arg(ns.radioAddress)
                                     .arg(service.port)
                                     .arg(ns.hostAddress)));
        const QString registered = "Radio 0000000000000001 with SUID " + zeroSuid
            + " registered with address " + ns.radioAddress;
        // The same line must be logged twice, first for the registration at the start and then for
        // the radio's answer to the probe.
        QTRY_COMPARE_WITH_TIMEOUT(service.countLogged(registered), 2, 10000);
        DatabaseFile db(service.databasePath());
        // The answer brings the radio back to Registered, the step that cannot happen on a single
        // host.
        QTRY_COMPARE(db.availability("0000000000000001"), int(Registered));

        QCOMPARE(radio.stop(), 0);
        QVERIFY(radio.out.contains(QRegularExpression("probes received +1\n")));
        QVERIFY(radio.out.contains(QRegularExpression("probes answered +1\n")));
        QVERIFY(service.waitForLog("deregistered from address " + ns.radioAddress));
    }
};

// Sets up a QCoreApplication, which gives the waits, sockets and processes their event loop
// without needing a display. The moc file is included below because the Q_OBJECT class is defined
// in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_Tools)
#include "tst_tools.moc"
