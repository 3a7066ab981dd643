#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Bench {

// The command line of tavelle-bench.
struct BenchOptions
{
    std::string service;
    std::vector<uint32_t> sizes { 10000, 1000000 };
    std::vector<uint32_t> windows { 64, 1024 };
    std::vector<int> applications { 0, 16 };
    // Longest a storm may run, in seconds.
    double capSeconds = 300;
    // How long each SQLite journal mode is measured, in seconds.
    double sqliteSeconds = 3;
    // Parent of the temporary data roots.
    std::string temporaryParent;

    // Parses argv; on --help or an error, prints to standard error what to say and returns
    // nothing. argv[0] gives the default service path: "tavelle" beside the benchmark.
    static std::optional<BenchOptions> parse(int argc, char **argv, int &exitCode);
};

} // namespace Bench
