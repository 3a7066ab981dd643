#pragma once

// A throw-away PostgreSQL server of a test's own: a cluster made by initdb in a temporary
// directory, its server listening on 127.0.0.1 only, on a free port of its own and on a unix
// socket in its own directory, durable as a real one (fsync and synchronous_commit on). The
// test holds the server's PID, stops it (fast or immediate) and starts it again on the same data
// and port; the destructor stops what is still running. PostgreSQL refuses to run as root, so
// under root the cluster's programs run as the unprivileged postgres account and the directory
// is handed to it.
//
// The service logs in as a role of its own that owns one database; with Password that role
// must give its password over TCP (a test then writes a passfile), otherwise loopback is
// trusted. The fixture's own statements go over the unix socket as the cluster's superuser.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <optional>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#ifndef TAVELLE_POSTGRESQL_BIN
#define TAVELLE_POSTGRESQL_BIN "/usr/lib/postgresql/15/bin"
#endif

class PostgresqlServer
{
public:
    enum class Authentication { Trust, Password };

    explicit PostgresqlServer(Authentication authentication = Authentication::Trust)
        : authentication(authentication)
    {
    }
    ~PostgresqlServer() { stop(); }
    PostgresqlServer(const PostgresqlServer &) = delete;
    PostgresqlServer &operator=(const PostgresqlServer &) = delete;

    // Makes the cluster on the first call, then starts the server and waits until it takes
    // connections. False with error() saying why.
    bool start()
    {
        if (isRunning())
            return true;
        if (!QFile::exists(program(QStringLiteral("postgres")))
            || !QFile::exists(program(QStringLiteral("initdb")))) {
            failure = QStringLiteral("The PostgreSQL server programs are not in %1: the tests "
                                     "need the Debian package postgresql-15.")
                          .arg(QStringLiteral(TAVELLE_POSTGRESQL_BIN));
            return false;
        }
        const bool fresh = !made;
        if (fresh && !makeCluster())
            return false;
        if (!launch())
            return false;
        return !fresh || makeRoleAndDatabase();
    }

    enum class Mode {
        Fast, // rolls back the open transactions and shuts down cleanly
        Immediate, // quits at once, as a crash would; the next start recovers from the WAL
    };
    // Stops the server by its PID and waits for it to end.
    void stop(Mode mode = Mode::Fast)
    {
        if (!isRunning())
            return;
        ::kill(pid_t(server.processId()), mode == Mode::Fast ? SIGINT : SIGQUIT);
        if (!server.waitForFinished(30000)) {
            ::kill(pid_t(server.processId()), SIGKILL);
            server.waitForFinished(5000);
        }
    }

