// The real binary's health and readiness on its metrics port, its figures by the Prometheus
// conventions, and the shipped alert rules and dashboard against what a real scrape exports.

#include "TavelleProcess.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>
#include <QUdpSocket>

namespace {

// The defaults stand for a request that got no reply in time: status 0, an empty body and answered
// false, so a caller that compares the status with 200 or 503 fails on a timeout as well.
struct Response
{
    int status = 0;
    QByteArray body;
    // Set once the reply has finished, even with a network error such as a refused connection;
    // status is then 0 for want of an HTTP reply. False therefore means that the time ran out.
    bool answered = false;
};

// Blocks the caller but keeps the event loop turning, which the network classes need to make
// progress. Each call has a manager of its own, so no connection left open by an earlier request
// is used again.
Response get(const QUrl &url, int timeoutMs = 10000)
{
    QNetworkAccessManager manager;
    // Declared after the manager and so destroyed before it: the manager is the reply's parent and
    // would otherwise delete it first. On a timeout this destruction also aborts the request.
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
    Response response;
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, timeoutMs))
        return response;
    response.answered = true;
    response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.body = reply->readAll();
    return response;
}

// Writes the whole configuration and waits up to 30 s for the service to log its start. False
// covers an unwritable file, a failed start and a wait that ran out.
bool startWith(TavelleProcess &service, const QByteArray &config)
{
    QFile file(service.dataDirectory() + "/tvl.cfg");
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(config);
    // Brings the buffered bytes to the disk before the service is started and reads them.
    file.close();
    return service.start({ "-e" })
        && QTest::qWaitFor([&] { return service.log().contains("Service started"); }, 30000);
}

// http://127.0.0.1:<port> of the endpoint the service logged, or an empty URL.
QUrl endpoint(const TavelleProcess &service)
{
    static const QRegularExpression record("Metrics endpoint: (http://\\S+)/metrics\n");
    return QUrl(record.match(service.log()).captured(1));
}

QUrl at(const QUrl &base, const QString &path)
{
    QUrl url = base;
    url.setPath(path);
    return url;
}

// The sample names of an exposition, labels left off.
QSet<QString> sampleNames(const QByteArray &exposition)
{
    QSet<QString> names;
    for (const QByteArray &line : exposition.split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        // A labelled sample is cut at its brace, since a label value may hold spaces:
        // tavelle_build_info{version="1.38.3 Build 27"} 1 gives tavelle_build_info. A plain one,
        // "tavelle_paused 0", is cut at the space. A histogram's _bucket, _sum and _count samples
        // stay separate names.
        names.insert(QString::fromLatin1(line.left(line.indexOf(line.contains('{') ? '{' : ' '))));
    }
    return names;
}

// The names of the service's series in a PromQL expression: Prometheus's own "up" aside.
QStringList seriesNames(const QString &expression)
{
    // Matches names anywhere in the text, so a whole rules file can be passed as well as one
    // expression. Names come in order of appearance, with duplicates kept.
    static const QRegularExpression name("\\b((?:tavelle|process)_[a-z0-9_]+)\\b");
    QStringList names;
    for (auto it = name.globalMatch(expression); it.hasNext();)
        names.append(it.next().captured(1));
    return names;
}

// Runs promtool with the input on its standard input and returns its exit code, or -1 when it
// cannot be started or crashes. The text in said is left untouched when it does not start.
int promtool(const QStringList &arguments, const QByteArray &input, QString *said)
{
    QProcess run;
    // Errors and lint remarks arrive in the same text as ordinary output, so an empty text means
    // that promtool had nothing at all to say.
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.setWorkingDirectory(TAVELLE_SOURCE_DIR "/packaging/prometheus");
    run.start(QStringLiteral("promtool"), arguments);
    if (!run.waitForStarted(10000))
        return -1;
    run.write(input);
    // "check metrics" reads to the end of its input; without this it would go on waiting for more.
    run.closeWriteChannel();
    run.waitForFinished(60000);
    *said = QString::fromUtf8(run.readAll());
    return run.exitStatus() == QProcess::NormalExit ? run.exitCode() : -1;
}

