/*
 * Runs the service binary through registration storms on temporary data roots and fills a
 * BenchResults with its figures and those of the baselines beside them. A run prepares a directory
 * and a copy of the binary, then either measures the console alone or goes through SQLite's commit
 * rate, an echo baseline per size and window, the service storms and the storms in different
 * arrival orders. Each service storm has its own process, and CPU figures are differences of
 * readings around it. A service that does not start is recorded in its row; failed preparations
 * end the run. The options' lists must be sorted and not empty.
 */
#include "Benchmark.h"

#include "BenchClock.h"
#include "ChildProcess.h"
#include "ConsoleHttp.h"
#include "EchoResponder.h"
#include "ServiceUnderTest.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace Bench {

namespace {

constexpr double StartTimeout = 120;
constexpr double StopTimeout = 120;
constexpr double ApplicationIdleTimeout = 15;
constexpr int StartAttempts = 4;
constexpr double CopyTimeout = 600;

bool usesStore(const BenchOptions &options, const char *store)
{
    return std::find(options.stores.begin(), options.stores.end(), store) != options.stores.end();
}

// The line of counts --copy-database ends with, or the last line it wrote.
std::string lastLine(const std::string &text)
{
    const size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos)
        return "(nothing)";
    const size_t begin = text.rfind('\n', end);
    // With a single line begin is npos, and end - begin wraps to end + 1, the length from the
    // start of the text.
    return text.substr(begin == std::string::npos ? 0 : begin + 1, end - begin);
}

// The last few lines of a log file.
std::string logTail(const std::string &path)
{
    // A log that cannot be opened yields no lines and so reads as (nothing), like an empty one.
    // The deque never holds more than nine lines, whatever the length of the log.
    std::ifstream file(path);
    std::deque<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back("    " + line);
        if (lines.size() > 8)
            lines.pop_front();
    }
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text.empty() ? "    (nothing)" : text;
}

// A port free for both UDP and TCP on every address, for the service's two sockets.
uint16_t freePort()
{
    // The UDP socket binds to port 0, so the kernel picks a port; getsockname writes it into
    // address, and the TCP socket then tries the very same one. If that is taken for TCP, port
    // stays 0 and a new pair is tried.
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof address;
        uint16_t port = 0;
        if (::bind(udp, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
            && ::getsockname(udp, reinterpret_cast<sockaddr *>(&address), &length) == 0
            && ::bind(tcp, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            port = ntohs(address.sin_port);
        ::close(udp);
        ::close(tcp);
        if (port != 0)
            return port;
    }
    return 0;
}

// A storm this short is run again, on a fresh registry each time, and the median run kept:
// a fraction of a second is too little to average out the machine's hiccups.
constexpr double ShortStormSeconds = 2;
constexpr size_t MostRuns = 5;

bool runAgain(const StormResult &storm, size_t runs)
{
    // Asked after each run with the number done so far, and judged by the latest of them: storms
    // of 0.5 s are run five times, one of 3 s once. A capped storm is not repeated, as it has
    // already used the longest time allowed.
    return storm.seconds < ShortStormSeconds && !storm.capped && runs < MostRuns;
}

// The run of median rate, told how many runs it was chosen from.
template <typename Row> Row median(std::vector<Row> runs)
{
    // runs must hold at least one row. Five runs give index 2, the true middle; two give index 1,
    // the faster. The whole row is returned, so its other figures belong to the same run as its
    // rate.
    std::sort(runs.begin(), runs.end(),
        [](const Row &a, const Row &b) { return a.storm.rate() < b.storm.rate(); });
    Row row = runs[runs.size() / 2];
    row.runs = int(runs.size());
    return row;
}

// Writes one line with the local time to standard error. The values go through C varargs, so a
// std::string has to be passed as c_str(), and the newline is added here, not in the format.
void progress(const char *format, auto... values)
{
    const std::time_t now = std::time(nullptr);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&now));
    std::fprintf(stderr, "[%s] ", stamp);
    std::fprintf(stderr, format, values...);
    std::fputc('\n', stderr);
}

} // namespace

