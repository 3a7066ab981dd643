/*
 * Settles the path of tvl.cfg at construction and looks ports up in it on request.
 */
#include "ServiceConfiguration.h"

#include <QSettings>

namespace TVL {

namespace {

constexpr quint16 DefaultPort = 9361;

} // namespace

ServiceConfiguration::ServiceConfiguration(const QString &dataRoot)
{
    QString root = dataRoot.isEmpty() ? qEnvironmentVariable("TAVELLE_DATA_ROOT") : dataRoot;
    // The variable unset and set to nothing look alike here; both fall back to /var/lib.
    if (root.isEmpty())
        root = QStringLiteral("/var/lib");
    file = root + QStringLiteral("/Kestrane/Tavelle/tvl.cfg");
}

QString ServiceConfiguration::path() const
{
    return file;
}

quint16 ServiceConfiguration::port(const QString &key) const
{
    const QSettings settings(file, QSettings::IniFormat);
    return quint16(settings.value(key, DefaultPort).toUInt());
}

} // namespace TVL
