#pragma once

// A throw-away replicated PostgreSQL of a test's own: one etcd and two PostgreSQL 15 nodes, each
// run by Patroni, in synchronous mode (a COMMIT that returned is on both nodes), all on
// 127.0.0.1 at free ports and in one temporary directory. The test gets a connection text that
// names both nodes and lets libpq find the one that takes writes, asks which node is the
// primary, and can SIGKILL the primary's postmaster and wait for the other to be promoted.
//
// Patroni is told to fail over at once when the primary's server dies (primary_start_timeout
// 0) instead of restarting it in place, and to keep short timings (loop_wait 1 s, ttl 8 s), so
// that a failover takes seconds rather than the half minute of its defaults.
//
// PostgreSQL refuses to run as root, so under root every program here runs as the unprivileged
// postgres account (through setpriv, which runs the program in its own place, so the PID held
// is the program's). The destructor stops what it started by those PIDs: both Patronis (each
// stops its own server), etcd, and then any postmaster a Patroni left behind.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <csignal>
#include <memory>
#include <optional>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#ifndef TAVELLE_POSTGRESQL_BIN
#define TAVELLE_POSTGRESQL_BIN "/usr/lib/postgresql/15/bin"
#endif

class PatroniCluster
{
public:
    static constexpr int Nodes = 2;

    PatroniCluster() = default;
    ~PatroniCluster() { stop(); }
    PatroniCluster(const PatroniCluster &) = delete;
    PatroniCluster &operator=(const PatroniCluster &) = delete;

    // Starts etcd and both nodes, waits until one is the primary and the other its synchronous
    // standby, and makes the service's role and database. False with error() saying why.
    bool start()
    {
        for (const char *program : { "/usr/bin/etcd", "/usr/bin/patroni" }) {
            if (!QFile::exists(QString::fromLatin1(program))) {
                failure = QStringLiteral("%1 is not installed: the cluster tests need the Debian "
                                         "packages etcd-server and patroni.")
                              .arg(QString::fromLatin1(program));
                return false;
            }
        }
        if (!prepareDirectory() || !choosePorts())
            return false;
        if (!startEtcd())
            return false;
        for (int node = 0; node < Nodes; ++node) {
            writeNodeConfiguration(node);
            patroni[node] = std::make_unique<QProcess>();
            launch(*patroni[node], QStringLiteral("/usr/bin/patroni"),
                { nodePath(node, QStringLiteral("patroni.yml")) },
                nodePath(node, QStringLiteral("patroni.out")));
            // The first node bootstraps the cluster alone; the second then copies it.
            if (node == 0 && !waitFor([this] { return primary() == 0; }, 90000)) {
                failure = QStringLiteral("The first Patroni node did not become the primary:\n%1")
                              .arg(logs());
                return false;
            }
        }
        if (!waitFor([this] { return memberRole(1) == QStringLiteral("sync_standby"); }, 120000)) {
            failure = QStringLiteral("The second node did not become the synchronous standby:\n%1")
                          .arg(logs());
            return false;
        }
        if (!execute(QStringLiteral("CREATE ROLE %1 LOGIN").arg(role()), QStringLiteral("postgres"))
            || !execute(QStringLiteral("CREATE DATABASE %1 OWNER %2").arg(database(), role()),
                QStringLiteral("postgres"))) {
            failure = QStringLiteral("Could not make the service's role and database: %1")
                          .arg(sqlError);
            return false;
        }
        return true;
    }

    QString error() const { return failure; }

    static QString role() { return QStringLiteral("tavelle"); }
    static QString database() { return QStringLiteral("tavelle"); }

    // The connection text of the service's role: both nodes, the one that takes writes chosen.
    QString connection() const
    {
        return QStringLiteral("host=127.0.0.1,127.0.0.1 port=%1,%2 dbname=%3 user=%4 "
                              "target_session_attrs=read-write")
            .arg(postgresPort[0])
            .arg(postgresPort[1])
            .arg(database(), role());
    }
    quint16 port(int node) const { return postgresPort[node]; }

