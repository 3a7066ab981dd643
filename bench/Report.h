#pragma once

#include "BenchOptions.h"
#include "Benchmark.h"

namespace Bench {

// Prints the tables of a run and each target figure as a ratio to its baseline of the same
// run, with PASS or MISS, to standard output.
class Report
{
public:
    static void print(const BenchOptions &options, const BenchResults &results);

private:
    // The run of --console-clients: its storms in pairs, their ratios and the queries.
    static void printConsole(const BenchOptions &options, const BenchResults &results);
};

} // namespace Bench
