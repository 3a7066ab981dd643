/*
 * Prints the benchmark's results to standard output as fixed-width tables, followed by targets
 * with a verdict and, for the storms, notes on what went wrong. print() hands a run with console
 * clients to printConsole(); otherwise it walks the result lists in order, looking up other rows
 * by size, window, applications, dispatcher and store to serve as baselines. A missing row is a
 * null pointer and a missing figure a negative number, which the text helpers turn into "-" and
 * target() into "n/a". The option lists are read with front() and back(), so those used must not
 * be empty.
 */
#include "Report.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace Bench {

namespace {

// The pointer leads into results and holds only as long as its list is unchanged; null means that
// this size and window had no echo run.
const StormResult *findEcho(const BenchResults &results, uint32_t radios, uint32_t window)
{
    for (const EchoRow &echo : results.echoes)
        if (echo.storm.radios == radios && echo.storm.window == window)
            return &echo.storm;
    return nullptr;
}

// A row whose service did not start is passed over, so callers treat it like a storm that was not
// run. A capped storm is still found, and the first match wins.
const StormRow *findStorm(const BenchResults &results, uint32_t radios, uint32_t window,
    int applications, const std::string &dispatcher, const std::string &store)
{
    for (const StormRow &row : results.storms)
        if (row.radios == radios && row.window == window && row.applications == applications
            && row.dispatcher == dispatcher && row.store == store && row.started)
            return &row;
    return nullptr;
}

const StoredRow *findStored(const BenchResults &results, uint32_t radios, const std::string &store)
{
    for (const StoredRow &row : results.stored)
        if (row.radios == radios && row.store == store)
            return &row;
    return nullptr;
}

// "x / y" as text, or "-" without a baseline.
std::string ratio(double value, double baseline)
{
    // A negative value stands for a missing figure and a baseline of 0 for a missing comparison,
    // so both end as "-" before the division. A value of 0 over a real baseline prints 0.00.
    if (baseline <= 0 || value < 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value / baseline);
    return text;
}

// The engines' names as the operator knows them.
const char *storeName(const std::string &store)
{
    // Any store other than "postgresql" is shown as tvl.db.
    return store == "postgresql" ? "PostgreSQL" : "tvl.db";
}

std::string copyText(const CopyTiming &copy)
{
    // Negative seconds mark a copy that has no timing; a failed copy has one and shows it after
    // FAILED.
    if (copy.seconds < 0)
        return "-";
    char text[64];
    // Both formats take exactly one double, so the same argument fits whichever is chosen.
    std::snprintf(text, sizeof text, copy.ok ? "%.3f" : "FAILED after %.3f", copy.seconds);
    return text;
}

// Both engines' figures at the largest size and the widest window, one line per figure.
void printEngines(const BenchResults &results, uint32_t radios, uint32_t window, int applications,
    const std::string &dispatcher)
{
    const StormRow *file = findStorm(results, radios, window, applications, dispatcher, "sqlite");
    const StormRow *server
        = findStorm(results, radios, window, applications, dispatcher, "postgresql");
    const StoredRow *fileStored = findStored(results, radios, "sqlite");
    const StoredRow *serverStored = findStored(results, radios, "postgresql");
    // The comparison needs a started storm on both engines; a run with one store prints no such
    // table.
    if (!file || !server)
        return;
    std::printf("\nThe two stores side by side (N=%u, window %u, %d applications)\n", radios,
        window, applications);
    std::printf("  %-36s %12s %12s %12s\n", "", "tvl.db", "PostgreSQL", "PG ÷ tvl.db");
    // Prints one figure for both engines and the quotient of the second over the first: 50000 and
    // 30000 acks/s give 0.60. A negative figure shows as "-" and makes the quotient "-" too.
    auto line = [](const char *name, double a, double b, const char *format) {
        char left[32] = "-", right[32] = "-";
        if (a >= 0)
            std::snprintf(left, sizeof left, format, a);
        if (b >= 0)
            std::snprintf(right, sizeof right, format, b);
        std::printf("  %-36s %12s %12s %12s\n", name, left, right, ratio(b, a).c_str());
    };
    line("storm, acks/s", file->storm.rate(), server->storm.rate(), "%.0f");
    line("p50 ms", file->storm.p50Ms, server->storm.p50Ms, "%.2f");
    line("p99 ms", file->storm.p99Ms, server->storm.p99Ms, "%.2f");
    line("resends", double(file->storm.resends), double(server->storm.resends), "%.0f");
    // CPU seconds over the storm's seconds give the number of cores kept busy: 6 s of CPU in a
    // storm of 4 s is 1.50.
    line("service CPU over the storm", file->serviceCpuSeconds / file->storm.seconds,
        server->serviceCpuSeconds / server->storm.seconds, "%.2f");
    // The file store has no server process, so its side is passed as -1 and both its column and
    // the quotient show "-".
    line("PostgreSQL server CPU over the storm", -1,
        server->serverCpuSeconds / server->storm.seconds, "%.2f");
    // The storm figures above stand without these rows; the storage figures need them for both
    // engines.
    if (fileStored && serverStored) {
        line("start-up with N stored, s", fileStored->startSeconds, serverStored->startSeconds,
            "%.3f");
        line("first answer after the restart, s", fileStored->firstAckSeconds,
            serverStored->firstAckSeconds, "%.3f");
        line("resident bytes per radio", fileStored->bytesPerRadio(), serverStored->bytesPerRadio(),
            "%.0f");
        line("  after the restart that loaded them", fileStored->bytesPerLoadedRadio(),
            serverStored->bytesPerLoadedRadio(), "%.0f");
        line("dump of N to an application, s", fileStored->dump.seconds, serverStored->dump.seconds,
            "%.3f");
    }
}

// Returns 0 for a journal mode that was not measured, which ratio() and the target's condition in
// print() both take as no baseline.
double sqliteRate(const BenchResults &results, const std::string &mode)
{
    for (const SqliteRate &rate : results.sqlite)
        if (rate.journalMode == mode)
            return rate.rate();
    return 0;
}

// Not limited to 100: a process with several threads that used 3 s of CPU in a storm of 2 s shows
// 150%.
std::string percent(double part, double whole)
{
    if (whole <= 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.0f%%", 100 * part / whole);
    return text;
}

// When the applications' counts are complete the expected number is enough; otherwise the fewest
// and the most that an application got are set against it, as in "MISMATCH 990..1000 of 1000, 0
// other".
std::string applicationsText(const StormRow &row)
{
    if (row.applications == 0)
        return "-";
    char text[96];
    if (row.applicationsComplete)
        std::snprintf(text, sizeof text, "each %llu OK",
            static_cast<unsigned long long>(row.expectedStatuses));
    else
        std::snprintf(text, sizeof text, "MISMATCH %llu..%llu of %llu, %llu other",
            static_cast<unsigned long long>(row.fewestStatuses),
            static_cast<unsigned long long>(row.mostStatuses),
            static_cast<unsigned long long>(row.expectedStatuses),
            static_cast<unsigned long long>(row.otherMessages));
    return text;
}

// Prints one target line. A negative value is tested first and gives n/a; otherwise atLeast picks
// the direction, and the two differ at the threshold itself: 0.95 passes ">= 0.95", while 5 misses
// "< 5". The condition is only text, so a change of threshold must be made in both arguments.
void target(const char *name, const char *condition, double value, double threshold, bool atLeast,
    const char *format)
{
    char shown[32] = "-";
    if (value >= 0)
        std::snprintf(shown, sizeof shown, format, value);
    // The verdict uses the unrounded value: 0.298 against 0.3 prints as 0.30 and is still a MISS.
    const char *verdict = value < 0                          ? "n/a"
        : (atLeast ? value >= threshold : value < threshold) ? "PASS"
                                                             : "MISS";
    std::printf("  %-58s %10s  %-9s %s\n", name, shown, condition, verdict);
}

} // namespace

void Report::printConsole(const BenchOptions &options, const BenchResults &results)
{
    const uint32_t radios = options.sizes.back();
    const uint32_t window = options.windows.back();
    std::printf("\nTavelle benchmark, the console's cost: service %s, total %.0f s\n",
        options.service.c_str(), results.seconds);
    std::printf("\nStorms with the console on (N=%u, window %u), without and with %d users of the "
                "radios page and the overview\n",
        radios, window, options.consoleClients);
    std::printf("  %4s %7s %11s %8s %8s %8s %6s %7s %7s %8s %8s %7s %7s  %s\n", "pair", "clients",
        "acks/s", "p50 ms", "p99 ms", "resends", "svc", "svc s", "console", "updates", "rows",
        "resyncs", "queries", "load 1 5 15");
    for (const ConsoleStorm &row : results.consoleStorms) {
        // A service that did not start has no figures, so its row ends here.
        if (!row.started) {
            std::printf("  %4d %7d  the service did not start\n", row.pair, row.clients);
            continue;
        }
        const StormResult &storm = row.storm;
        // The service's share of CPU is shown beside its plain CPU seconds; the console column is
        // "-" for the storm of a pair that ran without clients.
        std::printf(
            "  %4d %7d %11.0f %8.2f %8.2f %8llu %6s %7.2f %7s %8llu %8llu %7llu %7llu  %s%s\n",
            row.pair, row.clients, storm.rate(), storm.p50Ms, storm.p99Ms,
            static_cast<unsigned long long>(storm.resends),
            percent(row.serviceCpuSeconds, storm.seconds).c_str(), row.serviceCpuSeconds,
            row.clients ? percent(row.clientCpuSeconds, storm.seconds).c_str() : "-",
            static_cast<unsigned long long>(row.totals.updates),
            static_cast<unsigned long long>(row.totals.rows),
            static_cast<unsigned long long>(row.totals.resyncs),
            static_cast<unsigned long long>(row.totals.queries), row.load.c_str(),
            storm.capped ? "  CAPPED" : "");
    }

    std::printf("\nQueries of the radios table over HTTP on loopback, %u radios (connect to last "
                "byte, 7 each)\n",
        radios);
    std::printf("  %-42s %6s %9s %10s %9s\n", "query", "status", "bytes", "median ms", "worst ms");
    for (const ConsoleQuery &query : results.consoleQueries)
        std::printf("  %-42s %6d %9llu %10.1f %9.1f\n", query.name.c_str(), query.status,
            static_cast<unsigned long long>(query.bytes), query.medianMs, query.worstMs);

    std::printf("\nTargets (N=%u, window %u)\n", radios, window);
    // Each pair's rates were taken one right after the other: the ratio is of the same pair.
    double withSum = 0, withoutSum = 0, withCpu = 0, withoutCpu = 0;
    // Rows are matched by pair number and not by position, so their order in the list does not
    // matter.
    for (int pair = 1; pair <= options.consolePairs; ++pair) {
        double with = -1, without = -1;
        // A row with clients fills one side of the pair, a row without clients the other. A storm
        // that was capped or did not start leaves its side at -1, and the pair then shows n/a.
        for (const ConsoleStorm &row : results.consoleStorms)
            if (row.pair == pair && row.started && !row.storm.capped) {
                (row.clients ? with : without) = row.storm.rate();
                (row.clients ? withCpu : withoutCpu) += row.serviceCpuSeconds;
            }
        const std::string name
            = "pair " + std::to_string(pair) + ": rate with console users / without";
        // Rates of 47000 with users and 50000 without give 0.940, a MISS.
        target(name.c_str(), ">= 0.95", with >= 0 && without > 0 ? with / without : -1, 0.95, true,
            "%.3f");
        // Only complete pairs enter the sums, so both sums cover the same pairs.
        if (with >= 0 && without > 0) {
            withSum += with;
            withoutSum += without;
        }
    }
    // This is the quotient of the sums, not the mean of the pairs' quotients, so faster pairs
    // weigh more: 40 over 50 and 90 over 100 make 130 over 150, or 0.867, where the mean would be
    // 0.850.
    target("all pairs: rate with console users / without", ">= 0.95",
        withoutSum > 0 ? withSum / withoutSum : -1, 0.95, true, "%.3f");
    // The service's CPU time for the same radios moves less with the machine's load than the
    // rate does: what the console users cost it, beside the target.
    std::printf("  %-58s %10s\n", "all pairs: service CPU time with console users / without",
        ratio(withCpu, withoutCpu).c_str());
    for (const ConsoleQuery &query : results.consoleQueries) {
        const std::string name = query.name + ", HTTP median ms";
        // The text drops any fraction of targetMs, while the verdict below compares with the full
        // value.
        const std::string condition = "< " + std::to_string(int(query.targetMs));
        target(name.c_str(), condition.c_str(), query.medianMs, query.targetMs, false, "%.1f");
    }
    std::printf("\n");
}

void Report::print(const BenchOptions &options, const BenchResults &results)
{
    // A console run prints its own tables and targets and none of those below.
    if (options.consoleClients > 0) {
        printConsole(options, results);
        return;
    }
    const double sqliteDelete = sqliteRate(results, "DELETE");
    // Smallest, largest, widest, fewest and most are taken by position, so the names hold only for
    // option lists in ascending order.
    const uint32_t smallest = options.sizes.front();
    const uint32_t largest = options.sizes.back();
    const uint32_t widest = options.windows.back();
    const int fewestApplications = options.applications.front();
    const int mostApplications = options.applications.back();
    // The comparisons and targets below use the first dispatcher alone; the storm tables show each
    // row whatever its dispatcher.
    const std::string &dispatcher = options.dispatchers.front();

    std::printf("\nTavelle benchmark: service %s, total %.0f s\n", options.service.c_str(),
        results.seconds);

    std::printf("\nDurable SQLite transactions (one-row update each, synchronous=FULL)\n");
    std::printf("  %-8s %12s %10s\n", "journal", "txn/s", "txns");
    // The error text, when there is one, follows the figures on the same line, set off by two
    // spaces.
    for (const SqliteRate &rate : results.sqlite)
        std::printf("  %-8s %12.0f %10llu%s%s\n", rate.journalMode.c_str(), rate.rate(),
            static_cast<unsigned long long>(rate.transactions), rate.error.empty() ? "" : "  ",
            rate.error.c_str());

    std::printf("\nEcho responder (one thread, recvmmsg/sendmmsg): the loopback limit\n");
    std::printf("  %9s %6s %4s %11s %8s %8s %8s %7s %7s\n", "radios", "window", "runs", "acks/s",
        "p50 ms", "p99 ms", "resends", "echo", "client");
    for (const EchoRow &row : results.echoes) {
        const StormResult &echo = row.storm;
        std::printf("  %9u %6u %4d %11.0f %8.2f %8.2f %8llu %7s %7s%s\n", echo.radios, echo.window,
            row.runs, echo.rate(), echo.p50Ms, echo.p99Ms,
            static_cast<unsigned long long>(echo.resends),
            percent(row.responderCpuSeconds, echo.seconds).c_str(),
            percent(echo.clientCpuSeconds, echo.seconds).c_str(), echo.capped ? "  CAPPED" : "");
    }

    // The columns from ÷echo to ÷apps0 are quotients of this row's rate and a baseline: the echo
    // responder, the SQLite DELETE rate, the smallest N and the fewest applications.
    std::printf("\nRegistration storms against the service (fresh, empty registry each)\n");
    std::printf("  %9s %6s %4s %4s %-10s %4s %11s %8s %8s %7s %7s %7s | %6s %7s %6s %6s | %s\n",
        "radios", "window", "apps", "loop", "store", "runs", "acks/s", "p50 ms", "p99 ms",
        "resends", "svc", "client", "÷echo", "÷SQLite", "÷N0", "÷apps0", "applications");
    for (const StormRow &row : results.storms) {
        if (!row.started) {
            std::printf("  %9u %6u %4d %4s %-10s  service did not start\n", row.radios, row.window,
                row.applications, row.dispatcher.c_str(), storeName(row.store));
            continue;
        }
        const StormResult &storm = row.storm;
        // The echo baseline must have the same size and window, since both shape the rate the
        // loopback allows.
        const StormResult *echo = findEcho(results, row.radios, row.window);
        // Only the size differs from the current row, so the quotient shows the effect of N alone.
        // A row of the smallest size normally finds itself and shows 1.00.
        const StormRow *small
            = findStorm(results, smallest, row.window, row.applications, row.dispatcher, row.store);
        // Here only the application count differs; the baseline is the first count in the options,
        // which need not be zero.
        const StormRow *plain = findStorm(
            results, row.radios, row.window, fewestApplications, row.dispatcher, row.store);
        // A baseline that was not found is passed as 0, which ratio() prints as "-", so a missing
        // run leaves a gap in its column and not a false number.
        std::printf("  %9u %6u %4d %4s %-10s %4d %11.0f %8.2f %8.2f %7llu %7s %7s | %6s %7s %6s "
                    "%6s | %s%s\n",
            row.radios, row.window, row.applications, row.dispatcher.c_str(), storeName(row.store),
            row.runs, storm.rate(), storm.p50Ms, storm.p99Ms,
            static_cast<unsigned long long>(storm.resends),
            percent(row.serviceCpuSeconds, storm.seconds).c_str(),
            percent(storm.clientCpuSeconds, storm.seconds).c_str(),
            ratio(storm.rate(), echo ? echo->rate() : 0).c_str(),
            ratio(storm.rate(), sqliteDelete).c_str(),
            ratio(storm.rate(), small ? small->storm.rate() : 0).c_str(),
            ratio(storm.rate(), plain ? plain->storm.rate() : 0).c_str(),
            applicationsText(row).c_str(), storm.capped ? "  CAPPED" : "");
    }

    // Which thread limits a storm: one near 100% is saturated. Drops are registrations the
    // receive buffer had no room for, each resent by its radio after 2 s.
    std::printf("\nService threads during each storm (CPU time over the storm's time)\n");
    std::printf("  %9s %6s %4s %4s %-10s %8s | %s\n", "radios", "window", "apps", "loop", "store",
        "dropped", "threads");
    for (const StormRow &row : results.storms) {
        if (!row.started)
            continue;
        std::string threads;
        // busy is already a fraction of the storm's time, hence the whole of 1: 0.97 prints as
        // 97%.
        for (const auto &[name, busy] : row.threadBusy)
            threads += (threads.empty() ? "" : "  ") + name + " " + percent(busy, 1);
        std::printf("  %9u %6u %4d %4s %-10s %8llu | %s\n", row.radios, row.window,
            row.applications, row.dispatcher.c_str(), storeName(row.store),
            static_cast<unsigned long long>(row.receiveDrops), threads.c_str());
    }

    std::printf("\nWith N radios stored (after the storm of N at window %u)\n", widest);
    // The primed columns, RSS' and B'/radio, are taken after the restart that loaded the radios
    // from the store; the plain ones are from before it.
    std::printf("  %9s %-10s %9s %9s %9s %9s %8s %9s %8s %8s %9s\n", "radios", "store", "start s",
        "answer s", "RSS0 MiB", "RSS MiB", "B/radio", "RSS' MiB", "B'/radio", "dump s",
        "dump MB/s");
    // Memory is converted from KiB to MiB by 1024, while the dump rate uses decimal megabytes:
    // 60000000 bytes in 0.5 s are 120.0 MB/s. A dump without a positive time shows 0 and is not
    // divided.
    for (const StoredRow &row : results.stored)
        std::printf("  %9u %-10s %9.3f %9.3f %9.1f %9.1f %8.0f %9.1f %8.0f %8.3f %9.1f%s\n",
            row.radios, storeName(row.store), row.startSeconds, row.firstAckSeconds,
            row.rssEmptyKiB / 1024.0, row.rssFullKiB / 1024.0, row.bytesPerRadio(),
            row.rssReloadedKiB / 1024.0, row.bytesPerLoadedRadio(), row.dump.seconds,
            row.dump.seconds > 0 ? row.dump.count.bytes / row.dump.seconds / 1e6 : 0,
            row.dump.complete ? "" : "  DUMP INCOMPLETE");

    // Set with the first row printed, so the heading appears once, and not at all when no row has
    // a copy.
    bool copied = false;
    for (const StoredRow &row : results.stored) {
        // The copy to the file decides whether the row is shown; a missing copy the other way
        // appears as "-" in its column.
        if (row.copyToFile.seconds < 0)
            continue;
        if (!copied)
            std::printf("\ntavelle --copy-database, seconds (each target new and empty)\n  %9s "
                        "%22s %22s\n",
                "radios", "PostgreSQL -> tvl.db", "tvl.db -> PostgreSQL");
        copied = true;
        std::printf("  %9u %22s %22s\n", row.radios, copyText(row.copyToFile).c_str(),
            copyText(row.copyFromFile).c_str());
        for (const CopyTiming *copy : { &row.copyToFile, &row.copyFromFile })
            if (!copy->summary.empty())
                std::printf("            %s\n", copy->summary.c_str());
    }

    // The stores are compared at the fewest applications, the same load as the main targets use.
    printEngines(results, largest, widest, fewestApplications, dispatcher);

    if (!results.orderStorms.empty()) {
        // The heading takes its size, window and SQLite group from the first row, so it describes
        // the table only while the rows share them.
        const OrderStorm &first = results.orderStorms.front();
        std::printf("\nNew and known radios, in ESN and in random order (N=%u, window %u; known: "
                    "the service restarted on the database of the first storm; SQLite alone: "
                    "the same rows and statements, groups of %u, one thread)\n",
            first.radios, first.window, first.sqlite.group);
        std::printf("  %-14s %11s %8s %8s %8s %6s %6s | %13s %7s\n", "storm", "acks/s", "p50 ms",
            "p99 ms", "resends", "svc", "÷echo", "SQLite rows/s", "÷SQLite");
        // One echo run serves as the baseline for the whole table, because the heading gives a
        // single size and window.
        const StormResult *echo = findEcho(results, first.radios, first.window);
        for (const OrderStorm &row : results.orderStorms) {
            const std::string name
                = std::string(row.known ? "known" : "new") + "/" + orderName(row.order);
            if (!row.started) {
                std::printf("  %-14s  service did not start\n", name.c_str());
                continue;
            }
            // The storm's rate is divided twice: by the echo rate, and by the rate SQLite reached
            // alone in the same row. The temporary string with SQLite's error lives until the
            // printf call is over, so its c_str() stays valid that long.
            std::printf("  %-14s %11.0f %8.2f %8.2f %8llu %6s %6s | %13.0f %7s%s%s\n", name.c_str(),
                row.storm.rate(), row.storm.p50Ms, row.storm.p99Ms,
                static_cast<unsigned long long>(row.storm.resends),
                percent(row.serviceCpuSeconds, row.storm.seconds).c_str(),
                ratio(row.storm.rate(), echo ? echo->rate() : 0).c_str(), row.sqlite.rate(),
                ratio(row.storm.rate(), row.sqlite.rate()).c_str(),
                row.storm.capped ? "  CAPPED" : "",
                row.sqlite.error.empty() ? "" : ("  SQLite: " + row.sqlite.error).c_str());
        }
    }

    std::printf("\nTargets (N=%u, window %u, unless named)\n", largest, widest);
    // The general targets hold for the first store; the PostgreSQL ones follow.
    const std::string &store = options.stores.front();
    // These pointers may each be null, because a storm was not run or its service did not start;
    // the targets below test them and pass -1 for what is missing.
    const StormRow *main
        = findStorm(results, largest, widest, fewestApplications, dispatcher, store);
    const StormResult *mainEcho = findEcho(results, largest, widest);
    const StormRow *small
        = findStorm(results, smallest, widest, fewestApplications, dispatcher, store);
    const StormRow *busy = findStorm(results, largest, widest, mostApplications, dispatcher, store);
    const StoredRow *stored = findStored(results, largest, store);
    // -1 and not 0, since a storm that acknowledged nothing has a real rate of 0.
    const double mainRate = main ? main->storm.rate() : -1;
    char name[96];
    std::snprintf(name, sizeof name, "storm rate / echo rate");
    // A storm at 45000 acks/s against an echo of 150000 gives 0.30.
    target(name, ">= 0.3", mainEcho && main ? mainRate / mainEcho->rate() : -1, 0.3, true, "%.2f");
    std::snprintf(name, sizeof name, "storm rate / durable SQLite txn rate (DELETE)");
    target(
        name, ">= 20", main && sqliteDelete > 0 ? mainRate / sqliteDelete : -1, 20, true, "%.1f");
    // With a single size the label cannot name two different ones, so it describes the comparison
    // in words; the value is then n/a.
    if (smallest == largest)
        std::snprintf(name, sizeof name, "storm rate at the largest N / at the smallest");
    else
        std::snprintf(name, sizeof name, "storm rate at N=%u / at N=%u", largest, smallest);
    // With one size both lookups return the same row, and its quotient of 1 would count as a PASS
    // that tested nothing. Comparing the pointers turns that case into n/a.
    target(name, ">= 0.8", main && small && small != main ? mainRate / small->storm.rate() : -1,
        0.8, true, "%.2f");
    if (mostApplications == fewestApplications)
        std::snprintf(name, sizeof name, "storm rate with applications / without");
    else
        std::snprintf(name, sizeof name, "storm rate with %d applications / with %d",
            mostApplications, fewestApplications);
    // The rate with the most applications is on top: 42000 against 60000 without gives 0.70. As
    // above, a single application count finds the same row twice and shows n/a.
    target(name, ">= 0.7", main && busy && busy != main ? busy->storm.rate() / mainRate : -1, 0.7,
        true, "%.2f");
    std::snprintf(name, sizeof name, "start-up with %u radios stored, seconds", largest);
    // For an upper bound the -1 of a missing row would lie below the limit; target() tests for
    // negative values first, so it does not pass.
    target(name, "< 5", stored ? stored->startSeconds : -1, 5, false, "%.3f");
    std::snprintf(name, sizeof name, "resident bytes per radio");
    target(name, "< 512", stored ? stored->bytesPerRadio() : -1, 512, false, "%.0f");
    // These targets appear only when a PostgreSQL storm started; without one the section is left
    // out and not filled with n/a.
    if (const StormRow *server
        = findStorm(results, largest, widest, fewestApplications, dispatcher, "postgresql")) {
        const StormRow *file
            = findStorm(results, largest, widest, fewestApplications, dispatcher, "sqlite");
        const StoredRow *serverStored = findStored(results, largest, "postgresql");
        // Without a tvl.db storm at the same settings there is nothing to divide by, so this line
        // alone shows n/a.
        target("PostgreSQL storm rate / tvl.db storm rate", ">= 0.5",
            file ? server->storm.rate() / file->storm.rate() : -1, 0.5, true, "%.2f");
        std::snprintf(name, sizeof name, "start-up with %u radios in PostgreSQL, seconds", largest);
        target(name, "< 3", serverStored ? serverStored->startSeconds : -1, 3, false, "%.3f");
        target("resident bytes per radio, PostgreSQL", "< 400",
            serverStored ? serverStored->bytesPerRadio() : -1, 400, false, "%.0f");
    }

    // The client is not what limits a storm when it drove the echo responder much faster, and
    // was mostly idle against the service.
    if (main && mainEcho) {
        // The lower bounds in both divisions keep a storm with no acknowledgements or no duration
        // from dividing by zero.
        const double headroom = mainEcho->rate() / std::max(mainRate, 1.0);
        // This busy is a fraction of the storm's time and hides the row pointer of the same name
        // above.
        const double busy = main->storm.clientCpuSeconds / std::max(main->storm.seconds, 1e-9);
        // Both conditions must hold: an echo rate of 300000 over a storm rate of 100000 gives
        // 3.0x, which is OK at 35% busy but not at 60%.
        std::printf("  %-58s %9.1fx  %-9s %s\n",
            "client check: echo rate / storm rate (client busy)", headroom, ">= 2",
            headroom >= 2 && busy < 0.5 ? "OK" : "CLIENT MAY LIMIT");
        std::printf("  %-58s %9.0f%%\n", "  client thread busy during the storm", 100 * busy);
    }

    bool noted = false;
    // Captures noted by reference, so the heading comes before the first note only and a run
    // without remarks prints none.
    auto note = [&noted](const std::string &text) {
        if (!noted)
            std::printf("\nNotes\n");
        noted = true;
        std::printf("  %s\n", text.c_str());
    };
    // Rows that did not start are not skipped here, so errors counted for such a service still
    // reach the reader.
    for (const StormRow &row : results.storms) {
        // Names the storm a note belongs to, in a form like "N=1000 W=64 apps=0", followed by the
        // dispatcher and the store.
        const std::string which = "N=" + std::to_string(row.radios)
            + " W=" + std::to_string(row.window) + " apps=" + std::to_string(row.applications) + " "
            + row.dispatcher + " " + storeName(row.store) + ": ";
        if (row.storm.capped)
            note(which + "capped at " + std::to_string(int(options.capSeconds)) + " s with "
                + std::to_string(row.storm.acked) + " of " + std::to_string(row.radios)
                + " acknowledged");
        if (row.storm.misaddressed > 0 || row.storm.foreign > 0)
            note(which + std::to_string(row.storm.misaddressed)
                + " acknowledgements to another address, " + std::to_string(row.storm.foreign)
                + " unexpected datagrams");
        // Only the number of errors and the first text are given, which keeps a storm with
        // thousands of errors to one line.
        if (row.serviceErrors > 0)
            note(which + "the service logged " + std::to_string(row.serviceErrors)
                + " errors, first: " + row.firstError);
    }
    // These rows carry their cap mark in their own table, so only the service's errors are noted
    // here.
    for (const OrderStorm &row : results.orderStorms)
        if (row.serviceErrors > 0)
            note(std::string(row.known ? "known" : "new") + "/" + orderName(row.order)
                + ": the service logged " + std::to_string(row.serviceErrors)
                + " errors, first: " + row.firstError);
    std::printf("\n");
    // Output to a file or a pipe is buffered in full, so the flush gets the report out before the
    // program goes on.
    std::fflush(stdout);
}

} // namespace Bench
