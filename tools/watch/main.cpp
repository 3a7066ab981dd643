// tvl-watch: a client application of the Tavelle service's application stream, for operators
// and scripts.

#include "WatchClient.h"
#include "WatchOptions.h"
#include "service/VersionText.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tvl-watch"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(TVL::VersionText));

    int exitCode = 0;
    const std::optional<TVL::WatchOptions> options
        = TVL::WatchOptions::parse(QCoreApplication::arguments(), exitCode);
    if (!options)
        return exitCode;

    // Created after app, because its socket and timers need the application object.
    TVL::WatchClient client(*options);
    // Queued, so that exit() runs inside the event loop: called before exec() it would have no
    // effect, and the slot that emitted finished() returns first.
    QObject::connect(
        &client, &TVL::WatchClient::finished, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    client.start();
    return app.exec();
}
