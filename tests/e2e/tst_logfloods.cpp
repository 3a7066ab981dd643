// Peers that make the real binary say the same thing again and again, each for two seconds: an
// application's protocol errors of every kind, deregistrations of radios nobody knows,
// registrations while the disk is full, and rediscovery requests by the thousand. Of each
// record the log takes a hundred in ten seconds and then one count of the rest; a connection
// that sends nothing but errors is closed; an application's rediscovery requests past its rate
// are refused and counted; and a well-behaved radio and application are served throughout.

#include "FleetSocket.h"
#include "RawConnection.h"
#include "ServiceProcess.h"
#include "SmallFilesystem.h"
#include "TestApplication.h"
#include "TestRadio.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSet>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>

namespace {

constexpr qint64 FloodTime = 2000;
// The log bytes a flood may earn besides the records each connection and registration earns
// once (connected, disconnected, registered): a hundred records of each text, their counts,
// the records of the connections closed for their errors.
constexpr qsizetype LogBound = 64 * 1024;
constexpr qsizetype PerConnectionBytes = 200;
// Records of one text logged before the rest of a ten-second window is only counted.
constexpr int Limit = 100;

const QRegularExpression suppressedRecord(
    R"re(^Warning: (\d+) more records "(.*)" were suppressed in the last \d+ seconds$)re");

const QByteArray SteadyEsn = QByteArray::fromHex("5EAD1E0000000002");

enum class Flood { ApplicationErrors, UnknownDeregistrations, FullDisk };

QByteArray repeated(const QByteArray &message, qsizetype bytes)
{
    QByteArray chunk;
    while (!message.isEmpty() && chunk.size() < bytes)
        chunk += message;
    return chunk;
}

// The bytes of the records from index on, as the service wrote them, all of them or only
// those that a peer's every action does not earn once.
qsizetype logBytes(const ServiceProcess &service, qsizetype from, bool repeatedOnly)
{
    static const QRegularExpression earned(
        R"(^\S+ Information: (Application (dis)?connected from|Radio [0-9A-F]{16} with SUID))");
    qsizetype bytes = 0;
    for (qsizetype i = from; i < service.records.size(); ++i)
        if (!repeatedOnly || !earned.match(service.records[i]).hasMatch())
            bytes += service.records[i].toUtf8().size() + 1;
    return bytes;
}

// How many records were suppressed of kind, as the service's summaries say.
qint64 suppressedOf(const ServiceProcess &service, const QString &kind)
{
    qint64 total = 0;
    for (const QString &text : service.texts()) {
        const QRegularExpressionMatch match = suppressedRecord.match(text);
        if (match.hasMatch() && match.captured(2) == kind)
            total += match.captured(1).toLongLong();
    }
    return total;
}

void drain(int fd)
{
    char buffer[65536];
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) { }
}

// The metrics text of the endpoint the service logged.
QByteArray scrape(const ServiceProcess &service)
{
    static const QRegularExpression record("Metrics endpoint: (http://\\S+/metrics)");
    QUrl url;
    for (const QString &text : service.texts())
        if (const QRegularExpressionMatch match = record.match(text); match.hasMatch())
            url = QUrl(match.captured(1));
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 10000))
        return QByteArray();
    return reply->readAll();
}

qint64 sample(const QByteArray &metrics, const QByteArray &name)
{
    for (const QByteArray &line : metrics.split('\n'))
        if (line.startsWith(name + ' '))
            return line.mid(name.size() + 1).toLongLong();
    return -1;
}

// A radio that registers every 100 ms with services that alternate, so that every registration
// is a change the application must see, and counts its answers.
class SteadyRadio
{
public:
    explicit SteadyRadio(quint16 port) : radio("127.0.0.2", port) { }

