// The real binary keeping its radios in a PostgreSQL server of the test's own: registrations
// stored there, found again after a restart with the start-up's rules, --check-config's
// report on the server, the starts refused, and --copy-database from tvl.db to the server and
// back.

#include "AcknowledgedStream.h"
#include "PostgresqlServer.h"
#include "ServiceProcess.h"
#include "TavelleProcess.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// Every stored radio, one line each in ESN order, with every column but the row id and its
// services in order, in the same words for both engines: two stores whose lines match hold
// the same radios.
const char *const PostgresqlRows
    = "SELECT upper(encode(s.esn, 'hex')) || '|' || upper(encode(s.suid, 'hex')) || '|' || "
      "s.ip_address || '|' || s.availability || '|' || s.last_contact_time || '|' || "
      "s.num_discovery_attempts || '|' || s.last_discovery_attempt || '|' || s.protocol_version "
      "|| '|' || coalesce((SELECT string_agg(service::text, ',' ORDER BY service) FROM "
      "supported_services WHERE subscriber_id = s.id), '') FROM subscribers s ORDER BY s.esn";

QStringList fileRows(const QString &file)
{
    QProcess tool;
    tool.start("sqlite3",
        { "-batch", file,
            "SELECT hex(s.esn) || '|' || hex(s.suid) || '|' || s.ip_address || '|' || "
            "s.availability || '|' || s.last_contact_time || '|' || s.num_discovery_attempts || "
            "'|' || s.last_discovery_attempt || '|' || s.protocol_version || '|' || "
            "ifnull((SELECT group_concat(service) FROM (SELECT service FROM supported_services "
            "WHERE subscriber_id = s.id ORDER BY service)), '') FROM subscribers s ORDER BY "
            "s.esn" });
    if (!tool.waitForFinished(60000) || tool.exitCode() != 0)
        return { "<failed: " + QString::fromUtf8(tool.readAllStandardError()) + ">" };
    return QString::fromUtf8(tool.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

// A port nobody listens on: taken free, then let go.
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

} // namespace

class tst_PostgreSQL : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void storedAndReloaded();
    void checkConfig_data();
    void checkConfig();
    void startRefused_data();
    void startRefused();
    void copyBothWays();
    void copyIntoStoreInUseRefused();

private:
    // A new empty database of the service's role for one case, and its connection text.
    QString freshDatabase();
    // Starts service on a fresh database; its connection text, or empty when either failed.
    // name is the database's.
    QString startOnFreshDatabase(ServiceProcess &service, QString &name);

    PostgresqlServer server;
    int databases = 0;
};

void tst_PostgreSQL::initTestCase()
{
    QVERIFY2(server.start(), qPrintable(server.error()));
}

QString tst_PostgreSQL::freshDatabase()
{
    const QString name = QStringLiteral("case%1").arg(++databases);
    if (!server.createDatabase(name))
        return QString();
    return server.connection(name);
}

QString tst_PostgreSQL::startOnFreshDatabase(ServiceProcess &service, QString &name)
{
    const QString connection = freshDatabase();
    name = QStringLiteral("case%1").arg(databases);
    if (connection.isEmpty())
        return QString();
    service.configure("database=" + connection.toUtf8() + "\n");
    return service.start() ? connection : QString();
}

