// The metrics endpoint of the real binary: the figures follow the traffic, the exposition passes
// promtool, the endpoint is off unless configured and on loopback by default, --metrics gives
// the same text, and a real Prometheus server on loopback scrapes it.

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

bool startWith(TavelleProcess &service, const QByteArray &config)
{
    QFile file(service.dataDirectory() + "/tvl.cfg");
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write("radioRegistrationPort=0\napplicationPort=0\n" + config);
    file.close();
    return service.start({ "-e" })
        && QTest::qWaitFor([&] { return service.log().contains("Service started"); }, 30000);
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

QTEST_GUILESS_MAIN(tst_Metrics)
#include "tst_metrics.moc"