Benchmark::Benchmark(BenchOptions options) : options(std::move(options)) { }

// The storms run a copy, so a rebuild of the service during a long run does not change what is
// measured. serviceStorm may call this again until a first start succeeds, which is why an
// existing copy is overwritten.
bool Benchmark::copyBinary()
{
    std::error_code error;
    std::filesystem::copy_file(
        options.service, binary, std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
        std::fprintf(
            stderr, "cannot copy %s: %s\n", options.service.c_str(), error.message().c_str());
        return false;
    }
    std::filesystem::permissions(binary, std::filesystem::perms::owner_all, error);
    progress("service binary: copy of %s, %ju bytes", options.service.c_str(),
        std::uintmax_t(std::filesystem::file_size(binary, error)));
    return true;
}

// Hands out an empty data root. Repeated runs of one storm use the same name, so anything left
// under it has to go first or the registry would not start out empty.
std::string Benchmark::newRoot(const std::string &name) const
{
    const std::string root = runRoot + "/" + name;
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    std::filesystem::create_directories(root, ignored);
    return root;
}

bool Benchmark::run(BenchResults &results)
{
    std::string pattern = options.temporaryParent + "/tavelle-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::fprintf(
            stderr, "cannot create a temporary directory in %s\n", options.temporaryParent.c_str());
        return false;
    }
    runRoot = pattern;
    binary = runRoot + "/tavelle";
    if (!copyBinary())
        return false;
    const int64_t start = nowNs();
    if (options.consoleClients > 0) {
        consoleStorms(options.sizes.back(), options.windows.back(), results);
        results.seconds = seconds(nowNs() - start);
        std::error_code ignored;
        std::filesystem::remove_all(runRoot, ignored);
        return true;
    }
    // The server is started once and shared by the storms on PostgreSQL, each with a database of
    // its own. With SQLite alone cluster stays null, which serviceStorm tests for.
    if (usesStore(options, "postgresql")) {
        cluster = std::make_unique<PostgresqlCluster>(options.temporaryParent);
        if (!cluster->start()) {
            std::fprintf(
                stderr, "cannot start a PostgreSQL server: %s\n", cluster->error().c_str());
            return false;
        }
        progress("PostgreSQL server on 127.0.0.1:%u", unsigned(cluster->port()));
    }

    for (const char *mode : { "DELETE", "WAL" }) {
        results.sqlite.push_back(
            SqliteRate::measure(runRoot + "/sqlite-rate.db", mode, options.sqliteSeconds));
        progress("SQLite %s: %.0f durable txn/s", mode, results.sqlite.back().rate());
    }

    const uint32_t widest = options.windows.back();
    for (const uint32_t radios : options.sizes) {
        for (const uint32_t window : options.windows) {
            std::vector<EchoRow> runs;
            // Each run gets a fresh responder. Its CPU time is taken as a difference, so what it
            // used before the storm does not count.
            do {
                EchoResponder echo;
                EchoRow row;
                const double cpuBefore = echo.cpuSeconds();
                row.storm = RegistrationStorm(
                    echo.port(), radios, window, options.capSeconds, options.order)
                                .run();
                row.responderCpuSeconds = echo.cpuSeconds() - cpuBefore;
                runs.push_back(row);
                progress("echo N=%u W=%u: %.0f acks/s", radios, window, row.storm.rate());
            } while (runAgain(runs.back().storm, runs.size()));
            results.echoes.push_back(median(runs));
        }
        for (const uint32_t window : options.windows) {
            for (const int applications : options.applications) {
                // One store and one dispatcher right after the other, so that the machine is in
                // much the same state for each.
                for (const std::string &store : options.stores) {
                    for (const std::string &dispatcher : options.dispatchers) {
                        // The stored-registry figures of each store follow its storm at the
                        // widest window with the fewest applications (none, by default), with
                        // the first dispatcher.
                        const bool measureStored = window == widest
                            && applications == options.applications.front()
                            && dispatcher == options.dispatchers.front();
                        StoredRow stored;
                        stored.radios = radios;
                        stored.store = store;
                        std::vector<StormRow> runs;
                        // stored goes to the first run alone, so the dump and the restart are
                        // measured once however often a short storm is repeated. The loop also
                        // ends at a run that did not start.
                        do
                            runs.push_back(serviceStorm(radios, window, applications, dispatcher,
                                store, measureStored && runs.empty() ? &stored : nullptr));
                        while (runs.back().started && runAgain(runs.back().storm, runs.size()));
                        results.storms.push_back(median(runs));
                        // These figures come from the first run, not the median one, so that run
                        // has to have started and finished uncapped for them to exist.
                        if (measureStored && runs.front().started && !runs.front().storm.capped)
                            results.stored.push_back(stored);
                    }
                }
            }
        }
    }
    // On tvl.db: their baseline is SQLite alone.
    if (options.orderStorms && usesStore(options, "sqlite"))
        orderStorms(options.sizes.back(), widest, results.orderStorms);
    cluster.reset();
    results.seconds = seconds(nowNs() - start);
    std::error_code ignored;
    std::filesystem::remove_all(runRoot, ignored);
    return true;
}