    // The node Patroni runs as the primary with its server up now, or -1 when none is.
    int primary() const
    {
        for (int node = 0; node < Nodes; ++node) {
            const QJsonObject state = nodeState(node);
            const QString role = state.value(QStringLiteral("role")).toString();
            if ((role == QStringLiteral("master") || role == QStringLiteral("primary"))
                && state.value(QStringLiteral("state")).toString() == QStringLiteral("running"))
                return node;
        }
        return -1;
    }
    // The node's role as the cluster's leader key sees it: "leader", "sync_standby", "replica"
    // or empty when the node is not a running member.
    QString memberRole(int node) const
    {
        const QJsonObject cluster = restGet(0, "/cluster");
        for (const QJsonValue member : cluster.value(QStringLiteral("members")).toArray()) {
            const QJsonObject fields = member.toObject();
            if (fields.value(QStringLiteral("name")).toString() == nodeName(node)
                && fields.value(QStringLiteral("state")).toString() == QStringLiteral("running"))
                return fields.value(QStringLiteral("role")).toString();
        }
        return {};
    }

    // The PID of the node's postmaster, from its postmaster.pid; 0 when none runs.
    qint64 postmasterPid(int node) const
    {
        QFile file(nodePath(node, QStringLiteral("data/postmaster.pid")));
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        const qint64 pid = QString::fromLatin1(file.readLine()).trimmed().toLongLong();
        return isPostmaster(node, pid) ? pid : 0;
    }

    // SIGKILLs the primary's postmaster, as a crash of its server would end it (its backends
    // end with it, and their sessions and advisory locks go). Returns the node, -1 if none.
    int killPrimaryPostmaster()
    {
        const int node = primary();
        const qint64 pid = node < 0 ? 0 : postmasterPid(node);
        if (pid == 0)
            return -1;
        ::kill(pid_t(pid), SIGKILL);
        return node;
    }

    // Waits until the node is the primary and takes writes; the milliseconds that took, or -1.
    qint64 waitForPrimary(int node, int timeoutMs = 60000)
    {
        QElapsedTimer timer;
        timer.start();
        const bool promoted = waitFor(
            [this, node] {
                return primary() == node
                    && rows(QStringLiteral("SELECT pg_is_in_recovery()"), node)
                    == QStringList { QStringLiteral("f") };
            },
            timeoutMs);
        return promoted ? timer.elapsed() : -1;
    }

    // Runs statements as the superuser on the primary, stopping at the first error.
    bool execute(const QString &statements, const QString &database = PatroniCluster::database())
    {
        const int node = primary();
        return node >= 0 && psql(statements, node, database).has_value();
    }
    // The rows of a query on the node as the superuser, each row's values joined by '|';
    // "<failed>" alone when the query fails.
    QStringList rows(
        const QString &select, int node, const QString &database = PatroniCluster::database())
    {
        const std::optional<QString> out = psql(select, node, database);
        if (!out)
            return { QStringLiteral("<failed>") };
        return out->split(u'\n', Qt::SkipEmptyParts);
    }

    // What etcd and both Patronis wrote, for a failure's message.
    QString logs() const
    {
        QString text;
        for (const QString &path : { directory.filePath(QStringLiteral("etcd.log")),
                 nodePath(0, QStringLiteral("patroni.out")),
                 nodePath(1, QStringLiteral("patroni.out")) }) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                text += QStringLiteral("== %1\n").arg(path) + QString::fromUtf8(file.readAll());
        }
        return text;
    }

    // Stops both Patronis, etcd, and any postmaster left, by the PIDs this cluster holds.
    void stop()
    {
        std::array<qint64, Nodes> postmasters {};
        for (int node = 0; node < Nodes; ++node)
            postmasters[node] = postmasterPid(node);
        for (const std::unique_ptr<QProcess> &process : patroni)
            end(process.get(), SIGTERM, 30000);
        end(etcd.get(), SIGTERM, 10000);
        for (int node = 0; node < Nodes; ++node) {
            if (postmasters[node] != 0 && isPostmaster(node, postmasters[node]))
                ::kill(pid_t(postmasters[node]), SIGKILL);
        }
    }