    bool isRunning() const { return server.state() != QProcess::NotRunning; }
    qint64 pid() const { return server.processId(); }
    QString error() const { return failure; }
    quint16 port() const { return serverPort; }
    QString socketDirectory() const { return socketPath(); }
    // The server's own log, everything it wrote since the cluster was made.
    QString log() const
    {
        QFile file(logPath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // The service's login role and the database it owns.
    static QString role() { return QStringLiteral("tavelle"); }
    static QString password() { return QStringLiteral("radio-store-secret"); }
    static QString database() { return QStringLiteral("tavelle"); }

    // A key/value connection text for the service's role over TCP to the database, without
    // a password.
    QString connection(const QString &database = PostgresqlServer::database()) const
    {
        return QStringLiteral("host=127.0.0.1 port=%1 dbname=%2 user=%3")
            .arg(serverPort)
            .arg(database, role());
    }

    // Makes another empty database owned by the service's role, so each case starts clean.
    bool createDatabase(const QString &name)
    {
        return execute(QStringLiteral("CREATE DATABASE \"%1\" OWNER %2").arg(name, role()),
            QStringLiteral("postgres"));
    }

    // Runs statements as the superuser in one psql session, stopping at the first error.
    bool execute(const QString &statements, const QString &database = PostgresqlServer::database())
    {
        return psql(statements, database).has_value();
    }
    // The rows of a query, as the superuser, each row's values joined by '|'; "<failed>" alone
    // when the query fails.
    QStringList rows(const QString &select, const QString &database = PostgresqlServer::database())
    {
        const std::optional<QString> out = psql(select, database);
        if (!out)
            return { QStringLiteral("<failed>") };
        return out->split(u'\n', Qt::SkipEmptyParts);
    }
    // The text psql gave for the last statement that failed.
    QString lastError() const { return sqlError; }

private:
    static QString program(const QString &name)
    {
        return QStringLiteral(TAVELLE_POSTGRESQL_BIN "/") + name;
    }
    QString dataPath() const { return directory.filePath(QStringLiteral("data")); }
    QString socketPath() const { return directory.filePath(QStringLiteral("socket")); }
    QString logPath() const { return directory.filePath(QStringLiteral("server.log")); }

    // The command line that runs program as the account the cluster belongs to.
    static QStringList asAccount(const QString &program)
    {
        if (::geteuid() != 0)
            return { program };
        return { QStringLiteral("setpriv"), QStringLiteral("--reuid=postgres"),
            QStringLiteral("--regid=postgres"), QStringLiteral("--init-groups"),
            QStringLiteral("--"), program };
    }

    bool makeCluster()
    {
        if (!directory.isValid()) {
            failure = QStringLiteral("No temporary directory for the PostgreSQL cluster.");
            return false;
        }
        if (!QDir(directory.path()).mkdir(QStringLiteral("socket"))) {
            failure = QStringLiteral("Could not make %1.").arg(socketPath());
            return false;
        }
        if (::geteuid() == 0) {
            const passwd *account = ::getpwnam("postgres");
            if (!account) {
                failure = QStringLiteral("Running as root, the tests need the postgres account "
                                         "of the Debian package postgresql-15 to run the server.");
                return false;
            }
            for (const QString &path : { directory.path(), socketPath() }) {
                if (::chown(QFile::encodeName(path).constData(), account->pw_uid, account->pw_gid)
                    != 0) {
                    failure
                        = QStringLiteral("Could not hand %1 to the postgres account.").arg(path);
                    return false;
                }
            }
        }
        const QString hostAuthentication = authentication == Authentication::Password
            ? QStringLiteral("scram-sha-256")
            : QStringLiteral("trust");
        QProcess initdb;
        initdb.setProcessChannelMode(QProcess::MergedChannels);
        const QStringList command = asAccount(program(QStringLiteral("initdb")));
        initdb.start(command.first(),
            command.mid(1)
                + QStringList { QStringLiteral("-D"), dataPath(), QStringLiteral("-U"),
                    QStringLiteral("postgres"), QStringLiteral("--auth-local=trust"),
                    QStringLiteral("--auth-host=") + hostAuthentication,
                    QStringLiteral("--encoding=UTF8"), QStringLiteral("--locale=C"),
                    QStringLiteral("--no-sync"), QStringLiteral("--no-instructions") });
        if (!initdb.waitForFinished(120000) || initdb.exitCode() != 0) {
            failure = QStringLiteral("initdb failed: %1").arg(QString::fromUtf8(initdb.readAll()));
            return false;
        }
        serverPort = freePort();
        if (serverPort == 0) {
            failure = QStringLiteral("No free port on 127.0.0.1 for the PostgreSQL server.");
            return false;
        }
        made = true;
        return true;
    }

    bool makeRoleAndDatabase()
    {
        const QString login = authentication == Authentication::Password
            ? QStringLiteral(" PASSWORD '%1'").arg(password())
            : QString();
        if (!execute(QStringLiteral("CREATE ROLE %1 LOGIN%2").arg(role(), login),
                QStringLiteral("postgres"))
            || !createDatabase(database())) {
            failure = QStringLiteral("Could not make the service's role and database: %1")
                          .arg(sqlError);
            return false;
        }
        return true;
    }

    // Starts the server on the cluster and waits until it takes connections.
    bool launch()
    {
        const QStringList command = asAccount(program(QStringLiteral("postgres")));
        server.setProgram(command.first());
        server.setArguments(command.mid(1)
            + QStringList { QStringLiteral("-D"), dataPath(), QStringLiteral("-p"),
                QString::number(serverPort), QStringLiteral("-k"), socketPath(),
                QStringLiteral("-c"), QStringLiteral("listen_addresses=127.0.0.1"),
                QStringLiteral("-c"), QStringLiteral("fsync=on"), QStringLiteral("-c"),
                QStringLiteral("synchronous_commit=on"), QStringLiteral("-c"),
                QStringLiteral("max_connections=30"), QStringLiteral("-c"),
                QStringLiteral("shared_buffers=32MB") });
        server.setStandardOutputFile(logPath(), QIODevice::Append);
        server.setStandardErrorFile(logPath(), QIODevice::Append);
        server.start();
        if (!server.waitForStarted(10000)) {
            failure = QStringLiteral("The PostgreSQL server did not start: %1")
                          .arg(server.errorString());
            return false;
        }
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 30000) {
            QProcess ready;
            ready.start(program(QStringLiteral("pg_isready")),
                { QStringLiteral("-q"), QStringLiteral("-h"), socketPath(), QStringLiteral("-p"),
                    QString::number(serverPort) });
            if (ready.waitForFinished(5000) && ready.exitCode() == 0)
                return true;
            if (server.state() == QProcess::NotRunning)
                break;
            QTest::qWait(50);
        }
        failure = QStringLiteral("The PostgreSQL server did not take connections; its log:\n%1")
                      .arg(log());
        stop(Mode::Immediate);
        return false;
    }

    // A port nothing listens on now; the server binds it moments later.
    static quint16 freePort()
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            return 0;
        return probe.serverPort();
    }

    std::optional<QString> psql(const QString &statements, const QString &database)
    {
        QProcess client;
        client.start(program(QStringLiteral("psql")),
            { QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-A"),
                QStringLiteral("-t"), QStringLiteral("-F|"), QStringLiteral("-v"),
                QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-h"), socketPath(),
                QStringLiteral("-p"), QString::number(serverPort), QStringLiteral("-U"),
                QStringLiteral("postgres"), QStringLiteral("-d"), database });
        client.write(statements.toUtf8());
        client.write(";\n");
        client.closeWriteChannel();
        if (!client.waitForFinished(60000) || client.exitCode() != 0) {
            sqlError = QString::fromUtf8(client.readAllStandardError());
            return std::nullopt;
        }
        return QString::fromUtf8(client.readAllStandardOutput());
    }

    Authentication authentication;
    QTemporaryDir directory;
    QProcess server;
    quint16 serverPort = 0;
    bool made = false;
    QString failure;
    QString sqlError;
};
