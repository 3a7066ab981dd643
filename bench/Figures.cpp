/*
 * Turns the results of a benchmark run into one JSON document and a set of CSV tables. write()
 * opens the files one after another, streams the rows into them and checks for errors only at the
 * end, when it closes them all. The plotted series come from selected rows: featuredStorm() and
 * featuredEcho() pick one storm each for the timeline and latency tables, and rateSeries() groups
 * the rates by window. These selections read the first or last entry of the option lists, so those
 * lists must not be empty and their order matters.
 */
#include "Figures.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace Bench {

namespace {

// Upper limit on the rows of timeline.csv: the number of buckets per row is rounded up, so 101
// buckets are joined in pairs and give 51 rows.
constexpr size_t TimelinePoints = 100;

// A number as JSON has it: finite, or null.
std::string number(double value)
{
    // NaN is the one value that differs from itself. The bounds catch the infinities, and also
    // turn finite values beyond 1e300 into null. The CSV tables use this function too, so null can
    // appear there as well.
    if (!(value == value) || value > 1e300 || value < -1e300)
        return "null";
    std::ostringstream text;
    // Ten significant digits keep 1234567 whole, where the default of six would print 1.23457e+06.
    text.precision(10);
    text << value;
    return text.str();
}

std::string quoted(const std::string &text)
{
    std::string result = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            result += '\\';
            // The cast matters where char is signed: bytes from 0x80 up would be negative there
            // and be taken for control characters.
            result += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // The escape is six characters and a terminating null, so eight bytes are enough.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            result += escaped;
        } else {
            result += c;
        }
    }
    return result + '"';
}

// Gives the members without the surrounding braces, so that each caller can add its own fields to
// the same object.
std::string stormJson(const StormResult &storm)
{
    return "\"radios\":" + std::to_string(storm.radios)
        + ",\"window\":" + std::to_string(storm.window)
        + ",\"acked\":" + std::to_string(storm.acked) + ",\"ackRate\":" + number(storm.rate())
        + ",\"seconds\":" + number(storm.seconds) + ",\"p50Ms\":" + number(storm.p50Ms)
        + ",\"p99Ms\":" + number(storm.p99Ms) + ",\"resends\":" + std::to_string(storm.resends)
        + ",\"capped\":" + (storm.capped ? "true" : "false");
}

// An output file that remembers its path for the error message. A failed open is not reported at
// once: the stream stays in its failed state, ignores what is written and lets close() report it.
class File
{
public:
    File(const std::string &directory, const char *name) : path(directory + "/" + name)
    {
        out.open(path, std::ios::trunc);
    }
    std::ofstream out;

    bool close()
    {
        // Closing flushes the buffer, so a full disk may show only here; the state must be tested
        // after it, not before.
        out.close();
        if (out.fail()) {
            std::fprintf(
                stderr, "tavelle-bench: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
            return false;
        }
        return true;
    }

private:
    std::string path;
};

} // namespace

// Returns the first match as a pointer into results, so it is valid only while results lives and
// its storms are not changed. The first dispatcher and store in the options count as the featured
// ones.
const StormRow *Figures::featuredStorm(const BenchOptions &options, const BenchResults &results)
{
    // A row whose service did not start has no storm to show, so it is passed over even when its
    // settings match.
    for (const StormRow &row : results.storms)
        if (row.started && row.radios == options.sizes.back()
            && row.window == options.windows.back()
            && row.applications == options.applications.front()
            && row.dispatcher == options.dispatchers.front() && row.store == options.stores.front())
            return &row;
    return nullptr;
}

// Echo rows have no application, dispatcher or store to match, so size and window decide. The
// pointer has the same lifetime rule as that of featuredStorm().
const EchoRow *Figures::featuredEcho(const BenchOptions &options, const BenchResults &results)
{
    for (const EchoRow &row : results.echoes)
        if (row.storm.radios == options.sizes.back() && row.storm.window == options.windows.back())
            return &row;
    return nullptr;
}

// Builds up to two series per window, service before echo, in the order of options.windows. Plots
// numbers its lines by this order, so it must stay the same for the same input.
std::vector<Figures::RateSeries> Figures::rateSeries(
    const BenchOptions &options, const BenchResults &results)
{
    std::vector<RateSeries> all;
    for (const uint32_t window : options.windows) {
        const std::string ws = std::to_string(window);
        RateSeries service { "service, window " + ws, false, {} };
        for (const StormRow &row : results.storms)
            if (row.started && row.window == window
                && row.applications == options.applications.front()
                && row.dispatcher == options.dispatchers.front()
                && row.store == options.stores.front())
                service.points.emplace_back(row.radios, row.storm.rate());
        RateSeries echo { "echo, window " + ws, true, {} };
        for (const EchoRow &row : results.echoes)
            if (row.storm.window == window)
                echo.points.emplace_back(row.storm.radios, row.storm.rate());
        // The sort puts the points in ascending size whatever order the storms ran in; being
        // stable, it keeps repeated sizes in the order of their rows.
        for (RateSeries *series : { &service, &echo }) {
            std::stable_sort(series->points.begin(), series->points.end(),
                [](const auto &a, const auto &b) { return a.first < b.first; });
            // An empty series would shift the block numbers of the later ones. Two windows with
            // echo storms for only the second give three series: service, service, echo.
            if (!series->points.empty())
                all.push_back(std::move(*series));
        }
    }
    return all;
}

