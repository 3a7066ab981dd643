// The metrics endpoint of the real binary: the figures follow the traffic, the exposition passes
// promtool, the endpoint is off unless configured and on loopback by default, --metrics gives
// the same text, and a real Prometheus server on loopback scrapes it. What a peer can take of
// the endpoint is bounded: the size of a request, the time a connection may sit idle, the
// connections held and the answers queued for one connection, and it never takes the
// descriptors the control socket needs.

#include "RawConnection.h"
#include "TavelleProcess.h"
#include "TestApplication.h"
#include "TestRadio.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>
#include <QUrlQuery>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Response
{
    int status = 0;
    QByteArray contentType;
    QByteArray body;
};

Response get(const QUrl &url)
{
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
    Response response;
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 10000))
        return response;
    response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    response.body = reply->readAll();
    return response;
}

// The endpoint the service logged, or an empty URL.
QUrl endpoint(const TavelleProcess &service)
{
    static const QRegularExpression record("Metrics endpoint: (http://\\S+/metrics)\n");
    return QUrl(record.match(service.log()).captured(1));
}

quint16 pickedRadioPort(const TavelleProcess &service)
{
    static const QRegularExpression record("Radio Registration Port 0 \\(UDP\\): the system "
                                           "picked port (\\d+)");
    return quint16(record.match(service.log()).captured(1).toUInt());
}

// Starts the service with config, under a limit on open files (soft and hard) when one is given.
bool startWith(TavelleProcess &service, const QByteArray &config, int openFiles = 0)
{
    QFile file(service.dataDirectory() + "/tvl.cfg");
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write("radioRegistrationPort=0\napplicationPort=0\n" + config);
    file.close();
    QStringList arguments { "-e" };
    if (openFiles) {
        service.process.setProgram(QStringLiteral("prlimit"));
        arguments = QStringList {
            QStringLiteral("--nofile=%1:%1").arg(openFiles), QStringLiteral(TAVELLE_BINARY)
        } + arguments;
    }
    return service.start(arguments)
        && QTest::qWaitFor([&] { return service.log().contains("Service started"); }, 30000);
}

// A raw connection to the service's endpoint.
int connectTo(const QUrl &url)
{
    return rawConnection(quint16(url.port()));
}

// What the service sends on fd until it ends the connection (closed set) or timeoutMs pass.
QByteArray readUntilClosed(int fd, int timeoutMs, bool *closed)
{
    QByteArray received;
    QElapsedTimer timer;
    timer.start();
    *closed = false;
    while (timer.elapsed() < timeoutMs) {
        pollfd entry { fd, POLLIN, 0 };
        if (::poll(&entry, 1, int(std::max<qint64>(1, timeoutMs - timer.elapsed()))) <= 0)
            continue;
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            *closed = true;
            break;
        }
        received.append(buffer, n);
    }
    return received;
}

// The status codes of the answers in received, in order.
QList<int> statuses(const QByteArray &received)
{
    static const QRegularExpression line("HTTP/1\\.1 (\\d{3}) ");
    QList<int> found;
    for (auto it = line.globalMatch(QString::fromLatin1(received)); it.hasNext();)
        found.append(it.next().captured(1).toInt());
    return found;
}

qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// What "tavelle -v" says about the service's state.
QString statusLine(const TavelleProcess &service)
{
    const TavelleProcess::Result result = service.command({ "-v" });
    for (const QString &line : result.output.split('\n'))
        if (line.startsWith("Status: "))
            return line;
    return QString();
}

// Runs promtool check metrics on the text; returns its exit code and sets what it said.
int promtoolCheck(const QByteArray &text, QString *said)
{
    QProcess promtool;
    promtool.setProcessChannelMode(QProcess::MergedChannels);
    promtool.start(QStringLiteral("promtool"), { "check", "metrics" });
    if (!promtool.waitForStarted(10000))
        return -1;
    promtool.write(text);
    promtool.closeWriteChannel();
    promtool.waitForFinished(30000);
    *said = QString::fromUtf8(promtool.readAll());
    return promtool.exitStatus() == QProcess::NormalExit ? promtool.exitCode() : -1;
}

} // namespace