void tst_PostgreSQL::storedAndReloaded()
{
    ServiceProcess service;
    QString name;
    const QString connection = startOnFreshDatabase(service, name);
    QVERIFY(!connection.isEmpty());
    QVERIFY(service.hasLogged(
        QStringLiteral("PostgreSQL database 127.0.0.1:%1/%2 opened").arg(server.port()).arg(name)));
    Stream stream(service.port);
    QVERIFY(stream.registerRadios(0, 200));

    // Every acknowledged radio is in the server, with its services, and nothing in a tvl.db.
    const QStringList stored = server.rows(PostgresqlRows, name);
    QCOMPARE(stored.size(), 200);
    QSet<QString> esns;
    for (const QString &row : stored) {
        QVERIFY2(row.endsWith("|1,3"), qPrintable(row));
        QVERIFY2(row.section('|', 3, 3) == "3", qPrintable(row)); // Registered
        esns.insert(row.section('|', 0, 0));
    }
    QCOMPARE(esns, stream.acknowledged);
    QVERIFY(!QFile::exists(service.databasePath()));

    // The status names the engine and the server, never a tvl.db.
    const CommandResult status = service.command({ "--status", "--json" });
    QCOMPARE(status.exitCode, 0);
    const QJsonObject database
        = QJsonDocument::fromJson(status.output.toUtf8()).object().value("database").toObject();
    QCOMPARE(database.value("engine").toString(), QString("PostgreSQL"));
    // No file of the service's, so neither a path nor a size that would read as an empty one.
    QVERIFY(database.value("path").isNull());
    QVERIFY(database.value("sizeBytes").isNull());
    QCOMPARE(database.value("location").toString(),
        QStringLiteral("127.0.0.1:%1/%2").arg(server.port()).arg(name));
    QVERIFY(database.value("lastCommitDurationSeconds").toDouble() > 0);
    const CommandResult text = service.command({ "--status" });
    QVERIFY2(text.output.contains(
                 QStringLiteral("Store: PostgreSQL at 127.0.0.1:%1/%2; last commit took ")
                     .arg(server.port())
                     .arg(name)),
        qPrintable(text.output));
    QVERIFY2(text.output.contains("Database: last commit "), qPrintable(text.output));
    const CommandResult metrics = service.command({ "--metrics" });
    QVERIFY2(metrics.output.contains(QStringLiteral(
                 "tavelle_store_info{engine=\"PostgreSQL\",location=\"127.0.0.1:%1/%2\"} 1")
                                         .arg(server.port())
                                         .arg(name)),
        qPrintable(metrics.output));
    QCOMPARE(service.terminate(), 0);

    // Away long enough for one radio's contact to go stale; another deregistered meanwhile.
    const QString first = QString::fromLatin1(esnOf(0).toHex());
    const QString second = QString::fromLatin1(esnOf(1).toHex());
    QVERIFY2(server.execute("UPDATE subscribers SET last_contact_time = 1000000000 WHERE esn = '\\x"
                     + first + "'; UPDATE subscribers SET availability = 0 WHERE esn = '\\x"
                     + second + "'",
                 name),
        qPrintable(server.lastError()));

    QVERIFY(service.start());
    QVERIFY2(service.hasLogged("Loaded 199 radios in "), qPrintable(service.texts().join('\n')));
    QVERIFY(service.hasLogged(": 198 Unconfirmed, 1 Lost;"));
    // Probing begins at once, so the attempts are not asked.
    QCOMPARE(
        server.rows("SELECT availability, count(*) FROM subscribers GROUP BY 1 ORDER BY 1", name),
        QStringList({ "1|1", "2|198" }));
    QCOMPARE(server.rows("SELECT count(*) FROM subscribers WHERE esn = '\\x" + second + "'", name),
        QStringList { "0" });
    // The radios registered again are stored as before.
    QVERIFY(stream.registerRadios(0, 10));
    QCOMPARE(server.rows("SELECT count(*) FROM subscribers WHERE availability = 3", name),
        QStringList { "10" });
    QCOMPARE(service.terminate(), 0);
}

void tst_PostgreSQL::checkConfig_data()
{
    QTest::addColumn<QString>("setup"); // "fresh", "closed", "weak", "password", "passfile"
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("lines"); // <port>, <db> and <passfile> of the case

    QTest::newRow("reachable, empty")
        << "fresh" << 0
        << QStringList { "PostgreSQL server: 127.0.0.1:<port>/<db>, reachable (version 15.",
               "PostgreSQL database: <db>, schema version none yet (its tables are made at "
               "the first start)",
               "PostgreSQL synchronous_commit: on", "PostgreSQL account may write: yes",
               "No problems found" };
    QTest::newRow("unreachable")
        << "closed" << 1
        << QStringList { "PostgreSQL server: 127.0.0.1:<port>/tavelle, not reachable",
               "Error: The PostgreSQL server 127.0.0.1:<port>/tavelle cannot be reached: "
               "connection "
               "to server at \"127.0.0.1\", port <port> failed: Connection refused" };
    QTest::newRow("weak commits")
        << "weak" << 1
        << QStringList { "PostgreSQL synchronous_commit: off",
               "Error: The PostgreSQL server 127.0.0.1:<port>/<db> has synchronous_commit off: a "
               "commit could return before it is durable, and an acknowledged registration be "
               "lost; the service does not start on it" };
    // Refused without a connection: the password never goes on the way.
    QTest::newRow("password in the text")
        << "password" << 1
        << QStringList { "Error: Configuration key database: the connection text holds a "
                         "password, which whoever reads tvl.cfg or the process list would read "
                         "too: give it in a passfile (~/.pgpass of the service's account, mode "
                         "0600) or use a client certificate (with -e: the service does not start "
                         "on it)" };
    QTest::newRow("passfile others may read")
        << "passfile" << 1
        << QStringList {
               "Error: The passfile <passfile> has mode 0644: others may read the password in "
               "it; it must be 0600."
           };
}

