// Operating the real binary: a start that cannot do its job ends the process under the service
// manager and idles in the foreground, the configuration check, the status report with its
// exit codes, pause and resume, and the records of a start.

#include "TavelleProcess.h"
#include "TestRadio.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTest>
#include <QUdpSocket>

#include <string_view>

namespace {

enum class Fault {
    DatabaseIsADirectory,
    DatabaseDamaged,
    DatabaseWithTrigger,
    RadioPortTaken,
    ApplicationPortTaken,
    MetricsPortTaken,
    DataDirectoryUnwritable,
    PostgresqlStore
};

void writeConfig(const TavelleProcess &service, const QByteArray &content)
{
    QFile config(service.dataDirectory() + "/tvl.cfg");
    QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    config.write(content);
}

// The port the system picked for a port 0, from the service's record of it.
quint16 pickedPort(const TavelleProcess &service, const QString &which)
{
    const QRegularExpression record(which + " 0 \\((UDP|TCP)\\): the system picked port (\\d+)");
    return quint16(record.match(service.log()).captured(2).toUInt());
}

QJsonObject statusJson(const TavelleProcess &service, int *exitCode)
{
    // --data-root instead of the variable: the option alone must find the instance.
    QProcessEnvironment environment = service.environment();
    environment.remove("TAVELLE_DATA_ROOT");
    const TavelleProcess::Result result
        = service.command({ "--status", "--json", "--data-root", service.root() }, environment);
    *exitCode = result.exitCode;
    return QJsonDocument::fromJson(result.output.toUtf8()).object();
}

// A database of the current version, in write-ahead-log mode as the service leaves it, with one
// radio and a trigger that empties the table at the next registration.
bool writeDatabaseWithTrigger(const QString &path)
{
    QFile schema(TAVELLE_SOURCE_DIR "/storage/sqlite/Tavelle.schema");
    if (!schema.open(QIODevice::ReadOnly))
        return false;
    QStringList statements = QString::fromUtf8(schema.readAll()).split(";\r\n");
    statements << "PRAGMA journal_mode=WAL"
               << "INSERT INTO subscribers (esn, suid, ip_address, availability, "
                  "last_contact_time) VALUES (x'0102030405060708', x'00000000000000', 1, 3, 1)"
               << "CREATE TRIGGER wipe AFTER INSERT ON subscribers BEGIN DELETE FROM "
                  "subscribers; END";
    bool done = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "trigger");
        db.setDatabaseName(path);
        done = db.open();
        QSqlQuery query(db);
        for (const QString &statement : statements)
            done = done && (statement.trimmed().isEmpty() || query.exec(statement.trimmed()));
    }
    QSqlDatabase::removeDatabase("trigger");
    return done;
}

QByteArray digestOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly)
        ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256)
        : QByteArray();
}

} // namespace

class tst_Operations : public QObject
{
    Q_OBJECT

private slots:
    void failedStart_data();
    void failedStart();
    void checkConfig_data();
    void checkConfig();
    void checkConfigOfAFileAndADataRoot();
    void refusedConfiguration_data();
    void refusedConfiguration();
    void statusPauseAndResume();
    void startRecords();
};

