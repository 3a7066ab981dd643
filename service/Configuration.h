#pragma once

#include "service/ProtectionSettings.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>

namespace TVL {

// The configuration in tvl.cfg, read by the long-standing rules (keys at the top level, the low
// 16 bits of a port, a value that is not a number reads as 0, a missing file or key gives the
// default) and checked on the way: every key whose value those rules had to bend, every key the
// service does not know and every reason the file itself could not be used is a problem, one
// Warning text each, naming the key, the value given and the value used.
class Configuration
{
public:
    static constexpr quint32 DefaultMinimumDiscoveryPeriod = 30;
    static constexpr quint16 DefaultPort = 9361;

    // Reads the INI file at path; never creates or writes it.
    static Configuration read(const QString &path);

    // The Information record of a start: the file read, or that none was and the defaults apply.
    QString sourceText() const;
    // The effective values, one "key=value (unit)" line each, for people.
    QString effectiveText() const;

    QString path;
    // Whether the file was there and could be read as a file.
    bool fileRead = false;
    quint32 minimumDiscoveryPeriod = DefaultMinimumDiscoveryPeriod;
    quint16 radioRegistrationPort = DefaultPort;
    quint16 applicationPort = DefaultPort;
    // The metrics endpoint: off unless metricsPort is given; on the loopback address unless
    // metricsAddress names another.
    std::optional<quint16> metricsPort;
    QHostAddress metricsAddress = QHostAddress(QHostAddress::LocalHost);
    // Who may reach the service and how much of it they may take. A bad value never opens
    // more than the default: an address that is not one binds nothing, a network list keeps
    // only the prefixes it names correctly, a maximum that is not a positive number keeps its
    // default.
    ProtectionSettings protection;
    QStringList problems;
};

} // namespace TVL
