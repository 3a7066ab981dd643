#pragma once

#include "BenchOptions.h"
#include "Benchmark.h"

#include <string>
#include <utility>
#include <vector>

namespace Bench {

// The figures of a run as files for other programs: figures.json with every figure, and CSV
// tables (sqlite.csv, echoes.csv, storms.csv, stored.csv) plus the series the plots draw,
// timeline.csv (acknowledgements per second over the storm's time, service and echo),
// latency.csv (the latency distribution of the same two storms) and rate-vs-size.csv (the rate
// against the registry's size, one block per line of the plot, in rateSeries() order).
class Figures
{
public:
    // One line of the rate against the size: its title and its points, (radios,
    // acknowledgements per second) in ascending size.
    struct RateSeries
    {
        std::string title;
        bool echo = false;
        std::vector<std::pair<uint32_t, double>> points;
    };

    // Writes the files into directory, which is created when missing. False (with the reason
    // on standard error) when a file could not be written.
    static bool write(
        const std::string &directory, const BenchOptions &options, const BenchResults &results);

    // The storm the series show: the largest size at the widest window with the fewest
    // applications, and the echo storm of the same size and window. Null when it did not run.
    static const StormRow *featuredStorm(const BenchOptions &options, const BenchResults &results);
    static const EchoRow *featuredEcho(const BenchOptions &options, const BenchResults &results);
    // The lines of the rate against the size, those with points only: per window, the service's
    // storms with the fewest applications on the first dispatcher, and the echo storms. Each is
    // a series of its own, so that the rows of other storms between them do not break it.
    static std::vector<RateSeries> rateSeries(
        const BenchOptions &options, const BenchResults &results);
};

} // namespace Bench
