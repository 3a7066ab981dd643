// tvl-watch: a client application of the Tavelle service's application stream, for operators
// and scripts.

#include "WatchClient.h"
#include "WatchOptions.h"
#include "service/BuildVersion.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tvl-watch"));
    const auto &v = TVL::buildVersion;
    QCoreApplication::setApplicationVersion(
        QStringLiteral("%1.%2.%3").arg(v.majorVersion).arg(v.minorVersion).arg(v.patchVersion));

    int exitCode = 0;
    const std::optional<TVL::WatchOptions> options
        = TVL::WatchOptions::parse(QCoreApplication::arguments(), exitCode);
    if (!options)
        return exitCode;

    TVL::WatchClient client(*options);
    QObject::connect(
        &client, &TVL::WatchClient::finished, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    client.start();
    return app.exec();
}