void tst_Operations::failedStart_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<bool>("foreground");
    QTest::addColumn<QStringList>("records");

    // %1 the data directory, %2 the port taken.
    const QStringList database { "Error: Failed to open database ('%1\\tvl.db')",
        "Error: Database file %1/tvl.db cannot be opened: it is a directory" };
    const QStringList radio { "Error: Unable to bind registration socket",
        "Error: Radio Registration Port %2 (UDP) cannot be bound: Address already in use; "
        "another process may be receiving the radios' registrations" };
    const QStringList application { "Error: Failed to listen for application connections",
        "Error: Application Port %2 (TCP) cannot be listened on: " };
    // The record operators have always known, then the file and what is wrong with it.
    const QStringList damaged { "Error: Database schema: unable to continue",
        "Error: Database file %1/tvl.db is damaged (file is not a database): unable to continue" };
    for (const bool foreground : { false, true }) {
        const char *mode = foreground ? "foreground" : "service manager";
        QTest::addRow("database, %s", mode)
            << Fault::DatabaseIsADirectory << foreground << database;
        QTest::addRow("damaged database, %s", mode)
            << Fault::DatabaseDamaged << foreground
            << (foreground ? damaged
                           : damaged
                           + QStringList { "Error: Start failed, the process ends: Database file "
                                           "%1/tvl.db is damaged or cannot be brought to the "
                                           "current schema (see the records before); tavelle "
                                           "--restore FILE puts a backup back" });
        // A file of the service's own version that holds SQL of someone else's is not run.
        QTest::addRow("database with a trigger, %s", mode)
            << Fault::DatabaseWithTrigger << foreground
            << (foreground ? QStringList { "Error: Database file %1/tvl.db holds trigger wipe on "
                                           "subscribers, which the service does not make: "
                                           "unable to continue; the file is left as it is, and "
                                           "\"tavelle --restore <copy>\" puts a backup back" }
                           : QStringList { "Error: Database file %1/tvl.db holds trigger wipe on "
                                           "subscribers",
                               "Error: Start failed, the process ends: Database file "
                               "%1/tvl.db is damaged or cannot be brought to the current "
                               "schema" });
        QTest::addRow("radio port, %s", mode) << Fault::RadioPortTaken << foreground << radio;
        QTest::addRow("application port, %s", mode)
            << Fault::ApplicationPortTaken << foreground << application;
        QTest::addRow("metrics port, %s", mode)
            << Fault::MetricsPortTaken << foreground
            << QStringList { "Error: Metrics endpoint 127.0.0.1 port %2 (TCP) cannot be listened "
                             "on: " };
        // The check that the folders are the service's own finds the file in the way before
        // the lock is taken, in the foreground too, and the start goes no further.
        // A site that keeps its radios elsewhere must not find a new tvl.db begun in their place.
        QTest::addRow("store, %s", mode)
            << Fault::PostgresqlStore << foreground
            << QStringList { "Error: The PostgreSQL server 127.0.0.1:1/tavelle cannot be reached: "
                             "connection to server at \"127.0.0.1\", port 1 failed: " };
        QTest::addRow("data directory, %s", mode)
            << Fault::DataDirectoryUnwritable << foreground
            << QStringList { "Error: The data directory %1 cannot be used safely: " };
    }
}

