#pragma once

#include "ArrivalOrder.h"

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
    // The event dispatchers the service runs with, each storm once with each in turn: "glib"
    // (Qt's default on Linux) and "unix" (Qt's own, chosen by QT_NO_GLIB=1).
    std::vector<std::string> dispatchers { "glib" };
    // The stores the service keeps its radios in, each storm once with each in turn: "sqlite"
    // (tvl.db) and "postgresql" (a throw-away server the benchmark starts itself).
    std::vector<std::string> stores { "sqlite" };
    // The four storms of new and known radios at the largest size, on tvl.db.
    bool orderStorms = true;
    // The order in which the radios of the storms on an empty registry first register.
    ArrivalOrder order = ArrivalOrder::Esn;
    // Longest a storm may run, in seconds.
    double capSeconds = 300;
    // How long each SQLite journal mode is measured, in seconds.
    double sqliteSeconds = 3;
    // Parent of the temporary data roots.
    std::string temporaryParent;
    // The service's port for both its sockets; 0 picks a free one for each service.
    uint16_t port = 0;
    // Where the figures go as JSON and CSV files, and where the SVG figures go; empty for none.
    std::string outputDirectory;
    std::string plotDirectory;
    // Above 0, the run measures the console's cost instead: storms at the largest size and the
    // widest window without and with this many console users, in pairs, and the console's
    // queries over HTTP after them.
    int consoleClients = 0;
    int consolePairs = 2;

    // Parses argv; on --help or an error, prints to standard error what to say and returns
    // nothing. argv[0] gives the default service path: "tavelle" beside the benchmark.
    static std::optional<BenchOptions> parse(int argc, char **argv, int &exitCode);
};

} // namespace Bench