class tst_Metrics : public QObject
{
    Q_OBJECT

private slots:
    void figuresFollowTheTraffic();
    void endpointPlace_data();
    void endpointPlace();
    void prometheusScrapesTheService();
    void aConnectionEndsWhenItShould_data();
    void aConnectionEndsWhenItShould();
    void anEndlessHeaderIsCutOffAtItsBound();
    void pipelinedRequestsAreAnsweredInOrderOneAtATime();
    void connectionsPastTheBoundsAreClosedAndControlAnswers_data();
    void connectionsPastTheBoundsAreClosedAndControlAnswers();
};

void tst_Metrics::figuresFollowTheTraffic()
{
    if (QStandardPaths::findExecutable("promtool").isEmpty())
        QSKIP("promtool is not installed (Debian package prometheus)");
    TavelleProcess service;
    QVERIFY(startWith(service, "metricsPort=0\n"));
    const QUrl url = endpoint(service);
    QVERIFY2(url.isValid() && url.host() == "127.0.0.1", qPrintable(service.log()));

    const quint16 port = pickedRadioPort(service);
    TestApplication application(quint16(QRegularExpression("Application Port 0 \\(TCP\\): the "
                                                           "system picked port (\\d+)")
                                            .match(service.log())
                                            .captured(1)
                                            .toUInt()));
    TestRadio radio("127.0.0.2", port);
    const QByteArray esn("\x11\x22\x33\x44\x55\x66\x77\x88", 8);
    radio.send(TestRadio::registration(esn, { 1, 2 }));
    QVERIFY(!radio.receive().data().isEmpty());
    radio.send("not a radio datagram");
    radio.send(TestRadio::deregistration(esn));
    QVERIFY(application.waitFor(2));

    // The deregistration is the last datagram: once it shows, all before it are counted.
    Response response;
    QTRY_VERIFY_WITH_TIMEOUT(
        (response = get(url)).body.contains("tavelle_deregistrations_total 1\n"), 10000);
    QCOMPARE(response.status, 200);
    QCOMPARE(response.contentType, "text/plain; version=0.0.4; charset=utf-8");
    const QList<QByteArray> lines = response.body.split('\n');
    for (const char *line : {
             "tavelle_datagrams_received_total{kind=\"registration\"} 1",
             "tavelle_datagrams_received_total{kind=\"deregistration_by_esn\"} 1",
             "tavelle_datagrams_received_total{kind=\"refused\"} 1",
             "tavelle_datagrams_refused_total{reason=\"invalid_message\"} 1",
             "tavelle_registrations_total{registration=\"primary\"} 1",
             "tavelle_registrations_total{registration=\"secondary\"} 0",
             "tavelle_displacements_total 0",
             "tavelle_radios{availability=\"registered\"} 0",
             "tavelle_applications_connected 1",
             "tavelle_application_messages_sent_total 2",
             "tavelle_application_cutoffs_total 0",
             "tavelle_rediscovery_requests_total{outcome=\"accepted\"} 0",
             "tavelle_store_errors_total{error=\"write\"} 0",
             "tavelle_store_commit_duration_seconds_bucket{le=\"0.0005\"}",
         })
        QVERIFY2(
            lines.contains(line) || response.body.contains(QByteArray("\n") + line + ' '), line);
    static const QRegularExpression commits("\ntavelle_store_commits_total (\\d+)\n");
    QVERIFY(commits.match(QString::fromUtf8(response.body)).captured(1).toInt() >= 2);
    // The registration's insert and the deregistration's rewrite, each in a group of its own
    // or together, whether or not they took a savepoint.
    static const QRegularExpression groupWrites("\ntavelle_store_group_writes_sum (\\d+)\n");
    QCOMPARE(groupWrites.match(QString::fromUtf8(response.body)).captured(1).toInt(), 2);

    QString said;
    QCOMPARE(promtoolCheck(response.body, &said), 0);
    QVERIFY2(said.isEmpty(), qPrintable(said));

    // The same exposition through the control socket.
    const TavelleProcess::Result printed = service.command({ "--metrics" });
    QCOMPARE(printed.exitCode, 0);
    QVERIFY(printed.output.contains("tavelle_registrations_total{registration=\"primary\"} 1\n"));
    QCOMPARE(promtoolCheck(printed.output.toUtf8(), &said), 0);

    // Only GET /metrics is served.
    QUrl other = url;
    other.setPath("/");
    QCOMPARE(get(other).status, 404);
    service.signal(SIGTERM);
    QVERIFY(service.finishedCleanly());
}