void tst_Operations::failedStart()
{
    QFETCH(Fault, fault);
    QFETCH(bool, foreground);
    QFETCH(QStringList, records);

    TavelleProcess service;
    QProcessEnvironment environment = service.environment();
    QString dataDirectory = service.dataDirectory();
    QUdpSocket udpSquatter;
    QTcpServer tcpSquatter;
    quint16 taken = 0;
    switch (fault) {
    case Fault::DatabaseIsADirectory:
        QVERIFY(QDir().mkpath(service.dataDirectory() + "/tvl.db"));
        break;
    case Fault::DatabaseDamaged: {
        QFile file(service.dataDirectory() + "/tvl.db");
        QVERIFY(file.open(QIODevice::WriteOnly));
        QByteArray noise(65536, '\0');
        for (qsizetype i = 0; i < noise.size(); ++i)
            noise[i] = char((i * 7919 + 13) % 251);
        file.write(noise);
        break;
    }
    case Fault::DatabaseWithTrigger:
        QVERIFY(writeDatabaseWithTrigger(service.dataDirectory() + "/tvl.db"));
        break;
    case Fault::RadioPortTaken:
        QVERIFY(udpSquatter.bind(QHostAddress::AnyIPv4, 0));
        taken = udpSquatter.localPort();
        writeConfig(
            service, "applicationPort=0\nradioRegistrationPort=" + QByteArray::number(taken));
        break;
    case Fault::ApplicationPortTaken:
        QVERIFY(tcpSquatter.listen(QHostAddress::AnyIPv4, 0));
        taken = tcpSquatter.serverPort();
        writeConfig(
            service, "radioRegistrationPort=0\napplicationPort=" + QByteArray::number(taken));
        break;
    case Fault::MetricsPortTaken:
        QVERIFY(tcpSquatter.listen(QHostAddress::LocalHost, 0));
        taken = tcpSquatter.serverPort();
        writeConfig(service,
            "radioRegistrationPort=0\napplicationPort=0\nmetricsPort=" + QByteArray::number(taken));
        break;
    case Fault::PostgresqlStore:
        writeConfig(service,
            "radioRegistrationPort=0\napplicationPort=0\n"
            "database=postgresql://tavelle@127.0.0.1:1/tavelle\n");
        break;
    case Fault::DataDirectoryUnwritable: {
        // A root that is a file: nothing can be made below it, whoever runs the test.
        QFile file(service.root() + "/plain-file");
        QVERIFY(file.open(QIODevice::WriteOnly));
        environment.insert("TAVELLE_DATA_ROOT", file.fileName());
        dataDirectory = file.fileName() + "/Kestrane/Tavelle";
        break;
    }
    }
    const QByteArray databaseBefore = digestOf(service.dataDirectory() + "/tvl.db");
    // Under the service manager the records go to the journal's stream: here, the file.
    if (!foreground)
        environment.insert("JOURNAL_STREAM", service.errorStream());
    QVERIFY(service.start(foreground ? QStringList { "-e" } : QStringList(), environment));

    // Each record in the order given.
    const auto logged = [&] {
        const QString log = service.log();
        qsizetype from = 0;
        for (const QString &record : records) {
            const QString text = QString(record)
                                     .replace("%1", dataDirectory)
                                     .replace("%2", QString::number(taken));
            // The journal's stream has the priority before the text instead of the type.
            from = log.indexOf(foreground ? text : text.section(": ", 1), from);
            if (from < 0)
                return false;
        }
        return true;
    };
    if (foreground) {
        // The long-standing behaviour: idle, or running without the socket that failed; but
        // the status says what is missing and exits 1, so that a check does not take it for
        // a healthy service.
        QTRY_VERIFY2_WITH_TIMEOUT(logged(), qPrintable(service.log()), 30000);
        QTest::qWait(300);
        QVERIFY(service.isRunning());
        if (fault != Fault::DataDirectoryUnwritable) {
            int exitCode = -1;
            const QJsonObject status = statusJson(service, &exitCode);
            QCOMPARE(exitCode, 1);
            QCOMPARE(status.value("running").toBool(), true);
            QCOMPARE(status.value("problems").toArray().size(), 1);
            const QJsonObject listeners = status.value("listeners").toObject();
            const char *lost = fault == Fault::RadioPortTaken ? "radio"
                : fault == Fault::ApplicationPortTaken        ? "application"
                : fault == Fault::MetricsPortTaken            ? "metrics"
                                                              : nullptr;
            if (lost) {
                QCOMPARE(status.value("state").toString(), "degraded");
                // The metrics endpoint is null unless asked for.
                for (const char *name : { "radio", "application", "metrics" })
                    if (listeners.value(name).isObject())
                        QCOMPARE(listeners.value(name).toObject().value("bound").toBool(),
                            std::string_view(name) != lost);
                QCOMPARE(listeners.value("metrics").isNull(), fault != Fault::MetricsPortTaken);
                QCOMPARE(listeners.value(lost).toObject().value("port").toInt(), int(taken));
                const TavelleProcess::Result text = service.command({ "--status" });
                QCOMPARE(text.exitCode, 1);
                QVERIFY2(
                    text.output.contains("Status: degraded (process "), qPrintable(text.output));
                QVERIFY2(text.output.contains(QString("Listener %1: not bound (").arg(lost)),
                    qPrintable(text.output));
                // --version prints the version line alone, and exits 0 whatever the state.
                const TavelleProcess::Result version = service.command({ "--version" });
                QCOMPARE(version.exitCode, 0);
                QCOMPARE(version.output, "Tavelle 1.38.3 Build 27\n");
            } else {
                QVERIFY(status.value("state").toString().startsWith("Idle: "));
            }
        }
        service.signal(SIGTERM);
        QVERIFY(service.finishedCleanly());
    } else {
        QVERIFY(service.process.waitForFinished(30000));
        QCOMPARE(service.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(service.process.exitCode(), 1);
        QVERIFY2(logged(), qPrintable(service.log()));
        QVERIFY2(
            service.log().contains("Start failed, the process ends: "), qPrintable(service.log()));
        QVERIFY(!QFile::exists(service.controlPath()));
    }
    if (fault == Fault::DatabaseWithTrigger)
        QCOMPARE(digestOf(service.dataDirectory() + "/tvl.db"), databaseBefore);
    if (fault == Fault::PostgresqlStore)
        QVERIFY(!QFile::exists(service.dataDirectory() + "/tvl.db"));
}

void tst_Operations::checkConfig_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("no file") << QByteArray() << 0
                             << QStringList { "No configuration read from %1/tvl.cfg: the "
                                              "defaults apply",
                                    "minimumDiscoveryPeriod=30 (seconds)",
                                    "radioRegistrationPort=9361 (UDP)",
                                    "applicationPort=9361 (TCP)", "No problems found" };
    QTest::newRow("good") << QByteArray("minimumDiscoveryPeriod=10\napplicationPort=4000\n") << 0
                          << QStringList { "Configuration read from %1/tvl.cfg",
                                 "minimumDiscoveryPeriod=10 (seconds)",
                                 "radioRegistrationPort=9361 (UDP)", "applicationPort=4000 (TCP)",
                                 "No problems found" };
    // No pacing is a documented choice: a Warning, and no failure.
    QTest::newRow("period 0")
        << QByteArray("minimumDiscoveryPeriod=0\n") << 0
        << QStringList { "minimumDiscoveryPeriod=0 (seconds)",
               "Warning: Configuration key minimumDiscoveryPeriod: the value '0' is 0 or less; 0 "
               "is used: probes will not be paced" };
    QTest::newRow("problems")
        << QByteArray("minimumDiscoveryPeriod=0\nport=1\n") << 1
        << QStringList { "minimumDiscoveryPeriod=0 (seconds)",
               "Problem: Configuration key port is not known: the value '1' is ignored" };
    QTest::newRow("refused values")
        << QByteArray("radioRegistrationPort=abc\napplicationPort=4000\napplicationPort=4001\n")
        << 1
        << QStringList { "radioRegistrationPort=0 (UDP)", "applicationPort=4001 (TCP)",
               "Error: Configuration key applicationPort is given 2 times, on lines 2, 3 ('4000', "
               "'4001') (with -e: the last is used)",
               "Error: Configuration key radioRegistrationPort: the value 'abc' is not a number "
               "(with -e: 0 is used: the system picks the port)" };
    // Each dump sent holds a window of 256 KiB: 64 at once take 16 MiB.
    QTest::newRow("queue below the windows of the dumps")
        << QByteArray("maximumApplications=64\nmaximumQueuedBytes=16777215\n") << 1
        << QStringList { "Problem: Configuration keys maximumQueuedBytes and maximumApplications: "
                         "16777215 bytes is less than the windows of 64 dumps sent at once "
                         "(16777216 bytes, 262144 each): when that many applications connect "
                         "together, the one with the most waiting is cut off" };
    // Several hosts, the first that takes writes used; a comma reads as a list, joined again.
    // Nobody listens on either: the check says so, with libpq's reason.
    QTest::newRow("store")
        << QByteArray("database=postgresql://tavelle@127.0.0.1:1,127.0.0.2:1/tavelle?"
                      "target_session_attrs=read-write\n")
        << 1
        << QStringList { "database=postgresql://tavelle@127.0.0.1:1,127.0.0.2:1/tavelle?"
                         "target_session_attrs=read-write (PostgreSQL)",
               "PostgreSQL server: 127.0.0.1:1,127.0.0.2:1/tavelle, not reachable" };
    // A password is named as the fault and never shown, in either form.
    QTest::newRow("store with a password in the URI")
        << QByteArray("database=postgresql://tavelle:secret@db1/tavelle\n") << 1
        << QStringList { "database=postgresql://tavelle:********@db1/tavelle (PostgreSQL)",
               "Error: Configuration key database: the connection text holds a password, which "
               "whoever reads tvl.cfg or the process list would read too: give it in a passfile "
               "(~/.pgpass of the service's account, mode 0600) or use a client certificate "
               "(with -e: the service does not start on it)" };
    QTest::newRow("store with a password among the settings")
        << QByteArray("database=host=db1 password='se cret' dbname=tavelle\n") << 1
        << QStringList { "database=host=db1 password=******** dbname=tavelle (PostgreSQL)" };
    QTest::newRow("store as a file")
        << QByteArray("database=/srv/tvl.db\n") << 1
        << QStringList { "Error: Configuration key database: the value '/srv/tvl.db' is no "
                         "PostgreSQL connection (postgresql://... or key=value ...) (with -e: the "
                         "service does not start on it; without the key it keeps tvl.db)" };
    QTest::newRow("queue at the windows of the dumps")
        << QByteArray("maximumApplications=64\nmaximumQueuedBytes=16777216\n") << 0
        << QStringList { "maximumQueuedBytes=16777216 (bytes)", "No problems found" };
}

