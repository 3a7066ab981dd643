#include "service/Configuration.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QVariant>

#include <algorithm>

#include <limits>
#include <type_traits>

namespace TVL {

namespace {

const QString PeriodKey = QStringLiteral("minimumDiscoveryPeriod");
const QString RadioPortKey = QStringLiteral("radioRegistrationPort");
const QString ApplicationPortKey = QStringLiteral("applicationPort");
const QString MetricsPortKey = QStringLiteral("metricsPort");
const QString MetricsAddressKey = QStringLiteral("metricsAddress");
const QString RadioAddressKey = QStringLiteral("radioAddress");
const QString ApplicationAddressKey = QStringLiteral("applicationAddress");
const QString RadioNetworksKey = QStringLiteral("radioNetworks");
const QString ApplicationNetworksKey = QStringLiteral("applicationNetworks");
const QString MaximumApplicationsKey = QStringLiteral("maximumApplications");
const QString MaximumQueuedBytesKey = QStringLiteral("maximumQueuedBytes");
const QString MaximumRadiosKey = QStringLiteral("maximumRadios");
const QString MaximumRediscoveryRateKey = QStringLiteral("maximumRediscoveryRate");

// The value as the file gives it: an INI value with a comma reads as a list.
QString givenText(const QVariant &value)
{
    if (value.metaType().id() == QMetaType::QStringList)
        return value.toStringList().join(u',');
    return value.toString();
}

// What is wrong with a value the unsigned reading took as used, or empty when nothing is.
// limit is the largest value the key holds; the caller names what happens beyond it.
QString valueProblem(const QVariant &value, quint64 limit)
{
    bool number = false;
    value.toUInt(&number);
    const QString text = givenText(value).trimmed();
    if (!number) {
        const bool negative = text.startsWith(u'-') && text.size() > 1
            && std::all_of(text.begin() + 1, text.end(), [](QChar c) { return c.isDigit(); });
        return negative ? QStringLiteral("is negative") : QStringLiteral("is not a number");
    }
    if (text.toULongLong() > limit)
        return QStringLiteral("is out of range (0 to %1)").arg(limit);
    return QString();
}

QString warning(const QString &key, const QVariant &value, const QString &problem, quint64 used,
    const QString &consequence)
{
    return QStringLiteral("Configuration key %1: the value '%2' %3; %4 is used%5")
        .arg(key, givenText(value), problem)
        .arg(used)
        .arg(consequence);
}

QString addressText(const QHostAddress &address)
{
    if (address.isNull())
        return QStringLiteral("(none: the socket is not bound)");
    if (address == QHostAddress(QHostAddress::AnyIPv4))
        return QStringLiteral("0.0.0.0 (every IPv4 address)");
    return address.toString();
}

} // namespace

Configuration Configuration::read(const QString &path)
{
    Configuration configuration;
    configuration.path = path;
    const QFileInfo file(path);
    if (!file.exists())
        return configuration;
    if (file.isDir()) {
        configuration.problems.append(
            QStringLiteral("Configuration file %1 is a directory: the defaults apply").arg(path));
        return configuration;
    }
    if (QFile probe(path); !probe.open(QIODevice::ReadOnly)) {
        configuration.problems.append(
            QStringLiteral("Configuration file %1 cannot be read (%2): the defaults apply")
                .arg(path, probe.errorString()));
        return configuration;
    }
    configuration.fileRead = true;

    QSettings settings(path, QSettings::IniFormat);
    if (settings.status() == QSettings::FormatError)
        configuration.problems.append(
            QStringLiteral("Configuration file %1 is not a valid INI file: what could be read "
                           "of it is used")
                .arg(path));

    if (const QVariant value = settings.value(PeriodKey); value.isValid()) {
        configuration.minimumDiscoveryPeriod = value.toUInt();
        const QString problem = valueProblem(value, std::numeric_limits<quint32>::max());
        const QString unpaced = configuration.minimumDiscoveryPeriod == 0
            ? QStringLiteral(": probes will not be paced")
            : QString();
        if (!problem.isEmpty())
            configuration.problems.append(
                warning(PeriodKey, value, problem, configuration.minimumDiscoveryPeriod, unpaced));
        else if (configuration.minimumDiscoveryPeriod == 0)
            configuration.problems.append(
                warning(PeriodKey, value, QStringLiteral("is 0 or less"), 0, unpaced));
    }
    quint16 metricsPort = 0;
    for (const auto &[key, port] :
        { std::pair { RadioPortKey, &configuration.radioRegistrationPort },
            std::pair { ApplicationPortKey, &configuration.applicationPort },
            std::pair { MetricsPortKey, &metricsPort } }) {
        const QVariant value = settings.value(key);
        if (!value.isValid())
            continue;
        *port = quint16(value.toUInt());
        const QString problem = valueProblem(value, std::numeric_limits<quint16>::max());
        if (!problem.isEmpty())
            configuration.problems.append(warning(key, value, problem, *port,
                *port == 0 ? QStringLiteral(": the system picks the port")
                           : QStringLiteral(", its low 16 bits")));
    }

    if (settings.contains(MetricsPortKey))
        configuration.metricsPort = metricsPort;
    if (const QVariant value = settings.value(MetricsAddressKey); value.isValid()) {
        const QHostAddress address(givenText(value).trimmed());
        if (address.isNull())
            configuration.problems.append(
                QStringLiteral("Configuration key %1: the value '%2' is not an IP address; %3 "
                               "is used")
                    .arg(MetricsAddressKey, givenText(value),
                        configuration.metricsAddress.toString()));
        else
            configuration.metricsAddress = address;
    }

    ProtectionSettings &protection = configuration.protection;
    for (const auto &[key, address] : { std::pair { RadioAddressKey, &protection.radioAddress },
             std::pair { ApplicationAddressKey, &protection.applicationAddress } }) {
        const QVariant value = settings.value(key);
        if (!value.isValid())
            continue;
        const QString text = givenText(value).trimmed();
        if (!address->setAddress(text) || address->protocol() != QAbstractSocket::IPv4Protocol) {
            configuration.problems.append(
                QStringLiteral("Configuration key %1: \"%2\" is not an IPv4 address; the "
                               "socket is not bound")
                    .arg(key, givenText(value)));
            *address = QHostAddress(QHostAddress::Null);
        }
    }
    for (const auto &[key, networks] : { std::pair { RadioNetworksKey, &protection.radioNetworks },
             std::pair { ApplicationNetworksKey, &protection.applicationNetworks } }) {
        const QVariant value = settings.value(key);
        if (!value.isValid())
            continue;
        // QSettings splits a value at its commas; blanks separate entries too.
        const QStringList entries = value.toStringList().join(u' ').split(u' ', Qt::SkipEmptyParts);
        QStringList errors;
        *networks = NetworkAllowlist::parse(entries, &errors);
        for (const QString &error : errors)
            configuration.problems.append(
                QStringLiteral("Configuration key %1: \"%2\" is not an IPv4 network prefix; "
                               "left out")
                    .arg(key, error));
    }
    const auto maximum = [&](const QString &key, auto &used) {
        const QVariant value = settings.value(key);
        if (!value.isValid())
            return;
        bool ok = false;
        const qint64 number = givenText(value).trimmed().toLongLong(&ok);
        if (!ok || number <= 0
            || number > qint64(std::numeric_limits<std::remove_reference_t<decltype(used)>>::max()))
            configuration.problems.append(
                QStringLiteral("Configuration key %1: the value '%2' is not a positive number; "
                               "%3 is used")
                    .arg(key, givenText(value))
                    .arg(used));
        else
            used = std::remove_reference_t<decltype(used)>(number);
    };
    maximum(MaximumApplicationsKey, protection.maximumApplications);
    maximum(MaximumQueuedBytesKey, protection.maximumQueuedBytes);
    maximum(MaximumRadiosKey, protection.maximumRadios);
    maximum(MaximumRediscoveryRateKey, protection.maximumRediscoveryRate);

    static const QStringList knownKeys { PeriodKey, RadioPortKey, ApplicationPortKey,
        MetricsPortKey, MetricsAddressKey, RadioAddressKey, ApplicationAddressKey, RadioNetworksKey,
        ApplicationNetworksKey, MaximumApplicationsKey, MaximumQueuedBytesKey, MaximumRadiosKey,
        MaximumRediscoveryRateKey };
    for (const QString &key : settings.childKeys()) {
        if (!knownKeys.contains(key))
            configuration.problems.append(
                QStringLiteral("Configuration key %1 is not known: the value '%2' is ignored")
                    .arg(key, givenText(settings.value(key))));
    }
    for (const QString &group : settings.childGroups()) {
        settings.beginGroup(group);
        const QStringList keys = settings.allKeys();
        settings.endGroup();
        configuration.problems.append(
            QStringLiteral("Configuration file %1: the keys under [%2] (%3) are not read; "
                           "the service reads keys at the top level only")
                .arg(path, group, keys.join(QStringLiteral(", "))));
    }
    return configuration;
}

QString Configuration::sourceText() const
{
    if (fileRead)
        return QStringLiteral("Configuration read from %1").arg(path);
    return QStringLiteral("No configuration read from %1: the defaults apply").arg(path);
}

QString Configuration::effectiveText() const
{
    return QStringLiteral("%1=%2 (seconds)\n%3=%4 (UDP)\n%5=%6 (TCP)\n%7=%8\n%9=%10\n")
               .arg(PeriodKey)
               .arg(minimumDiscoveryPeriod)
               .arg(RadioPortKey)
               .arg(radioRegistrationPort)
               .arg(ApplicationPortKey)
               .arg(applicationPort)
               .arg(MetricsPortKey,
                   metricsPort ? QStringLiteral("%1 (TCP, HTTP)").arg(*metricsPort)
                               : QStringLiteral("(not set: no metrics endpoint)"))
               .arg(MetricsAddressKey, metricsAddress.toString())
        + QStringLiteral("%1=%2\n%3=%4\n%5=%6\n%7=%8\n%9=%10\n")
              .arg(RadioAddressKey, addressText(protection.radioAddress))
              .arg(ApplicationAddressKey, addressText(protection.applicationAddress))
              .arg(RadioNetworksKey, protection.radioNetworks.text())
              .arg(ApplicationNetworksKey, protection.applicationNetworks.text())
              .arg(MaximumApplicationsKey)
              .arg(protection.maximumApplications)
        + QStringLiteral("%1=%2 (bytes)\n%3=%4\n%5=%6 (per second per application)\n")
              .arg(MaximumQueuedBytesKey)
              .arg(protection.maximumQueuedBytes)
              .arg(MaximumRadiosKey)
              .arg(protection.maximumRadios)
              .arg(MaximumRediscoveryRateKey)
              .arg(protection.maximumRediscoveryRate);
}

} // namespace TVL
