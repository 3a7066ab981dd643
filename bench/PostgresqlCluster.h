#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Bench {

// A throw-away PostgreSQL server of the benchmark's own: a cluster made by initdb in a temporary
// directory, listening on 127.0.0.1 only, on a free port and on a unix socket in that directory,
// as durable as a real one (fsync and synchronous_commit on). Under root its programs run as the
// unprivileged postgres account, since PostgreSQL refuses root. The service logs in over TCP as
// a role of its own, trusted on loopback; each storm gets an empty database owned by it.
class PostgresqlCluster
{
public:
    // The cluster's directory is made in parent; nothing runs before start().
    explicit PostgresqlCluster(std::string parent);
    // Stops the server and removes the directory.
    ~PostgresqlCluster();
    PostgresqlCluster(const PostgresqlCluster &) = delete;
    PostgresqlCluster &operator=(const PostgresqlCluster &) = delete;

    // Makes the cluster, starts its server and waits until it takes connections; false with
    // error() saying why.
    bool start();
    // Stops the server by its PID (a fast shutdown) and waits for its end.
    void stop();

    bool createDatabase(const std::string &name);
    bool dropDatabase(const std::string &name);
    // The service's key/value connection text for a database, without a password.
    std::string connection(const std::string &database) const;

    // CPU time (user and system) of the server and the processes it runs now (a backend for each
    // connection, its helpers), so far.
    double cpuSeconds() const;

    const std::string &error() const { return failure; }
    uint16_t port() const { return serverPort; }

private:
    // The command line that runs one of the server's programs as the cluster's account.
    std::vector<std::string> asAccount(const std::string &program) const;
    // Runs one statement as the superuser over the unix socket.
    bool execute(const std::string &statement, const std::string &database = "postgres");
    bool waitReady();

    std::string parent;
    std::string directory;
    uint16_t serverPort = 0;
    pid_t server = -1;
    std::string failure;
};

// The server now running, for the signal handler that ends it with the benchmark.
extern std::atomic<pid_t> currentClusterPid;

} // namespace Bench