void tst_Operations::checkConfig()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, lines);
    TavelleProcess service;
    if (content.isEmpty())
        QVERIFY(QFile::remove(service.dataDirectory() + "/tvl.cfg"));
    else
        writeConfig(service, content);

    const TavelleProcess::Result result = service.command({ "--check-config" });
    QTEST(result.exitCode, "exitCode");
    const QStringList printed = result.output.split(u'\n');
    for (const QString &line : lines)
        QVERIFY2(printed.contains(line.arg(service.dataDirectory())), qPrintable(result.output));
    if (result.exitCode == 0)
        QVERIFY(!result.output.contains("Problem"));
    QVERIFY(!result.output.contains("secret"));
    // A check starts nothing.
    QVERIFY(!QFile::exists(service.dataDirectory() + "/tvl.db"));
    QVERIFY(!QFile::exists(service.controlPath()));
}

// A file to be installed is checked where it lies; a data root that is not there is an error.
void tst_Operations::checkConfigOfAFileAndADataRoot()
{
    TavelleProcess service;
    QTemporaryDir elsewhere;
    const QString file = elsewhere.path() + "/new.cfg";
    QFile config(file);
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write("applicationPort=70000\n");
    config.close();
    TavelleProcess::Result result = service.command({ "--check-config", file });
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.output.startsWith("Configuration read from " + file + "\n"),
        qPrintable(result.output));
    QVERIFY2(result.output.contains("\nError: Configuration key applicationPort: the value '70000' "
                                    "is out of range (0 to 65535) (with -e: 4464 is used, its "
                                    "low 16 bits)\n"),
        qPrintable(result.output));

    result = service.command({ "--check-config", elsewhere.path() + "/missing.cfg" });
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.output.contains(
                 "Error: The file " + elsewhere.path() + "/missing.cfg does not exist\n"),
        qPrintable(result.output));

    result = service.command({ "--check-config", "--data-root", elsewhere.path() + "/none" });
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.output.contains("Error: The data root " + elsewhere.path()
                 + "/none does not exist or is not a directory\n"),
        qPrintable(result.output));
    QVERIFY(!QFile::exists(elsewhere.path() + "/none"));
}