    void tick(qint64 now)
    {
        while (radio.socket.hasPendingDatagrams())
            if (radio.socket.receiveDatagram().data().size() == 17)
                ++acknowledged;
        if (now < nextSend)
            return;
        services = services == 1 ? 2 : 1;
        radio.send(TestRadio::extended(2, SteadyEsn, QByteArray(7, '\x22'), false, { services }));
        ++sent;
        nextSend = now + 100;
    }
    // Waits for the answers still on their way.
    bool allAnswered()
    {
        return QTest::qWaitFor(
            [&] {
                radio.socket.waitForReadyRead(10);
                while (radio.socket.hasPendingDatagrams())
                    if (radio.socket.receiveDatagram().data().size() == 17)
                        ++acknowledged;
                return acknowledged >= sent;
            },
            5000);
    }

    int sent = 0;
    int acknowledged = 0;
    quint8 services = 2;

private:
    TestRadio radio;
    qint64 nextSend = 0;
};

} // namespace

class tst_LogFloods : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void repeatedRecordsAreLimited_data();
    void repeatedRecordsAreLimited();
    void rediscoveryRequestsAreRateLimited();
};

void tst_LogFloods::repeatedRecordsAreLimited_data()
{
    QTest::addColumn<Flood>("flood");
    // What an application connection sends, over and over.
    QTest::addColumn<QByteArray>("message");
    // The record each flooded item earns, and the kind its summary names.
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("kind");

    const auto application = [](const char *name, const QByteArray &message, const char *text) {
        QTest::newRow(name) << Flood::ApplicationErrors << message << QString(text)
                            << QString(text).section(": ", 1);
    };
    application("version 3 headers", QByteArray("TVLA\x03\x03\x00\x00", 8),
        "Error: TVLA protocol version not supported.  Update connected applications");
    application("headers without the magic", QByteArray("XVLA\x04\x03\x00\x00", 8),
        "Warning: TVLA Protocol error: invalid message (2)");
    application("rediscovery requests of the wrong length",
        QByteArray("TVLA\x04\x02\x0b\x00", 8) + QByteArray(11, '\x01'),
        "Warning: TVLA protocol error detected: invalid payload length");
    application("types nobody sends", QByteArray("TVLA\x04\x07\x00\x00", 8),
        "Warning: TVLA protocol error detected: invalid message (1)");
    QTest::newRow("deregistrations of unknown radios")
        << Flood::UnknownDeregistrations << QByteArray()
        << QString("Information: Unknown Radio D0000000")
        << QString("Unknown Radio <ESN> deregistered [ignored]");
    QTest::newRow("registrations on a full disk")
        << Flood::FullDisk << QByteArray() << QString("Error: Database write error")
        << QString("Database write error");
}