bool Figures::write(
    const std::string &directory, const BenchOptions &options, const BenchResults &results)
{
    // With an error code the call does not throw for a file system failure, and a directory that
    // exists already is not an error.
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        std::fprintf(stderr, "tavelle-bench: cannot make %s: %s\n", directory.c_str(),
            error.message().c_str());
        return false;
    }

    File json(directory, "figures.json");
    json.out << "{\"service\":" << quoted(options.service)
             << ",\"seconds\":" << number(results.seconds) << ",\n\"sqlite\":[";
    // Empty before the first element and a comma afterwards, so no list ends in a comma, which
    // JSON does not allow, and an empty list becomes []. It is reset before each list.
    const char *separator = "";
    for (const SqliteRate &rate : results.sqlite) {
        json.out << separator << "{\"journalMode\":" << quoted(rate.journalMode)
                 << ",\"transactionsPerSecond\":" << number(rate.rate()) << "}";
        separator = ",";
    }
    json.out << "],\n\"echoes\":[";
    separator = "";
    for (const EchoRow &row : results.echoes) {
        json.out << separator << "{" << stormJson(row.storm) << ",\"runs\":" << row.runs << "}";
        separator = ",\n";
    }
    json.out << "],\n\"storms\":[";
    separator = "";
    for (const StormRow &row : results.storms) {
        json.out << separator << "{" << stormJson(row.storm)
                 << ",\"applications\":" << row.applications << ",\"dispatcher\":\""
                 << row.dispatcher << "\",\"store\":\"" << row.store << "\""
                 << ",\"started\":" << (row.started ? "true" : "false") << ",\"runs\":" << row.runs
                 << ",\"applicationsComplete\":" << (row.applicationsComplete ? "true" : "false")
                 << ",\"serviceErrors\":" << row.serviceErrors << "}";
        separator = ",\n";
    }
    json.out << "],\n\"stored\":[";
    separator = "";
    for (const StoredRow &row : results.stored) {
        json.out << separator << "{\"radios\":" << row.radios << ",\"store\":\"" << row.store
                 << "\",\"startSeconds\":" << number(row.startSeconds)
                 << ",\"firstAckSeconds\":" << number(row.firstAckSeconds)
                 << ",\"bytesPerRadio\":" << number(row.bytesPerRadio())
                 << ",\"bytesPerLoadedRadio\":" << number(row.bytesPerLoadedRadio())
                 << ",\"dumpSeconds\":" << number(row.dump.seconds)
                 << ",\"copyToFileSeconds\":" << number(row.copyToFile.seconds)
                 << ",\"copyFromFileSeconds\":" << number(row.copyFromFile.seconds) << "}";
        separator = ",\n";
    }
    // The order storms go into this document only; no CSV table holds them.
    json.out << "],\n\"orderStorms\":[";
    separator = "";
    for (const OrderStorm &row : results.orderStorms) {
        json.out << separator << "{" << stormJson(row.storm)
                 << ",\"known\":" << (row.known ? "true" : "false") << ",\"order\":\""
                 << orderName(row.order) << "\",\"started\":" << (row.started ? "true" : "false")
                 << ",\"serviceErrors\":" << row.serviceErrors
                 << ",\"sqliteRowsPerSecond\":" << number(row.sqlite.rate())
                 << ",\"sqliteGroup\":" << row.sqlite.group << "}";
        separator = ",\n";
    }
    json.out << "]}\n";

    File sqlite(directory, "sqlite.csv");
    sqlite.out << "journal_mode,transactions_per_second\n";
    for (const SqliteRate &rate : results.sqlite)
        sqlite.out << rate.journalMode << "," << number(rate.rate()) << "\n";

    File echoes(directory, "echoes.csv");
    echoes.out << "radios,window,runs,acks_per_second,p50_ms,p99_ms,resends,capped\n";
    for (const EchoRow &row : results.echoes)
        echoes.out << row.storm.radios << "," << row.storm.window << "," << row.runs << ","
                   << number(row.storm.rate()) << "," << number(row.storm.p50Ms) << ","
                   << number(row.storm.p99Ms) << "," << row.storm.resends << ","
                   << (row.storm.capped ? 1 : 0) << "\n";

    File storms(directory, "storms.csv");
    // The header and the row below list the columns separately, so a column added to one must be
    // added to the other at the same place.
    storms.out << "radios,window,applications,started,runs,acks_per_second,p50_ms,p99_ms,resends,"
                  "capped,dispatcher,store\n";
    for (const StormRow &row : results.storms)
        storms.out << row.radios << "," << row.window << "," << row.applications << ","
                   << (row.started ? 1 : 0) << "," << row.runs << "," << number(row.storm.rate())
                   << "," << number(row.storm.p50Ms) << "," << number(row.storm.p99Ms) << ","
                   << row.storm.resends << "," << (row.storm.capped ? 1 : 0) << ","
                   << row.dispatcher << "," << row.store << "\n";

    File stored(directory, "stored.csv");
    stored.out << "radios,start_seconds,first_ack_seconds,bytes_per_radio,"
                  "bytes_per_loaded_radio,dump_seconds,store\n";
    for (const StoredRow &row : results.stored)
        stored.out << row.radios << "," << number(row.startSeconds) << ","
                   << number(row.firstAckSeconds) << "," << number(row.bytesPerRadio()) << ","
                   << number(row.bytesPerLoadedRadio()) << "," << number(row.dump.seconds) << ","
                   << row.store << "\n";

    // The two series, side by side: a bucket or quantile that one storm has and the other has
    // not is left empty.
    const StormRow *service = featuredStorm(options, results);
    const EchoRow *echo = featuredEcho(options, results);
    // A named empty vector lets both branches of the conditional refer to an existing object, so
    // the timeline is bound by reference and not copied. It has to outlive those references.
    const std::vector<uint32_t> none;
    const std::vector<uint32_t> &serviceTimeline = service ? service->storm.ackTimeline : none;
    const std::vector<uint32_t> &echoTimeline = echo ? echo->storm.ackTimeline : none;
    // Buckets joined so that the longer storm has about TimelinePoints of them: the service
    // acknowledges in groups, and at 10 ms a long storm's figure is all noise.
    const size_t buckets = std::max(serviceTimeline.size(), echoTimeline.size());
    // Rounded up: 250 buckets give (250 + 99) / 100 = 3 per row, hence 84 rows. The lower limit of
    // 1 keeps the loop's step from being zero.
    const size_t joined = std::max<size_t>(1, (buckets + TimelinePoints - 1) / TimelinePoints);
    const double bucketSeconds = joined * StormResult::TimelineBucketMs / 1000.0;
    // Adds up one group and divides by the time a full group spans. The end is clamped to the
    // timeline, so buckets past it count as no acknowledgements: with 250 buckets in threes, the
    // last row adds bucket 249 alone.
    const auto rate = [&](const std::vector<uint32_t> &timeline, size_t first) {
        uint64_t acks = 0;
        for (size_t i = first; i < std::min(first + joined, timeline.size()); ++i)
            acks += timeline[i];
        return number(acks / bucketSeconds);
    };
    File timeline(directory, "timeline.csv");
    timeline.out << "seconds,service_acks_per_second,echo_acks_per_second\n";
    for (size_t first = 0; first < buckets; first += joined) {
        // The time is the middle of the group, not its start: at 10 ms per bucket and three
        // joined, the second row is at (3 + 1.5) * 10 / 1000 = 0.045 s.
        timeline.out << number((first + joined / 2.0) * StormResult::TimelineBucketMs / 1000.0)
                     << ",";
        // Past the end of the shorter storm the field stays empty while its commas remain, so the
        // columns keep their places.
        if (first < serviceTimeline.size())
            timeline.out << rate(serviceTimeline, first);
        timeline.out << ",";
        if (first < echoTimeline.size())
            timeline.out << rate(echoTimeline, first);
        timeline.out << "\n";
    }

    const std::vector<double> noQuantiles;
    const std::vector<double> &serviceLatency
        = service ? service->storm.latencyQuantilesMs : noQuantiles;
    const std::vector<double> &echoLatency = echo ? echo->storm.latencyQuantilesMs : noQuantiles;
    File latency(directory, "latency.csv");
    latency.out << "fraction,service_ms,echo_ms\n";
    // Both ends are included, so there is one row more than LatencyQuantiles and the fractions run
    // from 0 to 1. The cast to double avoids an integer division, which would give 0 for all but
    // the last row.
    for (int i = 0; i <= StormResult::LatencyQuantiles; ++i) {
        latency.out << number(double(i) / StormResult::LatencyQuantiles) << ",";
        if (size_t(i) < serviceLatency.size())
            latency.out << number(serviceLatency[size_t(i)]);
        latency.out << ",";
        if (size_t(i) < echoLatency.size())
            latency.out << number(echoLatency[size_t(i)]);
        latency.out << "\n";
    }

    // Blocks two empty lines apart, as gnuplot's "index" counts them.
    File rates(directory, "rate-vs-size.csv");
    separator = "";
    for (const RateSeries &series : rateSeries(options, results)) {
        rates.out << separator << "# " << series.title << ": radios,acks_per_second\n";
        // Here rate is the point's own value and hides the lambda of that name above.
        for (const auto &[radios, rate] : series.points)
            rates.out << radios << "," << number(rate) << "\n";
        // A block ends with a line break already, so two more make the two empty lines.
        separator = "\n\n";
    }

    bool written = true;
    // close() stands before the && so that it runs for each file even after one has failed; the
    // other way round, later failures would go unreported.
    for (File *file : { &json, &sqlite, &echoes, &storms, &stored, &timeline, &latency, &rates })
        written = file->close() && written;
    return written;
}

} // namespace Bench