void tst_Operations::refusedConfiguration_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("foreground");
    // The Warning in the foreground, whose text up to its last "; " is the Error under the
    // service manager.
    QTest::addColumn<QString>("problem");
    // In the foreground: the start message's ports, and whether that port is a system pick.
    QTest::addColumn<QString>("ports");

    struct Case
    {
        const char *name;
        QByteArray content;
        QString problem;
        QString ports;
    };
    const Case cases[] = {
        { "port not a number", "radioRegistrationPort=abc\napplicationPort=0\n",
            "Configuration key radioRegistrationPort: the value 'abc' is not a number; 0 is "
            "used: the system picks the port",
            "Radio Registration Port: 0 (UDP)\nApplication Port: 0 (TCP)\n" },
        { "port with a comment", "radioRegistrationPort=0\napplicationPort=21873 # test\n",
            "Configuration key applicationPort: the value '21873 # test' holds a comment ('#' "
            "begins no comment in tvl.cfg; a comment begins with ';'); 0 is used: the system "
            "picks the port",
            "Radio Registration Port: 0 (UDP)\nApplication Port: 0 (TCP)\n" },
        { "port out of range", "radioRegistrationPort=65536\napplicationPort=0\n",
            "Configuration key radioRegistrationPort: the value '65536' is out of range (0 to "
            "65535); 0 is used: the system picks the port",
            "Radio Registration Port: 0 (UDP)\nApplication Port: 0 (TCP)\n" },
        { "key given twice", "radioRegistrationPort=0\napplicationPort=1\napplicationPort=0\n",
            "Configuration key applicationPort is given 2 times, on lines 2, 3 ('1', '0'); the "
            "last is used",
            "Radio Registration Port: 0 (UDP)\nApplication Port: 0 (TCP)\n" },
        { "queue too small", "radioRegistrationPort=0\napplicationPort=0\nmaximumQueuedBytes=10\n",
            "Configuration key maximumQueuedBytes: the value '10' is below 4194304, what one "
            "application may have waiting before it is cut off; 4194304 is used",
            QString() },
        { "address", "radioRegistrationPort=0\napplicationPort=0\nmetricsAddress=here\n",
            "Configuration key metricsAddress: the value 'here' is not an IP address; 127.0.0.1 "
            "is used",
            QString() },
    };
    for (const Case &c : cases)
        for (const bool foreground : { false, true })
            QTest::addRow("%s, %s", c.name, foreground ? "foreground" : "service manager")
                << c.content << foreground << c.problem << c.ports;
}

