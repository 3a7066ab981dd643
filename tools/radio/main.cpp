// tvl-radio: simulates radios that register with a Tavelle service, for load and integration
// tests.

#include "RadioOptions.h"
#include "RadioSimulator.h"
#include "ToolArguments.h"
#include "qtservice/SignalWatcher.h"
#include "service/VersionText.h"

#include <QCoreApplication>
#include <QTimer>

#include <sys/resource.h>

namespace {

// Every radio holds a socket of its own, which the default limit of open files (often 1024)
// would cut short.
void raiseFileLimit(int needed)
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= rlim_t(needed))
        return;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, rlim_t(needed));
    setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tvl-radio"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(TVL::VersionText));

    int exitCode = 0;
    const std::optional<TVL::RadioOptions> options
        = TVL::RadioOptions::parse(QCoreApplication::arguments(), exitCode);
    if (!options)
        return exitCode;
    // The sockets, the standard streams and a margin for Qt's own descriptors.
    raiseFileLimit(options->count + 64);

    // The watcher outlives the simulator, so that a simulator that ran out of descriptors has
    // given its sockets back before anything else is torn down.
    SignalWatcher signalWatcher;
    TVL::RadioSimulator simulator(*options);
    QObject::connect(
        &signalWatcher, &SignalWatcher::terminateRequested, &simulator, &TVL::RadioSimulator::stop);
    QObject::connect(&simulator, &TVL::RadioSimulator::finished, &app, &QCoreApplication::exit,
        Qt::QueuedConnection);
    if (!simulator.start())
        return 1;
    if (options->duration > 0)
        QTimer::singleShot(options->duration * 1000, &simulator, &TVL::RadioSimulator::stop);
    return app.exec();
}