void tst_PostgreSQL::checkConfig()
{
    QFETCH(QString, setup);
    QFETCH(int, exitCode);
    QFETCH(QStringList, lines);

    QTemporaryDir folder;
    const QString passfile = folder.filePath("pgpass");
    QString connection;
    quint16 port = server.port();
    if (setup == "closed") {
        port = closedPort();
        connection = QStringLiteral("postgresql://tavelle@127.0.0.1:%1/tavelle").arg(port);
    } else if (setup == "password") {
        connection = QStringLiteral("postgresql://tavelle:secret@127.0.0.1:%1/tavelle").arg(port);
    } else {
        connection = freshDatabase();
        QVERIFY(!connection.isEmpty());
    }
    if (setup == "weak")
        QVERIFY(server.execute(
            QStringLiteral("ALTER DATABASE case%1 SET synchronous_commit = off").arg(databases),
            "postgres"));
    if (setup == "passfile") {
        QFile file(passfile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("127.0.0.1:*:*:tavelle:" + PostgresqlServer::password().toUtf8() + "\n");
        file.close();
        QVERIFY(::chmod(QFile::encodeName(passfile).constData(), 0644) == 0);
        connection += " passfile=" + passfile;
    }
    ServiceProcess service;
    service.configure("database=" + connection.toUtf8() + "\n");
    const CommandResult result = service.command({ "--check-config" });
    QCOMPARE(result.exitCode, exitCode);
    const QStringList printed = result.output.split('\n');
    for (const QString &line : lines) {
        const QString expected = QString(line)
                                     .replace("<port>", QString::number(port))
                                     .replace("<db>", QStringLiteral("case%1").arg(databases))
                                     .replace("<passfile>", passfile);
        QVERIFY2(std::any_of(printed.cbegin(), printed.cend(),
                     [&](const QString &p) { return p.startsWith(expected); }),
            qPrintable(expected + "\nin:\n" + result.output));
    }
    QVERIFY(!result.output.contains("secret"));
    if (setup == "password")
        QVERIFY(!result.output.contains("PostgreSQL server:"));
}

void tst_PostgreSQL::startRefused_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("record"); // %1: the server's port, %2: the database

    QTest::newRow("synchronous_commit off")
        << "off"
        << "The PostgreSQL server 127.0.0.1:%1/%2 has synchronous_commit off: a commit could "
           "return before it is durable";
    QTest::newRow("synchronous_commit local") << "local"
                                              << "has synchronous_commit local: a commit could";
    QTest::newRow("server unreachable")
        << "closed"
        << "The PostgreSQL server 127.0.0.1:%1/%2 cannot be reached";
}

void tst_PostgreSQL::startRefused()
{
    QFETCH(QString, setup);
    QFETCH(QString, record);

    QString connection = freshDatabase();
    QVERIFY(!connection.isEmpty());
    QString name = QStringLiteral("case%1").arg(databases);
    quint16 port = server.port();
    if (setup == "closed") {
        port = closedPort();
        name = "tavelle";
        connection = QStringLiteral("host=127.0.0.1 port=%1 dbname=tavelle user=tavelle").arg(port);
    } else {
        QVERIFY(server.execute(
            QStringLiteral("ALTER DATABASE %1 SET synchronous_commit = %2").arg(name, setup),
            "postgres"));
    }
    // Under the service manager, which restarts it: in the foreground it would stay idle. The
    // records go to the journal's stream, here a file.
    TavelleProcess service;
    QFile config(service.dataDirectory() + "/tvl.cfg");
    QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    config.write(
        "radioRegistrationPort=0\napplicationPort=0\ndatabase=" + connection.toUtf8() + "\n");
    config.close();
    QProcessEnvironment environment = service.environment();
    environment.insert("JOURNAL_STREAM", service.errorStream());
    QVERIFY(service.start(QStringList(), environment));
    QVERIFY(service.process.waitForFinished(30000));
    QCOMPARE(service.process.exitCode(), 1);
    const QString log = service.log();
    QVERIFY2(log.contains(record.arg(QString::number(port), name)), qPrintable(log));
    QVERIFY2(log.contains("Start failed, the process ends"), qPrintable(log));
    QVERIFY(!log.contains("Service started"));
    // Nothing was made in its place: no tables in the server, no tvl.db.
    QVERIFY(!QFile::exists(service.dataDirectory() + "/tvl.db"));
    if (setup != "closed")
        QCOMPARE(
            server.rows("SELECT count(*) FROM pg_tables WHERE tablename = 'subscribers'", name),
            QStringList { "0" });
}