// Under the service manager a value that cannot be used as given ends the start with one
// Error naming it, before any socket is opened; in the foreground the long-standing reading
// stands with a Warning.
void tst_Operations::refusedConfiguration()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, foreground);
    QFETCH(QString, problem);
    QFETCH(QString, ports);
    TavelleProcess service;
    writeConfig(service, content);
    QProcessEnvironment environment = service.environment();
    if (!foreground)
        environment.insert("JOURNAL_STREAM", service.errorStream());
    QVERIFY(service.start(foreground ? QStringList { "-e" } : QStringList(), environment));
    if (foreground) {
        QTRY_VERIFY_WITH_TIMEOUT(service.log().contains("Information: Loaded "), 30000);
        QVERIFY2(service.log().contains("Warning: " + problem + "\n"), qPrintable(service.log()));
        if (!ports.isEmpty()) {
            QVERIFY2(service.log().contains(ports), qPrintable(service.log()));
            QVERIFY(pickedPort(service, "Radio Registration Port") != 0);
        }
        service.signal(SIGTERM);
        QVERIFY(service.finishedCleanly());
        return;
    }
    QVERIFY(service.process.waitForFinished(30000));
    QCOMPARE(service.process.exitCode(), 1);
    const QString log = service.log();
    QVERIFY2(log.contains("<3>Start failed, the process ends: "
                 + problem.left(problem.lastIndexOf("; ")) + "\n"),
        qPrintable(log));
    QCOMPARE(log.count("<3>"), 1);
    // Not used, so not logged as used.
    QVERIFY2(!log.contains(problem), qPrintable(log));
    QVERIFY(!log.contains("system picked port"));
    QVERIFY(!log.contains("Service started"));
}

