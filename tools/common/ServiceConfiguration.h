#pragma once

#include <QString>

#include <optional>

namespace TVL {

// The service's configuration file as the tools read it to find the service's ports: the
// tvl.cfg in <data root>/Kestrane/Tavelle, read the way the service reads it at its start.
class ServiceConfiguration
{
public:
    // dataRoot empty: $TAVELLE_DATA_ROOT, else /var/lib, as for the service.
    explicit ServiceConfiguration(const QString &dataRoot);

    // The configuration file's path.
    QString path() const;
    // The port under key ("radioRegistrationPort", "applicationPort"): 9361 when the file or
    // the key is missing, the value's low 16 bits, 0 for a value that is not a number.
    quint16 port(const QString &key) const;

private:
    QString file;
};

} // namespace TVL
