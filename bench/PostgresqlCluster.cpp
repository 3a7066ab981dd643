/*
 * Runs a private PostgreSQL server for the benchmark in a temporary directory. start() makes the
 * directory, initialises the cluster, launches the server on a free port, waits until it takes
 * connections and creates the role that owns the databases. Only then can databases be created or
 * dropped, which happens through psql. When a step fails it returns false and leaves the reason in
 * failure; whatever was set up by then is cleared away by the destructor.
 */
#include "PostgresqlCluster.h"

#include "BenchClock.h"
#include "ChildProcess.h"

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#ifndef TAVELLE_POSTGRESQL_BIN
// Must be a string literal, as it is joined with other literals at compile time. A build can
// define its own directory.
#define TAVELLE_POSTGRESQL_BIN "/usr/lib/postgresql/15/bin"
#endif

namespace Bench {

// The server's process id for code outside the class, or -1 while none runs. There is one for the
// whole program, so with several clusters it holds the one started last.
std::atomic<pid_t> currentClusterPid { -1 };

namespace {

constexpr char Role[] = "tavelle";
constexpr double CommandTimeout = 120;
// In seconds, like the other limits. The message in waitReady() spells out 60 s and has to change
// along with it.
constexpr double ReadyTimeout = 60;
constexpr double StopTimeout = 120;

std::string program(const std::string &name)
{
    return std::string(TAVELLE_POSTGRESQL_BIN "/") + name;
}

// A TCP port nothing listens on now on 127.0.0.1; the server binds it moments later.
uint16_t freeLoopbackPort()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (::bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(probe);
    // Still 0 when the bind failed, which start() takes as no free port.
    return port;
}

} // namespace

PostgresqlCluster::PostgresqlCluster(std::string parent) : parent(std::move(parent)) { }

PostgresqlCluster::~PostgresqlCluster()
{
    // The server goes first, as it still works on the files that are removed next.
    stop();
    if (!directory.empty()) {
        // Takes the error in place of an exception, which must not leave a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
}

// PostgreSQL refuses to run initdb or the server as root, so root switches to the postgres account
// first. setpriv then replaces itself with the program, so the process id start() keeps is the
// server's own and can be signalled and measured.
std::vector<std::string> PostgresqlCluster::asAccount(const std::string &name) const
{
    if (::geteuid() != 0)
        return { program(name) };
    return { "setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups", "--",
        program(name) };
}

bool PostgresqlCluster::start()
{
    if (::access(program("initdb").c_str(), X_OK) != 0
        || ::access(program("postgres").c_str(), X_OK) != 0) {
        failure = "the PostgreSQL server programs are not in " TAVELLE_POSTGRESQL_BIN
                  " (Debian package postgresql-15)";
        return false;
    }
    // A directory of its own beside the run's, which is root's alone: the postgres account
    // must be able to reach it.
    std::string pattern = parent + "/tavelle-bench-postgresql-XXXXXX";
    // mkdtemp() writes the chosen name over the X's in pattern. The member is set only after
    // success, so the destructor removes only a directory made here.
    if (!::mkdtemp(pattern.data())) {
        failure = "cannot create a temporary directory in " + parent;
        return false;
    }
    directory = pattern;
    // mkdtemp() gives access to the owner alone, so the directory must be handed to the account
    // the server runs under.
    if (::geteuid() == 0) {
        const passwd *account = ::getpwnam("postgres");
        if (!account || ::chown(directory.c_str(), account->pw_uid, account->pw_gid) != 0) {
            failure = "running as root, the cluster needs the postgres account of the Debian "
                      "package postgresql-15 to own "
                + directory;
            return false;
        }
    }
    std::vector<std::string> initdb = asAccount("initdb");
    // Trust authentication lets psql and the benchmark's connections in without a password.
    // Skipping the sync only shortens the setup; the server itself runs with fsync on.
    initdb.insert(initdb.end(),
        { "-D", directory + "/data", "-U", "postgres", "--auth-local=trust", "--auth-host=trust",
            "--encoding=UTF8", "--locale=C", "--no-sync", "--no-instructions" });
    // The output files are opened before the account changes: root's, in the cluster's directory.
    const ChildProcess::Finished made
        = ChildProcess::run(initdb, directory + "/initdb.log", CommandTimeout);
    if (made.exitCode != 0) {
        failure = "initdb failed: " + made.output;
        return false;
    }
    serverPort = freeLoopbackPort();
    if (serverPort == 0) {
        failure = "no free port on 127.0.0.1 for the PostgreSQL server";
        return false;
    }
    std::vector<std::string> postgres = asAccount("postgres");
    // With fsync and synchronous_commit on, a commit waits for the disk, so its cost is part of
    // what is measured. -k puts the Unix socket into the cluster's directory, where pg_isready and
    // psql look for it.
    postgres.insert(postgres.end(),
        { "-D", directory + "/data", "-p", std::to_string(serverPort), "-k", directory, "-c",
            "listen_addresses=127.0.0.1", "-c", "fsync=on", "-c", "synchronous_commit=on", "-c",
            "max_connections=20", "-c", "shared_buffers=256MB" });
    server = ChildProcess::spawn(postgres, directory + "/server.log");
    if (server <= 0) {
        failure = "the PostgreSQL server did not start";
        return false;
    }
    // Set before the wait, so the process is known outside even while it is still starting up.
    currentClusterPid = server;
    if (!waitReady())
        return false;
    return execute(std::string("CREATE ROLE ") + Role + " LOGIN");
}

bool PostgresqlCluster::waitReady()
{
    // The deadline is checked between probes; one that hangs may run past it until its own limit
    // of 10 ends it.
    const int64_t deadline = nowNs() + int64_t(ReadyTimeout * NsPerSecond);
    while (nowNs() < deadline) {
        const ChildProcess::Finished ready = ChildProcess::run(
            { program("pg_isready"), "-q", "-h", directory, "-p", std::to_string(serverPort) },
            "/dev/null", 10);
        if (ready.exitCode == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    failure = "the PostgreSQL server did not take connections within 60 s; see " + directory
        + "/server.log";
    return false;
}

void PostgresqlCluster::stop()
{
    // Makes a second call harmless, and keeps kill() from getting 0 or -1, which would signal a
    // whole group of processes. SIGINT is PostgreSQL's fast shutdown: it ends open sessions, where
    // SIGTERM would wait for them.
    if (server <= 0)
        return;
    ::kill(server, SIGINT);
    ChildProcess::wait(server, StopTimeout);
    server = -1;
    currentClusterPid = -1;
}

// Runs one statement as the superuser postgres over the Unix socket. -X ignores a user's psqlrc.
// Pass a single statement: psql sends several in one -c as one transaction, in which CREATE
// DATABASE is not allowed.
bool PostgresqlCluster::execute(const std::string &statement, const std::string &database)
{
    const ChildProcess::Finished done = ChildProcess::run(
        { program("psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", directory, "-p",
            std::to_string(serverPort), "-U", "postgres", "-d", database, "-c", statement },
        directory + "/psql.log", CommandTimeout);
    if (done.exitCode != 0)
        failure = statement + ": " + done.output;
    return done.exitCode == 0;
}

// The name goes into the SQL unquoted, where PostgreSQL folds it to lower case, while connection()
// passes it on as given. Use plain lower-case identifiers so that both mean the same database.
bool PostgresqlCluster::createDatabase(const std::string &name)
{
    return execute("CREATE DATABASE " + name + " OWNER " + Role);
}

// A database that does not exist counts as success; one that still has sessions open does not.
bool PostgresqlCluster::dropDatabase(const std::string &name)
{
    return execute("DROP DATABASE IF EXISTS " + name);
}

double PostgresqlCluster::cpuSeconds() const
{
    if (server <= 0)
        return 0;
    const std::string self = "/proc/" + std::to_string(server);
    double total = ChildProcess::statCpuSeconds(self + "/stat").second;
    // PostgreSQL serves each connection in a child process, so the children alive now are added to
    // the server's own time. If the list cannot be opened, the loop does not run and the server's
    // time stands alone.
    std::ifstream children(self + "/task/" + std::to_string(server) + "/children");
    for (pid_t child; children >> child;)
        total += ChildProcess::statCpuSeconds("/proc/" + std::to_string(child) + "/stat").second;
    return total;
}

// A libpq connection string over TCP, unlike the socket psql uses. The port is known only once
// start() has chosen it.
std::string PostgresqlCluster::connection(const std::string &database) const
{
    return "host=127.0.0.1 port=" + std::to_string(serverPort) + " dbname=" + database
        + " user=" + Role;
}

} // namespace Bench
