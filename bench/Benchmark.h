#pragma once

#include "ApplicationClients.h"
#include "BenchOptions.h"
#include "ConsoleClients.h"
#include "PostgresqlCluster.h"
#include "RegistrationStorm.h"
#include "SqliteRate.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Bench {

// One storm against the service.
struct StormRow
{
    uint32_t radios = 0;
    uint32_t window = 0;
    int applications = 0;
    // The service's event dispatcher: "glib" or "unix".
    std::string dispatcher;
    // Where it kept the radios: "sqlite" or "postgresql".
    std::string store;
    bool started = false;
    StormResult storm;
    // How many storms of this kind ran; the median one is reported.
    int runs = 1;
    double serviceCpuSeconds = 0;
    // On PostgreSQL: the CPU time of its server and backends over the storm; -1 on tvl.db.
    double serverCpuSeconds = -1;
    // Each thread of the service: its CPU time over the storm's time.
    std::map<std::string, double> threadBusy;
    // Registrations the system dropped at the service's socket, its receive buffer full.
    uint64_t receiveDrops = 0;
    // What every application should have received, and the least and most one did.
    uint64_t expectedStatuses = 0;
    uint64_t fewestStatuses = 0;
    uint64_t mostStatuses = 0;
    uint64_t otherMessages = 0;
    bool applicationsComplete = true;
    double applicationCpuSeconds = 0;
    uint64_t serviceErrors = 0;
    std::string firstError;
};

// One run of "tavelle --copy-database FROM TO".
struct CopyTiming
{
    double seconds = -1;
    bool ok = false;
    // The counts it printed at the end, or what it said when it failed.
    std::string summary;
};

// The figures taken with N radios stored, after the storm of N.
struct StoredRow
{
    uint32_t radios = 0;
    std::string store;
    long rssEmptyKiB = -1;
    long rssFullKiB = -1;
    long rssReloadedKiB = -1;
    double startSeconds = -1;
    double firstAckSeconds = -1;
    ApplicationClients::Dump dump;
    // With the radios in PostgreSQL: all of them copied into a new tvl.db, and that file copied
    // into a new, empty PostgreSQL database.
    CopyTiming copyToFile;
    CopyTiming copyFromFile;

    // Resident bytes per radio after the storm, and after a restart that loaded them.
    double bytesPerRadio() const { return perRadio(rssFullKiB); }
    double bytesPerLoadedRadio() const { return perRadio(rssReloadedKiB); }

private:
    double perRadio(long kib) const
    {
        return rssEmptyKiB < 0 || kib < 0 ? -1 : (kib - rssEmptyKiB) * 1024.0 / radios;
    }
};

// One storm against the echo responder.
struct EchoRow
{
    StormResult storm;
    int runs = 1;
    double responderCpuSeconds = 0;
};

// One of the four storms of the largest N at the widest window: radios new or known, arriving
// in ESN or random order, beside the same rows written by SQLite alone.
struct OrderStorm
{
    uint32_t radios = 0;
    uint32_t window = 0;
    bool known = false;
    ArrivalOrder order = ArrivalOrder::Esn;
    bool started = false;
    StormResult storm;
    double serviceCpuSeconds = 0;
    uint64_t serviceErrors = 0;
    std::string firstError;
    SqliteStorm sqlite;
};

// A storm on a service with the console on, with or without console users.
struct ConsoleStorm
{
    int pair = 0;
    int clients = 0;
    bool started = false;
    // The load average (1, 5 and 15 minutes) as the storm began: the machine is shared.
    std::string load;
    StormResult storm;
    // The service's CPU time over the storm.
    double serviceCpuSeconds = 0;
    ConsoleClients::Totals totals;
    double clientCpuSeconds = 0;
};

// One query of the radios table over HTTP, with the registry of the last console storm: the
// wall time from connect() to the answer's last byte on loopback, the median and the worst of
// several.
struct ConsoleQuery
{
    std::string name;
    std::string path;
    double targetMs = 0;
    double medianMs = -1;
    double worstMs = -1;
    int status = 0;
    uint64_t bytes = 0;
};

struct BenchResults
{
    std::vector<SqliteRate> sqlite;
    std::vector<EchoRow> echoes;
    std::vector<StormRow> storms;
    std::vector<StoredRow> stored;
    std::vector<OrderStorm> orderStorms;
    std::vector<ConsoleStorm> consoleStorms;
    std::vector<ConsoleQuery> consoleQueries;
    double seconds = 0;
};

// Runs every measurement in one go, so that each figure and its baseline are taken on the same
// machine in the same state, with one copy of the service binary: the SQLite rates, then per size
// the echo storms and the service's storms, each storm on a fresh data root, with the
// stored-registry figures taken after the storm at the largest window without applications.
// Progress goes to standard error.
class Benchmark
{
public:
    explicit Benchmark(BenchOptions options);

    // False when the temporary directory could not be made.
    bool run(BenchResults &results);

private:
    StormRow serviceStorm(uint32_t radios, uint32_t window, int applications,
        const std::string &dispatcher, const std::string &store, StoredRow *stored);
    // A fresh, empty PostgreSQL database for one service; its name, or empty on failure.
    std::string newDatabase(const std::string &purpose);
    // Copies the radios of the database into a new tvl.db in root and back into a new database.
    void copyBothWays(const std::string &database, const std::string &root, StoredRow &stored);
    // New radios in ESN order, the same radios known (the service restarted on the database
    // that storm made) in ESN order and in another, random order, and new radios in random
    // order on an empty registry; each beside SQLite alone, in groups of half the window.
    void orderStorms(uint32_t radios, uint32_t window, std::vector<OrderStorm> &rows);
    // The console's cost: pairs of storms at N and the window without and with console users,
    // the order turned each pair, then its queries over HTTP on the last storm's registry.
    void consoleStorms(uint32_t radios, uint32_t window, BenchResults &results);
    // The queries of the radios table over HTTP, each timed seven times.
    void consoleQueries(
        uint16_t port, const std::string &token, std::vector<ConsoleQuery> &queries);
    std::string newRoot(const std::string &name) const;
    // Copies the service binary into the run's directory, so that every storm of the run
    // starts the same program even while the tree it came from is rebuilt.
    bool copyBinary();

    BenchOptions options;
    std::string runRoot;
    std::string binary;
    bool anyStarted = false;
    std::unique_ptr<PostgresqlCluster> cluster;
    int databases = 0;
};

} // namespace Bench