void tst_Metrics::endpointPlace_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("host");
    QTest::newRow("off unless set") << QByteArray() << QString();
    QTest::newRow("loopback by default") << QByteArray("metricsPort=0\n") << "127.0.0.1";
    QTest::newRow("metricsAddress")
        << QByteArray("metricsPort=0\nmetricsAddress=127.0.0.2\n") << "127.0.0.2";
}

void tst_Metrics::endpointPlace()
{
    QFETCH(QByteArray, config);
    QFETCH(QString, host);
    TavelleProcess service;
    QVERIFY(startWith(service, config));
    const QUrl url = endpoint(service);
    QCOMPARE(url.host(), host);
    if (!host.isEmpty()) {
        QCOMPARE(get(url).status, 200);
        // Bound to that one address: another loopback address finds nothing listening.
        QUrl elsewhere = url;
        elsewhere.setHost(host == "127.0.0.1" ? "127.0.0.3" : "127.0.0.1");
        QCOMPARE(get(elsewhere).status, 0);
    }
    // --metrics answers whether or not the endpoint is on.
    const TavelleProcess::Result printed = service.command({ "--metrics" });
    QCOMPARE(printed.exitCode, 0);
    QVERIFY(printed.output.contains("# TYPE tavelle_probes_sent_total counter\n"));
    service.signal(SIGTERM);
    QVERIFY(service.finishedCleanly());
}

void tst_Metrics::prometheusScrapesTheService()
{
    if (QStandardPaths::findExecutable("prometheus").isEmpty())
        QSKIP("prometheus is not installed (Debian package prometheus)");
    TavelleProcess service;
    QVERIFY(startWith(service, "metricsPort=0\n"));
    const QUrl url = endpoint(service);
    QVERIFY(url.isValid());
    TestRadio radio("127.0.0.2", pickedRadioPort(service));
    radio.send(TestRadio::registration(QByteArray("\x0A\x0B\x0C\x0D\x01\x02\x03\x04", 8), { 1 }));
    QVERIFY(!radio.receive().data().isEmpty());

    // A port for the server's own web interface, free a moment ago.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 webPort = probe.serverPort();
    probe.close();
    QTemporaryDir work;
    QFile config(work.path() + "/prometheus.yml");
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write("global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: tavelle\n"
                 "    static_configs:\n      - targets: ['127.0.0.1:"
        + QByteArray::number(url.port()) + "']\n");
    config.close();
    QProcess prometheus;
    prometheus.setProcessChannelMode(QProcess::MergedChannels);
    prometheus.start(QStringLiteral("prometheus"),
        { "--config.file=" + config.fileName(), "--storage.tsdb.path=" + work.path() + "/data",
            QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(webPort), "--log.level=warn" });
    QVERIFY(prometheus.waitForStarted(10000));

    QUrl query(QStringLiteral("http://127.0.0.1:%1/api/v1/query").arg(webPort));
    QUrlQuery parameters;
    parameters.addQueryItem("query", "tavelle_registrations_total{registration=\"primary\"}");
    query.setQuery(parameters);
    QString value;
    const bool found = QTest::qWaitFor(
        [&] {
            const QJsonArray result = QJsonDocument::fromJson(get(query).body)
                                          .object()
                                          .value("data")
                                          .toObject()
                                          .value("result")
                                          .toArray();
            value = result.first().toObject().value("value").toArray().last().toString();
            return !value.isEmpty();
        },
        60000);
    prometheus.terminate();
    prometheus.waitForFinished(10000);
    QVERIFY2(found, prometheus.readAll().constData());
    QCOMPARE(value, "1");
    service.signal(SIGTERM);
    QVERIFY(service.finishedCleanly());
}

void tst_Metrics::aConnectionEndsWhenItShould_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QList<int>>("answers");
    QTest::addColumn<int>("closedWithinMs");
    const QByteArray get = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // A connection that sends nothing, or never ends its request, is let go after 10 s.
    QTest::newRow("idle") << QByteArray() << QList<int>() << 15000;
    QTest::newRow("a request never ended") << get << QList<int>() << 15000;
    QTest::newRow("Connection: close") << get + "Connection: close\r\n\r\n"
                                       << QList<int> { 200 } << 3000;
    QTest::newRow("HTTP/1.0") << QByteArray("GET /metrics HTTP/1.0\r\n\r\n") << QList<int> { 200 }
                              << 3000;
    QTest::newRow("a malformed request")
        << QByteArray("GET /metrics\r\n\r\n") << QList<int> { 400 } << 3000;
    QTest::newRow("a request with a body")
        << get + "Content-Length: 4\r\n\r\nbody" << QList<int> { 400 } << 3000;
    // HTTP/1.1 keeps the connection for the next scrape: still open after 3 s (-1).
    QTest::newRow("HTTP/1.1 stays") << get + "\r\n" << QList<int> { 200 } << -1;
}

