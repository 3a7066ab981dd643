#pragma once

#include "BenchOptions.h"
#include "Benchmark.h"

#include <string>

namespace Bench {

// The figures of a run drawn as SVG by gnuplot: acks-over-time.svg (acknowledgements per second
// over the storm's time, service against echo), latency.svg (the latency distribution of the
// same storms) and rate-vs-size.svg (the rate against the registry's size, per window, service
// and echo). Their data (Figures) and the gnuplot script, plots.gp, stay beside them.
class Plots
{
public:
    // Writes the data and the script into directory and runs gnuplot on it. False (with the
    // reason on standard error) when a file could not be written or gnuplot failed.
    static bool draw(
        const std::string &directory, const BenchOptions &options, const BenchResults &results);
};

} // namespace Bench