void tst_LogFloods::repeatedRecordsAreLimited()
{
    QFETCH(Flood, flood);
    QFETCH(QByteArray, message);
    QFETCH(QString, record);
    QFETCH(QString, kind);

    ServiceProcess service;
    std::optional<SmallFilesystem> disk;
    if (flood == Flood::FullDisk) {
        if (::geteuid() != 0)
            QSKIP("filling a disk needs a small filesystem of its own, which only root can mount");
        disk.emplace(service.root.path(), "16m");
        if (!disk->mounted)
            QSKIP(qPrintable("a 16 MiB tmpfs could not be mounted: " + disk->error));
    }
    service.configure();
    QVERIFY(service.start());
    FleetSocket fleet;
    QVERIFY(fleet.isOpen());
    SteadyRadio steady(service.port);
    steady.tick(0);
    QVERIFY(steady.allAnswered());
    TestApplication watcher(service.port);
    QVERIFY(watcher.waitFor(1));
    if (disk)
        QVERIFY(disk->fill(service.root.path() + "/filler"));

    const qsizetype before = service.records.size();
    const QByteArray chunk = repeated(message, 64 * 1024);
    std::vector<QByteArray> answers;
    int connection = -1, connections = 0, sent = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < FloodTime) {
        switch (flood) {
        case Flood::ApplicationErrors:
            if (connection < 0) {
                connection = rawConnection(service.port);
                QVERIFY(connection >= 0);
                ++connections;
            }
            drain(connection);
            // Closed by the service: the flood goes on over a new connection.
            if (::send(connection, chunk.constData(), size_t(chunk.size()),
                    MSG_NOSIGNAL | MSG_DONTWAIT)
                    < 0
                && errno != EAGAIN) {
                ::close(connection);
                connection = -1;
            }
            break;
        case Flood::UnknownDeregistrations:
            for (int i = 0; i < 50; ++i, ++sent)
                fleet.send(FleetSocket::address(sent % FleetSocket::AddressCount), service.port,
                    TestRadio::deregistration(TestRadio::numberedEsn(0xD0, quint32(sent))));
            break;
        case Flood::FullDisk:
            // Fifty radios registering again and again, each registration a write that fails;
            // one a millisecond, as each earns its own record.
            for (; sent < clock.elapsed(); ++sent)
                fleet.send(FleetSocket::address(sent % 50), service.port,
                    TestRadio::extended(2, TestRadio::numberedEsn(0xD1, quint32(sent % 50)),
                        QByteArray(7, '\x33'), false, { 1, 2 }));
            break;
        }
        steady.tick(clock.elapsed());
        fleet.receive(answers, 0);
        answers.clear();
        watcher.poll();
        QCoreApplication::processEvents(); // takes in the log
        // Far past the bound: the fault this test is for. Stop before the log held here takes
        // the test's own memory along.
        if (logBytes(service, before, true) > 64 * LogBound)
            break;
    }
    const qint64 floodTime = clock.elapsed();
    if (connection >= 0)
        ::close(connection);
    QVERIFY(steady.allAnswered());
    QCoreApplication::processEvents();
    const qsizetype floodBytes = logBytes(service, before, false);
    const qsizetype repeatedBytes = logBytes(service, before, true);

    // The application saw the steady radio's every change, to the last.
    const auto lastServices = [&]() -> QByteArray {
        for (auto it = watcher.messages.rbegin(); it != watcher.messages.rend(); ++it)
            if (it->esn == SteadyEsn)
                return it->services;
        return QByteArray();
    };
    QTRY_COMPARE_WITH_TIMEOUT(
        (watcher.poll(), lastServices()), QByteArray(1, char(steady.services)), 10000);
    QCOMPARE(service.process.state(), QProcess::Running);

    // The count of the rest comes when the window of the first record has ended.
    QTRY_VERIFY_WITH_TIMEOUT(suppressedOf(service, kind) > 0, 20000);
    const int logged = service.countLogged(record);
    const int closed = service.countLogged("closed: 100 protocol errors within 10 seconds");
    qInfo("%s: %lld bytes of log in %lld ms (%lld bytes a second), %lld of them not the "
          "records of connections and registrations; %d records of the flood's text and %lld "
          "suppressed; %d connections, %d closed for their errors; the steady radio was "
          "answered %d times",
        QTest::currentDataTag(), qint64(floodBytes), floodTime,
        qint64(floodBytes) * 1000 / std::max<qint64>(floodTime, 1), qint64(repeatedBytes), logged,
        suppressedOf(service, kind), connections, closed, steady.acknowledged);
    QVERIFY2(repeatedBytes <= LogBound + PerConnectionBytes * closed,
        qPrintable(QString("%1 bytes of log").arg(repeatedBytes)));
    QVERIFY2(logged <= Limit, qPrintable(QString::number(logged)));
    QVERIFY(steady.acknowledged >= FloodTime / 100);
    if (flood == Flood::ApplicationErrors) {
        // Each connection was closed after its hundredth error, with one record.
        QVERIFY(closed >= 1);
        QVERIFY(closed <= connections);
        QCOMPARE(service.countLogged("Application connection from 127.0.0.1 closed: 100 "
                                     "protocol errors within 10 seconds and not one valid "
                                     "message"),
            closed);
    }
    QCOMPARE(service.terminate(), 0);
}