// Measures storms of new and of known radios in both orders, each beside SQLite alone with the
// same radios, order and seed. A service that does not start still gets a row, with the storm's
// figures left at their defaults and the baseline measured.
void Benchmark::orderStorms(uint32_t radios, uint32_t window, std::vector<OrderStorm> &rows)
{
    struct Kind
    {
        bool known;
        ArrivalOrder order;
        uint32_t seed;
    };
    // The known storms follow the storm that stored their radios, on its database.
    constexpr Kind Kinds[] = {
        { false, ArrivalOrder::Esn, NewRadiosSeed },
        { true, ArrivalOrder::Esn, NewRadiosSeed },
        { true, ArrivalOrder::Random, KnownRadiosSeed },
        { false, ArrivalOrder::Random, NewRadiosSeed },
    };
    // A group holds what arrived while the one before it committed: about half the window.
    const uint32_t group = std::max(window / 2, 1u);
    // The baseline's database goes through the same stages as the service's root: removed ahead of
    // new radios, kept for known ones. A window of 1,024 makes its group 512, and a window of 1
    // still gives 1.
    const std::string sqlitePath = runRoot + "/sqlite-storm.db";
    const uint16_t port = options.port ? options.port : freePort();
    std::string root;
    for (const Kind &kind : Kinds) {
        OrderStorm row;
        row.radios = radios;
        row.window = window;
        row.known = kind.known;
        row.order = kind.order;
        const char *state = kind.known ? "known" : "new";
        // root changes for new radios alone: the first three storms share order-esn, so the second
        // and third find the radios the first stored, and the last gets order-random.
        if (!kind.known)
            root = newRoot(std::string("order-") + orderName(kind.order));
        ServiceUnderTest service(binary, root, port, options.dispatchers.front() == "glib");
        row.started = service.spawn() && service.waitStarted(StartTimeout);
        if (row.started) {
            const double cpuBefore = service.cpuSeconds();
            row.storm = RegistrationStorm(
                service.port(), radios, window, options.capSeconds, kind.order, kind.seed)
                            .run();
            row.serviceCpuSeconds = service.cpuSeconds() - cpuBefore;
        }
        // Stopped before SQLite alone is measured, so that the two do not share the disk and the
        // processors.
        service.stop(StopTimeout);
        row.serviceErrors = service.errorLines();
        row.firstError = service.firstError();
        if (!kind.known)
            SqliteStorm::removeDatabase(sqlitePath);
        row.sqlite
            = SqliteStorm::measure(sqlitePath, radios, group, kind.known, kind.order, kind.seed);
        progress("storm of %s radios in %s order, N=%u W=%u: %.0f acks/s%s%s; "
                 "SQLite alone %.0f rows/s%s%s",
            state, orderName(kind.order), radios, window, row.storm.rate(),
            row.started ? "" : " (the service did not start)", row.storm.capped ? ", CAPPED" : "",
            row.sqlite.rate(), row.sqlite.error.empty() ? "" : ", ", row.sqlite.error.c_str());
        rows.push_back(std::move(row));
    }
    SqliteStorm::removeDatabase(sqlitePath);
    std::error_code ignored;
    for (const ArrivalOrder order : { ArrivalOrder::Esn, ArrivalOrder::Random })
        std::filesystem::remove_all(runRoot + "/order-" + orderName(order), ignored);
}