void tst_PostgreSQL::copyBothWays()
{
    // A tvl.db of the service's own, with radios in each state the store keeps.
    ServiceProcess service;
    QVERIFY(service.start());
    Stream stream(service.port);
    QVERIFY(stream.registerRadios(0, 500));
    QCOMPARE(service.terminate(), 0);
    const QStringList original = fileRows(service.databasePath());
    QCOMPARE(original.size(), 500);

    const QString connection = freshDatabase();
    QVERIFY(!connection.isEmpty());
    const QString name = QStringLiteral("case%1").arg(databases);
    const QString location = QStringLiteral("127.0.0.1:%1/%2").arg(server.port()).arg(name);

    // tvl.db to the server, row by row the same, and a second copy changes nothing.
    CommandResult copied
        = service.command({ "--copy-database", service.databasePath(), connection });
    QCOMPARE(copied.exitCode, 0);
    QVERIFY2(copied.output.endsWith(QStringLiteral("to %1: 500 copied, 0 unchanged, 0 replaced, 0 "
                                                   "removed\n")
                                        .arg(location)),
        qPrintable(copied.output + copied.errors));
    QCOMPARE(server.rows(PostgresqlRows, name), original);
    copied = service.command({ "--copy-database", service.databasePath(), connection });
    QCOMPARE(copied.exitCode, 1);
    QVERIFY2(copied.errors.contains("nothing was changed"), qPrintable(copied.errors));
    copied
        = service.command({ "--copy-database", service.databasePath(), connection, "--replace" });
    QCOMPARE(copied.exitCode, 0);
    QVERIFY2(copied.output.endsWith("0 copied, 500 unchanged, 0 replaced, 0 removed\n"),
        qPrintable(copied.output + copied.errors));

    // And back into a new file, the same again.
    QTemporaryDir folder;
    const QString back = folder.filePath("back.db");
    copied = service.command({ "--copy-database", connection, back });
    QCOMPARE(copied.exitCode, 0);
    QVERIFY2(copied.output.startsWith(
                 "Copied the radios of " + location + " to " + back + ": 500 copied"),
        qPrintable(copied.output + copied.errors));
    QCOMPARE(fileRows(back), original);
}

// A copy into the store a running service uses would change its rows under it, as a copy over
// its tvl.db would: refused while the service holds the lead, and done once it has stopped.
void tst_PostgreSQL::copyIntoStoreInUseRefused()
{
    ServiceProcess service;
    QString name;
    const QString connection = startOnFreshDatabase(service, name);
    QVERIFY(!connection.isEmpty());
    Stream stream(service.port);
    QVERIFY(stream.registerRadios(0, 100));
    const QStringList stored = server.rows(PostgresqlRows, name);
    QCOMPARE(stored.size(), 100);

    // Reading the store in use is fine: one snapshot.
    QTemporaryDir folder;
    const QString file = folder.filePath("copy.db");
    CommandResult copied = service.command({ "--copy-database", connection, file });
    QCOMPARE(copied.exitCode, 0);
    QCOMPARE(fileRows(file), stored);

    copied = service.command({ "--copy-database", file, connection, "--replace" });
    QCOMPARE(copied.exitCode, 1);
    QVERIFY2(copied.errors.contains(QStringLiteral("127.0.0.1:%1/%2 is the store of a running "
                                                   "service, which holds its lead: stop it first; "
                                                   "nothing was changed")
                                        .arg(server.port())
                                        .arg(name)),
        qPrintable(copied.errors));
    QCOMPARE(server.rows(PostgresqlRows, name), stored);

    QCOMPARE(service.terminate(), 0);
    copied = service.command({ "--copy-database", file, connection, "--replace" });
    QCOMPARE(copied.exitCode, 0);
    QVERIFY2(copied.output.endsWith("0 copied, 100 unchanged, 0 replaced, 0 removed\n"),
        qPrintable(copied.output + copied.errors));
}

QTEST_GUILESS_MAIN(tst_PostgreSQL)
#include "tst_postgresql.moc"
