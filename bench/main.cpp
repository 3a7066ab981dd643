#include "BenchOptions.h"
#include "Benchmark.h"
#include "Figures.h"
#include "Plots.h"
#include "PostgresqlCluster.h"
#include "Report.h"
#include "ServiceUnderTest.h"

#include <QCoreApplication>

#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace {

// An interrupted run takes the service and the PostgreSQL server it started with it.
void interrupted(int)
{
    const pid_t pid = Bench::currentServicePid.load();
    if (pid > 0)
        ::kill(pid, SIGKILL);
    // The server's immediate shutdown: it ends its own processes too.
    const pid_t server = Bench::currentClusterPid.load();
    if (server > 0)
        ::kill(server, SIGQUIT);
    ::_exit(130);
}

} // namespace

int main(int argc, char **argv)
{
    int exitCode = 0;
    const std::optional<Bench::BenchOptions> options
        = Bench::BenchOptions::parse(argc, argv, exitCode);
    if (!options)
        return exitCode;
    if (::access(options->service.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "%s: no service binary at %s (use --service PATH)\n", argv[0],
            options->service.c_str());
        return 2;
    }
    // The console users' event loop, on a thread of its own, needs the application object.
    QCoreApplication application(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGINT, interrupted);
    ::signal(SIGTERM, interrupted);

    Bench::BenchResults results;
    if (!Bench::Benchmark(*options).run(results))
        return 1;
    Bench::Report::print(*options, results);
    bool written = true;
    if (!options->outputDirectory.empty())
        written = Bench::Figures::write(options->outputDirectory, *options, results);
    if (!options->plotDirectory.empty())
        written = Bench::Plots::draw(options->plotDirectory, *options, results) && written;
    for (const Bench::StormRow &row : results.storms)
        if (!row.started)
            return 1;
    return written ? 0 : 1;
}