// Measures what console users cost the service: the same storm without and with them, pair after
// pair. Two pairs run as without, with, with, without. A service that fails to start leaves a row
// marked so, and the remaining storms go on.
void Benchmark::consoleStorms(uint32_t radios, uint32_t window, BenchResults &results)
{
    for (int pair = 0; pair < options.consolePairs; ++pair) {
        // In turn: without them first, then with them first, so that a machine that gets
        // busier or quieter over the run favours neither.
        const bool clientsFirst = pair % 2 == 1;
        for (const bool withClients : { clientsFirst, !clientsFirst }) {
            ConsoleStorm row;
            row.pair = pair + 1;
            row.clients = withClients ? options.consoleClients : 0;
            const std::string root = newRoot(
                "console-" + std::to_string(row.pair) + "-" + std::to_string(row.clients));
            ServiceUnderTest service(binary, root, options.port ? options.port : freePort(), true);
            const uint16_t consolePort = freePort();
            service.configure("consolePort=" + std::to_string(consolePort) + "\n");
            row.started = service.spawn() && service.waitStarted(StartTimeout);
            if (!row.started) {
                progress("the service did not start; its log ends with:\n%s",
                    logTail(root + "/stderr.log").c_str());
                results.consoleStorms.push_back(row);
                continue;
            }
            std::string token;
            std::getline(std::ifstream(service.dataDirectory() + "/console.token"), token);
            std::unique_ptr<ConsoleClients> clients;
            if (withClients) {
                clients = std::make_unique<ConsoleClients>(consolePort, token, row.clients);
                if (!clients->waitReady(30))
                    progress("not every console client had its first update within 30 s");
            }
            std::string five, fifteen;
            std::ifstream loadavg("/proc/loadavg");
            loadavg >> row.load >> five >> fifteen;
            row.load += " " + five + " " + fifteen;
            // The clients have connected by now, so the CPU time of their set-up stays out of both
            // differences.
            const double cpuBefore = service.cpuSeconds();
            const double clientCpuBefore = clients ? clients->cpuSeconds() : 0;
            // No arrival order is passed, so --order does not reach these storms.
            row.storm = RegistrationStorm(service.port(), radios, window, options.capSeconds).run();
            row.serviceCpuSeconds = service.cpuSeconds() - cpuBefore;
            if (clients) {
                row.totals = clients->totals();
                row.clientCpuSeconds = clients->cpuSeconds() - clientCpuBefore;
                clients.reset();
            }
            progress("console storm %d N=%u W=%u, %d console clients: %.0f acks/s, p50 %.2f ms, "
                     "p99 %.2f ms, %llu resends%s; load %s; CPU: service %.0f%%, console "
                     "clients %.0f%%; %llu updates, %llu rows, %llu resyncs, %llu queries",
                row.pair, radios, window, row.clients, row.storm.rate(), row.storm.p50Ms,
                row.storm.p99Ms, static_cast<unsigned long long>(row.storm.resends),
                row.storm.capped ? ", CAPPED" : "", row.load.c_str(),
                100 * row.serviceCpuSeconds / row.storm.seconds,
                100 * row.clientCpuSeconds / row.storm.seconds,
                static_cast<unsigned long long>(row.totals.updates),
                static_cast<unsigned long long>(row.totals.rows),
                static_cast<unsigned long long>(row.totals.resyncs),
                static_cast<unsigned long long>(row.totals.queries));
            results.consoleStorms.push_back(row);
            // The second storm of the last pair: its service is still up with the storm's radios
            // and its clients are gone, so the queries have the console to themselves.
            const bool last = pair + 1 == options.consolePairs && withClients != clientsFirst;
            if (last)
                consoleQueries(consolePort, token, results.consoleQueries);
            service.stop(StopTimeout);
        }
    }
}