void tst_LogFloods::rediscoveryRequestsAreRateLimited()
{
    constexpr int Radios = 500;
    constexpr int Rate = 20;
    ServiceProcess service;
    service.configure(
        QByteArray("maximumRediscoveryRate=") + QByteArray::number(Rate) + "\nmetricsPort=0\n");
    QVERIFY(service.start());
    FleetSocket fleet;
    QVERIFY(fleet.isOpen());
    // Registered until every one is answered, resent as radios do.
    QSet<QByteArray> registered;
    std::vector<QByteArray> answers;
    for (int round = 0; round < 20 && registered.size() < Radios; ++round) {
        for (int i = 0; i < Radios; ++i)
            if (!registered.contains(TestRadio::numberedEsn(0xE0, quint32(i))))
                fleet.send(FleetSocket::address(i), service.port,
                    TestRadio::extended(2, TestRadio::numberedEsn(0xE0, quint32(i)),
                        QByteArray(7, '\x44'), false, { 1 }));
        // The log is taken in meanwhile: a service whose standard error is full stops.
        QElapsedTimer waiting;
        waiting.start();
        while (waiting.elapsed() < 500) {
            fleet.receive(answers, 10);
            QCoreApplication::processEvents();
        }
        for (const QByteArray &answer : answers)
            registered.insert(FleetSocket::acknowledgedEsn(answer));
        answers.clear();
    }
    QCOMPARE(registered.size(), Radios);
    TestApplication application(service.port);
    QVERIFY(application.waitFor(Radios));

    // Every radio asked for, at its right address, over and over for two seconds.
    QByteArray requests;
    for (int i = 0; i < Radios; ++i)
        requests += TestApplication::rediscovery(
            TestRadio::numberedEsn(0xE0, quint32(i)), FleetSocket::address(i));
    qint64 sent = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < FloodTime) {
        application.send(requests);
        sent += Radios;
        application.poll();
        QTest::qWait(50);
    }
    const qint64 floodTime = clock.elapsed();
    // Every request is counted, one way or the other, once it has been read.
    QByteArray metrics;
    qint64 accepted = 0, refused = 0;
    QTRY_COMPARE_WITH_TIMEOUT(
        (metrics = scrape(service),
            accepted = sample(metrics, "tavelle_rediscovery_requests_total{outcome=\"accepted\"}"),
            refused = sample(metrics, "tavelle_rediscovery_requests_total{outcome=\"refused\"}"),
            accepted + refused),
        sent, 10000);
    const qint64 unconfirmed = sample(metrics, "tavelle_radios{availability=\"unconfirmed\"}");
    // Whole seconds the flood began in, each with its own allowance.
    const qint64 bound = Rate * (floodTime / 1000 + 2);
    qInfo("%lld rediscovery requests in %lld ms: %lld accepted, %lld refused, %lld of %d radios "
          "Unconfirmed (bound %lld)",
        sent, floodTime, accepted, refused, unconfirmed, Radios, bound);
    QVERIFY2(unconfirmed >= Rate && unconfirmed <= bound, metrics.constData());
    QVERIFY(accepted <= bound);

    // One record at once, and one per window after it; the rest of the count when it goes.
    const QString summary = "Rediscovery requests from application 127.0.0.1 refused: past "
                            "maximumRediscoveryRate (20 a second); ";
    QCOMPARE(service.countLogged(summary), 1);
    application.socket.disconnectFromHost();
    QVERIFY(service.waitForLog("Application disconnected from 127.0.0.1"));
    QCOMPARE(service.countLogged(summary), 2);
    qint64 reported = 0;
    static const QRegularExpression count("; (\\d+) refused since the last report");
    for (const QString &text : service.texts())
        if (text.contains(summary))
            reported += count.match(text).captured(1).toLongLong();
    QCOMPARE(reported, refused);
    QCOMPARE(service.terminate(), 0);
}

QTEST_GUILESS_MAIN(tst_LogFloods)
#include "tst_logfloods.moc"