// Takes a path relative to the source tree. A file that cannot be opened gives empty bytes, which
// the callers' searches and JSON parsing then turn into a failure.
QByteArray readSource(const char *path)
{
    QFile file(QStringLiteral(TAVELLE_SOURCE_DIR "/") + QLatin1StringView(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// One service, started in initTestCase(), serves the whole run, and Qt Test calls the slots in the
// order declared. A test that pauses or stops it must undo that before it ends, or the later ones
// suffer.
class tst_Health : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void healthyWhileTheEventLoopTurns();
    void readyOnlyWhenEveryListenerIsBound_data();
    void readyOnlyWhenEveryListenerIsBound();
    void scrapePassesPromtoolWithTheStandardFigures();
    void gaugesFollowTheService();
    void rulesPassPromtoolAndNameExportedSeries();
    void dashboardParsesAndNamesExportedSeries();

private:
    TavelleProcess service;
    QUrl base;
    // Taken from the first scrape only: a series that the service began to export later would
    // count as missing in the rules and dashboard checks.
    QSet<QString> exported;
};

void tst_Health::initTestCase()
{
    // Port 0 lets the system pick free ports, so the run does not collide with another service;
    // the metrics port is then known only from the log.
    QVERIFY(startWith(service, "radioRegistrationPort=0\napplicationPort=0\nmetricsPort=0\n"));
    base = endpoint(service);
    QVERIFY2(base.isValid(), qPrintable(service.log()));
    const Response scrape = get(at(base, "/metrics"));
    QCOMPARE(scrape.status, 200);
    exported = sampleNames(scrape.body);
}

void tst_Health::healthyWhileTheEventLoopTurns()
{
    Response healthy = get(at(base, "/-/healthy"));
    QCOMPARE(healthy.status, 200);
    QCOMPARE(healthy.body, "Healthy\n");
    QCOMPARE(get(at(base, "/-/ready")).body, "Ready\n");

    // A stopped process takes the connection into its backlog and never answers.
    service.signal(SIGSTOP);
    healthy = get(at(base, "/-/healthy"), 1500);
    // Comes before the check on purpose: a failing QVERIFY leaves the function at once, and the
    // shared service would stay stopped for the tests after it.
    service.signal(SIGCONT);
    QVERIFY(!healthy.answered);
    QCOMPARE(get(at(base, "/-/healthy")).status, 200);
}

void tst_Health::readyOnlyWhenEveryListenerIsBound_data()
{
    // The configuration key whose port is occupied; reason is the start of the expected answer,
    // with %1 for the port number.
    QTest::addColumn<QString>("taken");
    QTest::addColumn<QString>("reason");
    QTest::newRow("application port") << "applicationPort"
                                      << "Not ready: Application Port %1 (TCP) cannot be "
                                         "listened on";
    QTest::newRow("radio port") << "radioRegistrationPort"
                                << "Not ready: Radio Registration Port %1 (UDP) cannot be bound";
}

void tst_Health::readyOnlyWhenEveryListenerIsBound()
{
    QFETCH(QString, taken);
    QFETCH(QString, reason);
    // The port is held on every address, for UDP or TCP as the key asks.
    QTcpServer tcp;
    // Both sockets live to the end of the function, so the port stays taken while the service
    // starts and answers.
    QUdpSocket udp;
    quint16 port = 0;
    if (taken == "applicationPort") {
        QVERIFY(tcp.listen(QHostAddress::AnyIPv4, 0));
        port = tcp.serverPort();
    } else {
        QVERIFY(udp.bind(QHostAddress::AnyIPv4, 0));
        port = udp.localPort();
    }
    TavelleProcess degraded;
    QByteArray config = "radioRegistrationPort=0\napplicationPort=0\nmetricsPort=0\n";
    // Only the chosen key changes: with port 40123 held, "applicationPort=0" becomes
    // "applicationPort=40123" and the other two keep 0.
    config.replace(taken.toLatin1() + "=0", taken.toLatin1() + '=' + QByteArray::number(port));
    // In the foreground a start without all of its listeners runs on as it can.
    QVERIFY(startWith(degraded, config));
    const QUrl url = endpoint(degraded);
    QVERIFY2(url.isValid(), qPrintable(degraded.log()));
    const Response ready = get(at(url, "/-/ready"));
    QCOMPARE(ready.status, 503);
    QVERIFY2(ready.body.startsWith(reason.arg(port).toUtf8()), ready.body.constData());
    // A listener that is not bound makes the service unready, not unhealthy: the same process
    // answers 503 on one path and 200 on the other.
    QCOMPARE(get(at(url, "/-/healthy")).status, 200);
}

void tst_Health::scrapePassesPromtoolWithTheStandardFigures()
{
    if (QStandardPaths::findExecutable("promtool").isEmpty())
        QSKIP("promtool is not installed (Debian package prometheus)");
    const Response scrape = get(at(base, "/metrics"));
    QString said;
    QCOMPARE(promtool({ "check", "metrics" }, scrape.body, &said), 0);
    // Not even a lint remark.
    QCOMPARE(said.trimmed(), QString());

    for (const char *name : { "process_resident_memory_bytes", "process_cpu_seconds_total",
             "process_open_fds", "process_max_fds", "process_start_time_seconds",
             "tavelle_build_info", "tavelle_radios_in_doubt", "tavelle_paused",
             "tavelle_store_last_commit_timestamp_seconds", "tavelle_store_failing",
             "tavelle_database_size_bytes", "tavelle_application_queued_bytes",
             "tavelle_application_queue_limit_bytes", "tavelle_store_info",
             "tavelle_store_last_commit_duration_seconds" })
        QVERIFY2(exported.contains(QLatin1StringView(name)), name);
    // The line feeds at both ends make this a match of the whole line. The version is a literal
    // here and has to change along with the one the service reports.
    QVERIFY(scrape.body.contains("\ntavelle_build_info{version=\"1.38.3 Build 27\"} 1\n"));

    // The process's own figures are this process's.
    const QRegularExpression start("\nprocess_start_time_seconds (\\S+)\n");
    const double started = start.match(QString::fromLatin1(scrape.body)).captured(1).toDouble();
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000;
    // A sample that is missing reads as 0 and fails the lower bound. The bounds allow ten minutes
    // since the start and one second of slack.
    QVERIFY2(started > now - 600 && started <= now + 1, qPrintable(QString::number(started)));
    // The limit is the service's soft limit on open files, as the kernel shows it.
    QFile limits(QStringLiteral("/proc/%1/limits").arg(service.pid()));
    QVERIFY(limits.open(QIODevice::ReadOnly));
    const QRegularExpression openFiles("Max open files\\s+(\\d+)");
    // The first number of the row is the soft limit, the second the hard one: "Max open files 1024
    // 524288" gives 1024.
    const QString soft = openFiles.match(QString::fromLatin1(limits.readAll())).captured(1);
    QVERIFY(scrape.body.contains("\nprocess_max_fds " + soft.toLatin1() + '\n'));
    const QRegularExpression fds("\nprocess_open_fds (\\d+)\n");
    const int open = fds.match(QString::fromLatin1(scrape.body)).captured(1).toInt();
    QVERIFY2(open >= 5 && open < soft.toInt(), qPrintable(QString::number(open)));
}

void tst_Health::gaugesFollowTheService()
{
    // Scrapes afresh on each call, so QTRY_COMPARE sees the gauge move. The name must be followed
    // by a space, so labelled samples do not match; what is not found reads as 0, which the checks
    // for more than 0 refuse.
    const auto value = [this](const char *name) {
        const QRegularExpression sample(QStringLiteral("\n%1 (\\S+)\n").arg(name));
        return sample.match(QString::fromLatin1(get(at(base, "/metrics")).body))
            .captured(1)
            .toDouble();
    };
    QCOMPARE(value("tavelle_paused"), 0.0);
    QCOMPARE(service.command({ "-p" }).output, "Tavelle paused\n");
    QTRY_COMPARE(value("tavelle_paused"), 1.0);
    QCOMPARE(service.command({ "-r" }).output, "Tavelle resumed\n");
    // Also leaves the shared service running normally for the tests that follow.
    QTRY_COMPARE(value("tavelle_paused"), 0.0);

    // The file and its log, as they are on the disk.
    const QString database = service.dataDirectory() + "/tvl.db";
    const double bytes = value("tavelle_database_size_bytes");
    // A log that does not exist counts as 0 bytes. A file of 40960 bytes with a log of 12392 must
    // give exactly 53352, so nothing may write between the scrape and this line.
    QCOMPARE(bytes, double(QFileInfo(database).size() + QFileInfo(database + "-wal").size()));
    // The start's load commits.
    const double lastCommit = value("tavelle_store_last_commit_timestamp_seconds");
    QVERIFY(lastCommit > 0);
    QVERIFY(lastCommit <= double(QDateTime::currentMSecsSinceEpoch()) / 1000 + 1);
    const double took = value("tavelle_store_last_commit_duration_seconds");
    QVERIFY2(took > 0 && took < 60, qPrintable(QString::number(took)));
    // Which engine keeps the radios, and where.
    QVERIFY(get(at(base, "/metrics"))
                .body.contains("\ntavelle_store_info{engine=\"SQLite\",location=\""
                    + QFile::encodeName(database) + "\"} 1\n"));
    // 256 × 1024 × 1024 bytes. The configuration written by initTestCase() sets no such limit, so
    // this is the service's own default.
    QCOMPARE(value("tavelle_application_queue_limit_bytes"), 268435456.0);
}

void tst_Health::rulesPassPromtoolAndNameExportedSeries()
{
    if (QStandardPaths::findExecutable("promtool").isEmpty())
        QSKIP("promtool is not installed (Debian package prometheus)");
    QString said;
    QVERIFY2(promtool({ "check", "rules", "tavelle-rules.yml" }, {}, &said) == 0, qPrintable(said));
    QVERIFY2(
        promtool({ "test", "rules", "tavelle-rules.test.yml" }, {}, &said) == 0, qPrintable(said));

    const QString rules = QString::fromUtf8(readSource("packaging/prometheus/tavelle-rules.yml"));
    // Kept by hand: a new alert in the rules file is held to having a test only once its name is
    // added here.
    const QStringList alerts { "TavelleDown", "TavelleStoreFailing", "TavelleRadiosInDoubtRising",
        "TavelleApplicationQueueNearItsBound", "TavelleCommitsSlow" };
    for (const QString &alert : alerts)
        QVERIFY2(rules.contains("alert: " + alert), qPrintable(alert));
    // Each alert has a test of its own, beside the rules.
    const QString tests
        = QString::fromUtf8(readSource("packaging/prometheus/tavelle-rules.test.yml"));
    for (const QString &alert : alerts)
        QVERIFY2(tests.contains("alertname: " + alert), qPrintable(alert));
    // The search covers the whole file, comments and annotations included, so a tavelle_ or
    // process_ name in plain text must be an exported series too.
    for (const QString &name : seriesNames(rules))
        QVERIFY2(exported.contains(name), qPrintable(name + " is not exported"));
}

void tst_Health::dashboardParsesAndNamesExportedSeries()
{
    QJsonParseError error;
    const QJsonDocument dashboard
        = QJsonDocument::fromJson(readSource("packaging/grafana/tavelle-dashboard.json"), &error);
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
    const QJsonArray panels = dashboard.object().value("panels").toArray();
    QVERIFY(!panels.isEmpty());
    QSet<QString> named;
    QSet<int> ids;
    for (const QJsonValue &panel : panels) {
        ids.insert(panel.toObject().value("id").toInt());
        const QJsonArray targets = panel.toObject().value("targets").toArray();
        // Each panel needs at least one query, so a panel of text or a row heading without targets
        // would fail here.
        QVERIFY2(!targets.isEmpty(), qPrintable(panel.toObject().value("title").toString()));
        for (const QJsonValue &target : targets) {
            const QString expression = target.toObject().value("expr").toString();
            QVERIFY(!expression.isEmpty());
            for (const QString &name : seriesNames(expression)) {
                QVERIFY2(exported.contains(name), qPrintable(name + " is not exported"));
                named.insert(name);
            }
        }
    }
    // Panel ids must be unique: ids 1, 2 and 2 leave two in the set against three panels. A panel
    // without an id counts as 0.
    QCOMPARE(ids.size(), panels.size());
    // The figures an operator looks at first are all on it.
    for (const char *name : { "tavelle_radios", "tavelle_radios_in_doubt", "tavelle_store_failing",
             "tavelle_application_queued_bytes", "tavelle_store_commit_duration_seconds_bucket",
             "process_resident_memory_bytes" })
        QVERIFY2(named.contains(QLatin1StringView(name)), name);
}

// Runs the tests under a QCoreApplication, which gives the network requests their event loop
// without needing a display.
QTEST_GUILESS_MAIN(tst_Health)
#include "tst_health.moc"