private:
    QString nodeName(int node) const { return QStringLiteral("node%1").arg(node + 1); }
    QString nodePath(int node, const QString &name) const
    {
        return directory.filePath(nodeName(node) + u'/' + name);
    }

    // The command line that runs program as the account the cluster belongs to.
    static QStringList asAccount(const QString &program)
    {
        if (::geteuid() != 0)
            return { program };
        return { QStringLiteral("setpriv"), QStringLiteral("--reuid=postgres"),
            QStringLiteral("--regid=postgres"), QStringLiteral("--init-groups"),
            QStringLiteral("--"), program };
    }

    void launch(QProcess &process, const QString &program, const QStringList &arguments,
        const QString &output)
    {
        const QStringList command = asAccount(program);
        process.setProgram(command.first());
        process.setArguments(command.mid(1) + arguments);
        process.setStandardOutputFile(output);
        process.setStandardErrorFile(output);
        process.start();
        process.waitForStarted(10000);
    }

    static void end(QProcess *process, int signal, int timeoutMs)
    {
        if (!process || process->state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(process->processId()), signal);
        if (!process->waitForFinished(timeoutMs)) {
            ::kill(pid_t(process->processId()), SIGKILL);
            process->waitForFinished(5000);
        }
    }

    // Whether pid is the postmaster of the node's data directory, not a PID used again since.
    bool isPostmaster(int node, qint64 pid) const
    {
        if (pid <= 0)
            return false;
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(pid));
        return commandLine.open(QIODevice::ReadOnly)
            && commandLine.readAll().contains(
                QFile::encodeName(nodePath(node, QStringLiteral("data"))));
    }

    bool prepareDirectory()
    {
        if (!directory.isValid()) {
            failure = QStringLiteral("No temporary directory for the Patroni cluster.");
            return false;
        }
        QStringList paths { directory.path() };
        for (int node = 0; node < Nodes; ++node) {
            QDir(directory.path()).mkdir(nodeName(node));
            paths.append(directory.filePath(nodeName(node)));
        }
        if (::geteuid() != 0)
            return true;
        const passwd *account = ::getpwnam("postgres");
        if (!account) {
            failure = QStringLiteral("Running as root, the tests need the postgres account of the "
                                     "Debian package postgresql-15 to run the cluster.");
            return false;
        }
        for (const QString &path : paths) {
            if (::chown(QFile::encodeName(path).constData(), account->pw_uid, account->pw_gid)
                != 0) {
                failure = QStringLiteral("Could not hand %1 to the postgres account.").arg(path);
                return false;
            }
        }
        return true;
    }

    // Free ports, all held open together while they are chosen so that no two are the same;
    // the servers bind them moments later.
    bool choosePorts()
    {
        std::array<QTcpServer, 2 + 2 * Nodes> probes;
        std::array<quint16, 2 + 2 * Nodes> ports {};
        for (std::size_t i = 0; i < probes.size(); ++i) {
            if (!probes[i].listen(QHostAddress::LocalHost, 0)) {
                failure = QStringLiteral("No free port on 127.0.0.1 for the Patroni cluster.");
                return false;
            }
            ports[i] = probes[i].serverPort();
        }
        etcdClientPort = ports[0];
        etcdPeerPort = ports[1];
        for (int node = 0; node < Nodes; ++node) {
            postgresPort[node] = ports[2 + node];
            restPort[node] = ports[2 + Nodes + node];
        }
        return true;
    }

    bool startEtcd()
    {
        const QString client = QStringLiteral("http://127.0.0.1:%1").arg(etcdClientPort);
        const QString peer = QStringLiteral("http://127.0.0.1:%1").arg(etcdPeerPort);
        etcd = std::make_unique<QProcess>();
        launch(*etcd, QStringLiteral("/usr/bin/etcd"),
            { QStringLiteral("--name=tavelle"),
                QStringLiteral("--data-dir=") + directory.filePath(QStringLiteral("etcd")),
                QStringLiteral("--listen-client-urls=") + client,
                QStringLiteral("--advertise-client-urls=") + client,
                QStringLiteral("--listen-peer-urls=") + peer,
                QStringLiteral("--initial-advertise-peer-urls=") + peer,
                QStringLiteral("--initial-cluster=tavelle=") + peer },
            directory.filePath(QStringLiteral("etcd.log")));
        if (!waitFor(
                [this] {
                    QTcpSocket probe;
                    probe.connectToHost(QHostAddress::LocalHost, etcdClientPort);
                    return probe.waitForConnected(200);
                },
                30000)) {
            failure = QStringLiteral("etcd did not take connections:\n%1").arg(logs());
            return false;
        }
        return true;
    }

    void writeNodeConfiguration(int node)
    {
        const QString rest = QStringLiteral("127.0.0.1:%1").arg(restPort[node]);
        const QString postgres = QStringLiteral("127.0.0.1:%1").arg(postgresPort[node]);
        const QString text
            = QStringLiteral(R"(scope: tavelle
name: %1
restapi:
  listen: %2
  connect_address: %2
etcd3:
  hosts: 127.0.0.1:%3
bootstrap:
  dcs:
    ttl: 8
    loop_wait: 1
    retry_timeout: 3
    primary_start_timeout: 0
    synchronous_mode: true
    postgresql:
      parameters:
        synchronous_commit: "on"
        fsync: "on"
  initdb:
    - encoding: UTF8
    - locale: C
  pg_hba:
    - local all all trust
    - host all all 127.0.0.1/32 trust
    - host replication all 127.0.0.1/32 trust
postgresql:
  listen: %4
  connect_address: %4
  data_dir: %5
  bin_dir: %6
  pgpass: %7
  authentication:
    superuser:
      username: postgres
    replication:
      username: replicator
  parameters:
    unix_socket_directories: "%8"
    max_connections: 40
    shared_buffers: 32MB
)")
                  .arg(nodeName(node), rest)
                  .arg(etcdClientPort)
                  .arg(postgres, nodePath(node, QStringLiteral("data")),
                      QStringLiteral(TAVELLE_POSTGRESQL_BIN),
                      nodePath(node, QStringLiteral("pgpass")), directory.filePath(nodeName(node)));
        QFile file(nodePath(node, QStringLiteral("patroni.yml")));
        if (file.open(QIODevice::WriteOnly))
            file.write(text.toUtf8());
    }

    // The node's own account of itself from its REST API; empty when it does not answer.
    QJsonObject nodeState(int node) const { return restGet(node, "/patroni"); }

    QJsonObject restGet(int node, const char *path) const
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, restPort[node]);
        if (!socket.waitForConnected(1000))
            return {};
        socket.write(QByteArray("GET ") + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
        QByteArray reply;
        while (socket.waitForReadyRead(2000))
            reply += socket.readAll();
        reply += socket.readAll();
        const qsizetype body = reply.indexOf("\r\n\r\n");
        return body < 0 ? QJsonObject() : QJsonDocument::fromJson(reply.mid(body + 4)).object();
    }

    std::optional<QString> psql(const QString &statements, int node, const QString &database)
    {
        QProcess client;
        client.start(QStringLiteral(TAVELLE_POSTGRESQL_BIN "/psql"),
            { QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-A"),
                QStringLiteral("-t"), QStringLiteral("-F|"), QStringLiteral("-v"),
                QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-h"),
                directory.filePath(nodeName(node)), QStringLiteral("-p"),
                QString::number(postgresPort[node]), QStringLiteral("-U"),
                QStringLiteral("postgres"), QStringLiteral("-d"), database });
        client.write(statements.toUtf8());
        client.write(";\n");
        client.closeWriteChannel();
        if (!client.waitForFinished(30000) || client.exitCode() != 0) {
            sqlError = QString::fromUtf8(client.readAllStandardError());
            return std::nullopt;
        }
        return QString::fromUtf8(client.readAllStandardOutput());
    }

    template <typename Condition> static bool waitFor(Condition condition, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            if (condition())
                return true;
            QTest::qWait(100);
        }
        return condition();
    }

    QTemporaryDir directory;
    std::unique_ptr<QProcess> etcd;
    std::array<std::unique_ptr<QProcess>, Nodes> patroni;
    quint16 etcdClientPort = 0;
    quint16 etcdPeerPort = 0;
    std::array<quint16, Nodes> postgresPort {};
    std::array<quint16, Nodes> restPort {};
    QString failure;
    QString sqlError;
};