void tst_Metrics::aConnectionEndsWhenItShould()
{
    QFETCH(QByteArray, request);
    QFETCH(QList<int>, answers);
    QFETCH(int, closedWithinMs);
    TavelleProcess service;
    QVERIFY(startWith(service, "metricsPort=0\n"));
    const int fd = connectTo(endpoint(service));
    QVERIFY(fd >= 0);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL),
        ssize_t(request.size()));
    bool closed = false;
    const QByteArray received
        = readUntilClosed(fd, closedWithinMs < 0 ? 3000 : closedWithinMs, &closed);
    const qint64 elapsed = timer.elapsed();
    ::close(fd);
    QCOMPARE(statuses(received), answers);
    QVERIFY2(closed == (closedWithinMs >= 0), qPrintable(QString::number(elapsed) + " ms"));
    if (!answers.isEmpty() && closed)
        QVERIFY(received.contains("\r\nConnection: close\r\n"));
    QVERIFY(service.isRunning());
    service.signal(SIGTERM);
    QVERIFY(service.finishedCleanly());
}

void tst_Metrics::anEndlessHeaderIsCutOffAtItsBound()
{
    TavelleProcess service;
    QVERIFY(startWith(service, "metricsPort=0\n"));
    const int fd = connectTo(endpoint(service));
    QVERIFY(fd >= 0);
    const qint64 before = residentKiB(service.pid());
    // 64 MiB of one header line, as fast as the service takes it.
    const QByteArray start = "GET /metrics HTTP/1.1\r\nX-Endless: ";
    QCOMPARE(
        ::send(fd, start.constData(), size_t(start.size()), MSG_NOSIGNAL), ssize_t(start.size()));
    const QByteArray chunk(65536, 'a');
    qint64 sent = 0;
    QElapsedTimer timer;
    timer.start();
    while (sent < 64 * 1024 * 1024 && timer.elapsed() < 20000) {
        pollfd entry { fd, POLLOUT, 0 };
        if (::poll(&entry, 1, 100) <= 0)
            continue;
        const ssize_t n
            = ::send(fd, chunk.constData(), size_t(chunk.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN)
            break;
        sent += std::max<ssize_t>(n, 0);
    }
    const qint64 grown = residentKiB(service.pid()) - before;
    bool closed = false;
    const QByteArray received = readUntilClosed(fd, 5000, &closed);
    ::close(fd);
    QVERIFY2(received.startsWith("HTTP/1.1 431 "), received.left(200).constData());
    QVERIFY(closed);
    // The bound is 8 KiB; a few MiB leave room for the allocator.
    QVERIFY2(grown < 4096,
        qPrintable(QStringLiteral("%1 KiB more after %2 bytes sent").arg(grown).arg(sent)));
    QCOMPARE(get(endpoint(service)).status, 200);
    service.signal(SIGTERM);
    QVERIFY(service.finishedCleanly());
}

void tst_Metrics::pipelinedRequestsAreAnsweredInOrderOneAtATime()
{
    TavelleProcess service;
    QVERIFY(startWith(service, "metricsPort=0\n"));
    const QUrl url = endpoint(service);

    // Answers in the order of the requests, the last one ending the connection.
    int fd = connectTo(url);
    QVERIFY(fd >= 0);
    const QByteArray mixed = "GET /metrics HTTP/1.1\r\n\r\nGET /other HTTP/1.1\r\n\r\n"
                             "HEAD /metrics HTTP/1.1\r\n\r\nGET /metrics?again HTTP/1.1\r\n"
                             "Connection: close\r\n\r\nGET /metrics HTTP/1.1\r\n\r\n";
    QCOMPARE(
        ::send(fd, mixed.constData(), size_t(mixed.size()), MSG_NOSIGNAL), ssize_t(mixed.size()));
    bool closed = false;
    const QByteArray received = readUntilClosed(fd, 5000, &closed);
    ::close(fd);
    QCOMPARE(statuses(received), QList<int>({ 200, 404, 405, 200 }));
    QVERIFY(closed);

    // A client that pipelines thousands of GETs and reads none of the answers holds one of
    // them in the service, not thousands, and is let go once it has sat on it for 10 s.
    fd = rawConnection(quint16(url.port()), 4096);
    QVERIFY(fd >= 0);
    const qint64 before = residentKiB(service.pid());
    QByteArray many;
    for (int i = 0; i < 20000; ++i)
        many += "GET /metrics HTTP/1.1\r\n\r\n";
    qint64 sent = 0;
    QElapsedTimer timer;
    timer.start();
    while (sent < many.size() && timer.elapsed() < 3000) {
        const ssize_t n = ::send(
            fd, many.constData() + sent, size_t(many.size() - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            sent += n;
        else
            QTest::qWait(10);
    }
    QTest::qWait(1000);
    const qint64 grown = residentKiB(service.pid()) - before;
    // Meanwhile the endpoint answers others at once.
    QElapsedTimer scrape;
    scrape.start();
    QCOMPARE(get(url).status, 200);
    QVERIFY2(scrape.elapsed() < 2000, qPrintable(QString::number(scrape.elapsed())));
#if !defined(__SANITIZE_ADDRESS__)
    // (The sanitizer keeps what is freed for a while, so each answer the system's buffers took
    // would count.)
    QVERIFY2(grown < 4096, qPrintable(QStringLiteral("%1 KiB more").arg(grown)));
#else
    Q_UNUSED(grown);
#endif
    // Once an answer has waited 10 s to be taken, the connection is reset, unread.
    QElapsedTimer waiting;
    waiting.start();
    bool reset = false;
    while (!reset && waiting.elapsed() < 30000) {
        pollfd entry { fd, POLLRDHUP, 0 };
        reset = ::poll(&entry, 1, 100) > 0 && (entry.revents & (POLLERR | POLLHUP | POLLRDHUP));
    }
    ::close(fd);
    QVERIFY(reset);
    service.signal(SIGTERM);
    QVERIFY(service.finishedCleanly());
}

void tst_Metrics::connectionsPastTheBoundsAreClosedAndControlAnswers_data()
{
    QTest::addColumn<int>("openFiles");
    QTest::addColumn<int>("connections");
    QTest::addColumn<int>("mostKept");
    QTest::newRow("past the most the endpoint holds") << 0 << 100 << 32;
    // Under 64 descriptors the reserve of 32 leaves the endpoint fewer than its most.
    QTest::newRow("near the limit on open files") << 64 << 100 << 31;
}

void tst_Metrics::connectionsPastTheBoundsAreClosedAndControlAnswers()
{
    QFETCH(int, openFiles);
    QFETCH(int, connections);
    QFETCH(int, mostKept);
#if defined(__SANITIZE_ADDRESS__)
    if (openFiles)
        QSKIP("the sanitizers open descriptors of their own, which this limit leaves no room for");
#endif
    TavelleProcess service;
    QVERIFY(startWith(service, "metricsPort=0\n", openFiles));
    const QUrl url = endpoint(service);
    QVERIFY2(url.isValid(), qPrintable(service.log()));
    std::vector<int> crowd;
    for (int i = 0; i < connections; ++i)
        crowd.push_back(connectTo(url));
    QTest::qWait(1000);
    int kept = 0;
    for (const int fd : crowd) {
        bool closed = false;
        readUntilClosed(fd, 10, &closed);
        kept += closed ? 0 : 1;
    }
    QVERIFY2(kept > 0 && kept <= mostKept, qPrintable(QString::number(kept)));
    QVERIFY(service.log().contains("Metrics connection from 127.0.0.1 refused: "));
    // The control socket answers, and an application still gets in.
    QCOMPARE(
        statusLine(service), QStringLiteral("Status: running (process %1)").arg(service.pid()));
    static const QRegularExpression applicationRecord(
        "Application Port 0 \\(TCP\\): the system picked port (\\d+)");
    const int application
        = rawConnection(quint16(applicationRecord.match(service.log()).captured(1).toUInt()));
    QVERIFY(application >= 0);
    QTRY_VERIFY(service.log().contains("Application connected"));
    ::close(application);
    for (const int fd : crowd)
        ::close(fd);
    // Once they have gone, a scrape gets in again.
    QTRY_COMPARE(get(url).status, 200);
    service.signal(SIGTERM);
    QVERIFY(service.finishedCleanly());
}

QTEST_GUILESS_MAIN(tst_Metrics)
#include "tst_metrics.moc"
