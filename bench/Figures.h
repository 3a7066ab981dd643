#pragma once

#include "BenchOptions.h"
#include "Benchmark.h"

#include <string>

namespace Bench {

// The figures of a run as files for other programs: figures.json with every figure, and CSV
// tables (sqlite.csv, echoes.csv, storms.csv, stored.csv) plus the two series the plots draw,
// timeline.csv (acknowledgements per second over the storm's time, service and echo) and
// latency.csv (the latency distribution of the same two storms).
class Figures
{
public:
    // Writes the files into directory, which is created when missing. False (with the reason
    // on standard error) when a file could not be written.
    static bool write(
        const std::string &directory, const BenchOptions &options, const BenchResults &results);

    // The storm the series show: the largest size at the widest window with the fewest
    // applications, and the echo storm of the same size and window. Null when it did not run.
    static const StormRow *featuredStorm(const BenchOptions &options, const BenchResults &results);
    static const EchoRow *featuredEcho(const BenchOptions &options, const BenchResults &results);
};

} // namespace Bench