void tst_Operations::statusPauseAndResume()
{
    TavelleProcess service;
    writeConfig(service, "radioRegistrationPort=0\napplicationPort=0\nminimumDiscoveryPeriod=30\n");
    QVERIFY(service.start({ "-e" }));
    QTRY_VERIFY_WITH_TIMEOUT(service.log().contains("Service started"), 30000);
    const quint16 port = pickedPort(service, "Radio Registration Port");
    QVERIFY(port != 0);

    TestRadio radio("127.0.0.2", port);
    radio.send(TestRadio::registration("\x01\x02\x03\x04\x05\x06\x07\x08", { 1 }));
    QVERIFY(!radio.receive().data().isEmpty()); // acknowledged

    int exitCode = -1;
    QJsonObject status = statusJson(service, &exitCode);
    QCOMPARE(exitCode, 0);
    QCOMPARE(status.value("running").toBool(), true);
    QCOMPARE(status.value("pid").toInteger(), service.pid());
    QCOMPARE(status.value("version").toString(), "Tavelle 1.38.3 Build 27");
    QVERIFY(status.value("uptimeSeconds").toInteger() >= 0);
    QCOMPARE(status.value("state").toString(), "running");
    const QJsonObject radios = status.value("radios").toObject();
    QCOMPARE(radios.value("registered").toInteger(), 1);
    QCOMPARE(radios.value("unconfirmed").toInteger(), 0);
    QCOMPARE(radios.value("lost").toInteger(), 0);
    QCOMPARE(radios.value("total").toInteger(), 1);
    QCOMPARE(status.value("secondaryRegistrations").toInteger(), 0);
    QCOMPARE(status.value("applicationsConnected").toInteger(), 0);
    const QJsonObject discovery = status.value("discovery").toObject();
    QCOMPARE(discovery.value("inDoubt").toInteger(), 0);
    QCOMPARE(discovery.value("minimumDiscoveryPeriodSeconds").toInteger(), 30);
    QCOMPARE(discovery.value("paused").toBool(), false);
    QVERIFY(discovery.value("nextProbe").isNull());
    QCOMPARE(discovery.value("probeAll").toString(),
        "probing them takes no time at one probe every 30 seconds");
    const QJsonObject database = status.value("database").toObject();
    QCOMPARE(database.value("path").toString(), service.dataDirectory() + "/tvl.db");
    QVERIFY(database.value("sizeBytes").toInteger() > 0);
    QVERIFY(!database.value("lastCommit").isNull());
    QVERIFY(database.value("lastError").isNull());
    // The engine and where it keeps the radios, and what the last commit took there.
    QCOMPARE(database.value("engine").toString(), "SQLite");
    QCOMPARE(database.value("location").toString(), service.dataDirectory() + "/tvl.db");
    const double took = database.value("lastCommitDurationSeconds").toDouble();
    QVERIFY2(took > 0 && took < 60, qPrintable(QString::number(took)));

    // Paused: the state shows in the report and in the record; resumed, it is gone again.
    const TavelleProcess::Result paused = service.command({ "-p" });
    QCOMPARE(paused.exitCode, 0);
    QCOMPARE(paused.output, "Tavelle paused\n");
    QTRY_VERIFY_WITH_TIMEOUT(service.log().contains("Information: Probing paused: "), 10000);
    status = statusJson(service, &exitCode);
    QCOMPARE(exitCode, 0);
    QCOMPARE(status.value("discovery").toObject().value("paused").toBool(), true);
    QCOMPARE(status.value("state").toString(), "paused");
    const TavelleProcess::Result text = service.command({ "-v" });
    QVERIFY2(text.output.contains(
                 QStringLiteral("\nStatus: running, paused (process %1)\n").arg(service.pid())),
        qPrintable(text.output));
    QVERIFY2(text.output.contains("Radios: 1 Registered, 0 Unconfirmed, 0 Lost, 1 in all\n"),
        qPrintable(text.output));
    QVERIFY2(text.output.contains(QStringLiteral("\nStore: SQLite at %1/tvl.db; last commit took ")
                                      .arg(service.dataDirectory())),
        qPrintable(text.output));
    QVERIFY2(
        text.output.contains("probing paused (tavelle -r resumes it)"), qPrintable(text.output));
    const TavelleProcess::Result resumed = service.command({ "-r" });
    QCOMPARE(resumed.exitCode, 0);
    QCOMPARE(resumed.output, "Tavelle resumed\n");
    QTRY_VERIFY_WITH_TIMEOUT(service.log().contains("Information: Probing resumed: "), 10000);
    QVERIFY(service.command({ "-v" }).output.contains(
        QStringLiteral("\nStatus: running (process %1)\n").arg(service.pid())));
    status = statusJson(service, &exitCode);
    QCOMPARE(status.value("discovery").toObject().value("paused").toBool(), false);
    QCOMPARE(service.log().count("Probing paused"), 1);
    QCOMPARE(service.log().count("Probing resumed"), 1);

    QCOMPARE(service.command({ "-t" }).exitCode, 0);
    QVERIFY(service.finishedCleanly());
    status = statusJson(service, &exitCode);
    QCOMPARE(exitCode, 3);
    QCOMPARE(status.value("running").toBool(), false);
    QCOMPARE(status.value("problem").toString(), "nothing answers on " + service.controlPath());
}

void tst_Operations::startRecords()
{
    TavelleProcess service;
    writeConfig(service, "radioRegistrationPort=0\napplicationPort=0\nminimumDiscoveryPeriod=30\n");
    QVERIFY(service.start({ "-e" }));
    QTRY_VERIFY_WITH_TIMEOUT(service.log().contains("Information: Loaded "), 30000);
    const QString log = service.log();
    QVERIFY2(log.contains(
                 "Information: Configuration read from " + service.dataDirectory() + "/tvl.cfg\n"),
        qPrintable(log));
    QVERIFY(pickedPort(service, "Radio Registration Port") != 0);
    QVERIFY(pickedPort(service, "Application Port") != 0);
    // The start message keeps showing the ports as given.
    QVERIFY(log.contains("Radio Registration Port: 0 (UDP)\nApplication Port: 0 (TCP)\n"));
    QVERIFY2(QRegularExpression("Information: Loaded 0 radios in \\d+ ms: 0 Unconfirmed, 0 Lost; "
                                "probing them takes no time at one probe every 30 seconds\n")
                 .match(log)
                 .hasMatch(),
        qPrintable(log));
    service.signal(SIGTERM);
    QVERIFY(service.finishedCleanly());
}

QTEST_GUILESS_MAIN(tst_Operations)
#include "tst_operations.moc"