void Benchmark::consoleQueries(
    uint16_t port, const std::string &token, std::vector<ConsoleQuery> &queries)
{
    constexpr int Repeats = 7;
    const std::string cookie = "Cookie: " + ConsoleHttp::login(port, token) + "\r\n";
    // Two digits fewer in the prefix match 256 times as many ESNs: 256, then 65,536. Those counts
    // are reached only if the storm registered that many radios.
    queries = {
        { "first page, ESN order", "/api/radios?sort=esn&order=asc&offset=0&limit=50", 50 },
        { "ESN prefix of 14 digits (256 radios)", "/api/radios?esn=be4ec400000000", 100 },
        { "ESN prefix of 12 digits (65,536 radios)", "/api/radios?esn=be4ec4000000", 100 },
        { "ESN prefix matching every radio", "/api/radios?esn=be4ec4", 100 },
    };
    for (ConsoleQuery &query : queries) {
        std::vector<double> times;
        for (int i = 0; i < Repeats; ++i) {
            const ConsoleHttp::Reply reply = ConsoleHttp::request(port, "GET", query.path, cookie);
            query.status = reply.status;
            query.bytes = reply.body.size();
            // After a failure the times are short of seven, so medianMs and worstMs keep their
            // initial values and status tells why.
            if (reply.status != 200)
                break;
            times.push_back(1000 * reply.seconds);
        }
        if (times.size() == Repeats) {
            std::sort(times.begin(), times.end());
            query.medianMs = times[Repeats / 2];
            query.worstMs = times.back();
        }
        progress("console query %s: HTTP %d, median %.1f ms, worst %.1f ms", query.name.c_str(),
            query.status, query.medianMs, query.worstMs);
    }
}

// Creates a database on the cluster, which must be running, and returns its name, or an empty
// string on failure. The counter rises with each call, failed ones too, so names such as storm_1
// and copy_2 do not repeat within a run.
std::string Benchmark::newDatabase(const std::string &purpose)
{
    const std::string name = purpose + "_" + std::to_string(++databases);
    if (cluster->createDatabase(name))
        return name;
    progress(
        "cannot create the PostgreSQL database %s: %s", name.c_str(), cluster->error().c_str());
    return std::string();
}

// Times --copy-database from a storm's PostgreSQL database to a file and from that file into a
// fresh database. The caller stops the service first and keeps both the database and root until
// this returns. Timings and the program's last line go to stored, for a failed copy as well.
void Benchmark::copyBothWays(
    const std::string &database, const std::string &root, StoredRow &stored)
{
    const std::string file = root + "/copy.db";
    const std::string target = newDatabase("copy");
    const std::vector<std::string> environment { "TAVELLE_DATA_ROOT=" + root };
    struct Step
    {
        std::string from;
        std::string to;
        CopyTiming &timing;
    };
    for (const Step &step : { Step { cluster->connection(database), file, stored.copyToFile },
             Step { file, cluster->connection(target), stored.copyFromFile } }) {
        if (target.empty())
            break;
        const ChildProcess::Finished copy
            = ChildProcess::run({ binary, "--copy-database", step.from, step.to },
                root + "/copy.log", CopyTimeout, environment);
        step.timing.seconds = copy.seconds;
        step.timing.ok = copy.exitCode == 0;
        step.timing.summary = lastLine(copy.output);
        progress("--copy-database %s -> %s: %.3f s, %s", step.from.c_str(), step.to.c_str(),
            copy.seconds, step.timing.summary.c_str());
        // The second step reads the file the first wrote, so a failed first copy ends the loop.
        if (!step.timing.ok)
            break;
    }
    if (!target.empty())
        cluster->dropDatabase(target);
}

// Runs one storm against a fresh service and returns its row; without a database or a start the
// row comes back with started false. With stored given and the storm not capped, it goes on to
// measure memory, the dump, a restart on the full registry and, for PostgreSQL, the copies. stored
// is null for storms that need none of that.
StormRow Benchmark::serviceStorm(uint32_t radios, uint32_t window, int applications,
    const std::string &dispatcher, const std::string &store, StoredRow *stored)
{
    StormRow row;
    row.radios = radios;
    row.window = window;
    row.applications = applications;
    row.dispatcher = dispatcher;
    row.store = store;
    const std::string root
        = newRoot("storm-" + std::to_string(radios) + "-" + std::to_string(window) + "-"
            + std::to_string(applications) + "-" + dispatcher + "-" + store);
    // A database of its own is for PostgreSQL what the empty root is for tvl.db: a registry
    // without radios.
    const std::string database = store == "postgresql" ? newDatabase("storm") : std::string();
    if (store == "postgresql" && database.empty())
        return row;
    ServiceUnderTest service(binary, root, options.port ? options.port : freePort(),
        dispatcher == "glib", database.empty() ? std::string() : cluster->connection(database));
    // Up to four attempts, five seconds apart, so at most three pauses. Once any storm has
    // started, the copied binary is kept as it is, or rows of one run could come from different
    // builds.
    for (int attempt = 1; !row.started; ++attempt) {
        row.started = service.spawn() && service.waitStarted(StartTimeout);
        if (row.started)
            break;
        service.stop(StopTimeout);
        progress("the service did not start (attempt %d of %d); its log ends with:\n%s", attempt,
            StartAttempts, logTail(root + "/stderr.log").c_str());
        if (attempt == StartAttempts)
            return row;
        std::this_thread::sleep_for(std::chrono::seconds(5));
        // A copy taken while the binary was being linked is taken again, as long as no storm
        // has run on the first copy.
        if (!anyStarted && !copyBinary())
            return row;
    }
    anyStarted = true;
    // Read before the applications connect, so it is the memory of the service with neither radios
    // nor their connections.
    if (stored)
        stored->rssEmptyKiB = service.rssKiB();

    std::unique_ptr<ApplicationClients> clients;
    if (applications > 0) {
        clients = std::make_unique<ApplicationClients>(service.port(), applications);
        // The service accepts on its event loop; give it the moment to take every connection
        // before the storm, so each is counted from an empty registry.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // The counters are running totals, so each figure is the difference of two readings. These are
    // taken after the applications have connected and right before the storm.
    const double cpuBefore = service.cpuSeconds();
    const double serverCpuBefore = cluster ? cluster->cpuSeconds() : 0;
    const double logCpuBefore = service.logReaderCpuSeconds();
    const std::map<std::string, double> threadsBefore = service.cpuSecondsByThread();
    const uint64_t dropsBefore = service.receiveDrops();
    row.storm = RegistrationStorm(service.port(), radios, window, options.capSeconds, options.order)
                    .run();
    row.serviceCpuSeconds = service.cpuSeconds() - cpuBefore;
    // Set for a storm on PostgreSQL only; further down a negative value means there is no server
    // share to print.
    if (!database.empty())
        row.serverCpuSeconds = cluster->cpuSeconds() - serverCpuBefore;
    row.receiveDrops = service.receiveDrops() - dropsBefore;
    std::string threads;
    for (const auto &[name, seconds] : service.cpuSecondsByThread()) {
        // A thread absent from the first reading appeared during the storm and counts from 0. A
        // share of 1 is one core fully used: 3 s of CPU in a storm of 4 s is 0.75, printed as 75%.
        const auto before = threadsBefore.find(name);
        const double busy
            = (seconds - (before == threadsBefore.end() ? 0 : before->second)) / row.storm.seconds;
        row.threadBusy[name] = busy;
        threads += " " + name + " " + std::to_string(int(100 * busy + 0.5)) + "%";
    }
    const double logBusy = (service.logReaderCpuSeconds() - logCpuBefore) / row.storm.seconds;
    if (row.serverCpuSeconds >= 0)
        threads += " PostgreSQL server "
            + std::to_string(int(100 * row.serverCpuSeconds / row.storm.seconds + 0.5)) + "%";
    progress("storm N=%u W=%u apps=%d %s %s: %.0f acks/s, p50 %.2f ms, p99 %.2f ms, %llu resends, "
             "%llu dropped%s; CPU: service %.0f%%, client %.0f%%, log reader %.0f%%; threads:%s",
        radios, window, applications, dispatcher.c_str(), store.c_str(), row.storm.rate(),
        row.storm.p50Ms, row.storm.p99Ms, static_cast<unsigned long long>(row.storm.resends),
        static_cast<unsigned long long>(row.receiveDrops), row.storm.capped ? ", CAPPED" : "",
        100 * row.serviceCpuSeconds / row.storm.seconds,
        100 * row.storm.clientCpuSeconds / row.storm.seconds, 100 * logBusy, threads.c_str());

    if (clients) {
        // Every acknowledged registration, a resent one too, is one RadioStatus to each; the
        // dump on connecting was empty.
        row.expectedStatuses = row.storm.acknowledgements();
        // Waits for the last statuses, which may still be on their way when the storm ends, with
        // the idle timeout as limit.
        row.applicationsComplete = clients->waitFor(row.expectedStatuses, ApplicationIdleTimeout);
        const std::vector<ApplicationClients::Count> counts = clients->counts();
        row.fewestStatuses = UINT64_MAX;
        for (const ApplicationClients::Count &count : counts) {
            row.fewestStatuses = std::min(row.fewestStatuses, count.statuses);
            row.mostStatuses = std::max(row.mostStatuses, count.statuses);
            row.otherMessages += count.others;
        }
        // With a connection missing from the counts, the fewest becomes 0. This also replaces the
        // UINT64_MAX left over when counts is empty.
        if (counts.size() != size_t(applications))
            row.fewestStatuses = 0;
        // Complete means exact: one status too few, one too many or a message of another kind on a
        // single connection is enough to fail.
        row.applicationsComplete = row.applicationsComplete
            && row.fewestStatuses == row.expectedStatuses
            && row.mostStatuses == row.expectedStatuses && row.otherMessages == 0;
        row.applicationCpuSeconds = clients->cpuSeconds();
        clients.reset();
    }

    // A capped storm left fewer radios than N: figures per radio at N would mislead.
    if (stored && row.storm.capped)
        progress("no figures with %u radios stored: the storm was capped", radios);
    if (stored && !row.storm.capped) {
        // Memory is read before the dump, so nothing the service allocates to send it is counted.
        // Then the service is stopped and started again on the same root and store, to time a
        // start with the radios already there.
        stored->rssFullKiB = service.rssKiB();
        stored->dump
            = ApplicationClients::receiveDump(service.port(), radios, ApplicationIdleTimeout);
        progress("dump of %u radios: %.3f s%s", radios, stored->dump.seconds,
            stored->dump.complete ? "" : " (INCOMPLETE)");
        service.stop(StopTimeout);
        if (service.spawn()) {
            // Timed from the spawn and sought before the wait for the start message, which would
            // otherwise hold back the first request.
            stored->firstAckSeconds = RegistrationStorm::firstAnswer(
                service.port(), 0, service.spawnedAtNs(), StartTimeout);
            if (service.waitStarted(StartTimeout))
                stored->startSeconds = service.startSeconds();
            stored->rssReloadedKiB = service.rssKiB();
        }
        progress("start-up with %u radios: %.3f s to the start message, %.3f s to an answer",
            radios, stored->startSeconds, stored->firstAckSeconds);
    }
    // Stopped ahead of the copies and of dropDatabase, so that the service no longer uses the
    // database by then.
    service.stop(StopTimeout);
    row.serviceErrors = service.errorLines();
    row.firstError = service.firstError();
    // Must come before the drop and the removal of root: the copies read the database, and their
    // file and log lie in root.
    if (stored && !row.storm.capped && !database.empty())
        copyBothWays(database, root, *stored);
    if (!database.empty())
        cluster->dropDatabase(database);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return row;
}

} // namespace Bench
