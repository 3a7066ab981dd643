/*
 * Renders radio records as text for people or as JSON, one compact object per line. Both the
 * registry table and the change lines take their cells from columns() and are laid out by
 * joinPadded(); they differ in where the widths come from, measured for a table and fixed for a
 * change line. The summaries share one count per availability. Nothing is printed or kept here:
 * each function returns its text with the line ends included.
 */
#include "StatusFormat.h"

#include "ToolArguments.h"
#include "base/IdentifierText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>
#include <map>

namespace TVL {

namespace {

// The widest text of each column, so change lines align without knowing the registry.
constexpr int EsnWidth = 16;
// The text beside it has 15 + 1 + 14 + 1 + 15 = 46 characters, spaces included.
constexpr int SuidWidth = 46; // "{WACN: 0xFFFFF, System: 0xFFF, Unit: 0xFFFFFF}"
// Four groups of three digits and three dots.
constexpr int AddressWidth = 15;
// The length of "Deregistered".
constexpr int AvailabilityWidth = 12;
// The length of "secondary".
constexpr int RegistrationWidth = 9;

// The order of these six cells must match the heading in registryTable() and the widths in
// changeLine(). Address 0 and an empty service list become "-", so no cell is left blank.
QStringList columns(const RadioStatusRecord &radio)
{
    QStringList services;
    for (quint8 service : radio.services)
        services.append(QString::number(service));
    return { esnToString(radio.esn), suidToString(radio.suid),
        radio.address ? ipv4ToString(radio.address) : QStringLiteral("-"),
        availabilityName(radio.availability),
        radio.secondary ? QStringLiteral("secondary") : QStringLiteral("primary"),
        services.isEmpty() ? QStringLiteral("-") : services.join(u',') };
}

// widths needs an entry for each cell but the last, which is not padded so that lines carry no
// trailing spaces. leftJustified() does not cut a longer text.
QString joinPadded(const QStringList &cells, const std::vector<qsizetype> &widths)
{
    QString line;
    for (qsizetype i = 0; i < cells.size(); ++i) {
        const bool last = i + 1 == cells.size();
        line += last ? cells[i] : cells[i].leftJustified(widths[size_t(i)]) + QStringLiteral("  ");
    }
    return line + u'\n';
}

// The availabilities in the order a summary lists them, the healthy first.
constexpr quint8 SummaryOrder[] = { Registered, Unconfirmed, Lost, Deregistered };

std::map<quint8, qsizetype> countByAvailability(const std::vector<RadioStatusRecord> &radios)
{
    // The four known values start at zero, so a summary lists them even when no radio has them,
    // and summaryTable() can use at() without a missing key.
    std::map<quint8, qsizetype> counts;
    for (quint8 availability : SummaryOrder)
        counts[availability] = 0;
    for (const RadioStatusRecord &radio : radios)
        ++counts[radio.availability];
    return counts;
}

} // namespace

QString availabilityName(quint8 availability)
{
    switch (availability) {
    case Deregistered:
        return QStringLiteral("Deregistered");
    case Lost:
        return QStringLiteral("Lost");
    case Unconfirmed:
        return QStringLiteral("Unconfirmed");
    case Registered:
        return QStringLiteral("Registered");
    default:
        return QStringLiteral("Unknown (%1)").arg(availability);
    }
}

// Takes the list by value, so sorting leaves the caller's order alone.
QString registryTable(std::vector<RadioStatusRecord> radios)
{
    std::sort(radios.begin(), radios.end(),
        [](const RadioStatusRecord &a, const RadioStatusRecord &b) { return a.esn < b.esn; });
    const QStringList heading = { QStringLiteral("ESN"), QStringLiteral("SUID"),
        QStringLiteral("ADDRESS"), QStringLiteral("AVAILABILITY"), QStringLiteral("REGISTRATION"),
        QStringLiteral("SERVICES") };
    std::vector<QStringList> rows;
    rows.reserve(radios.size());
    std::vector<qsizetype> widths;
    // Starting from the headings keeps a column at least as wide as its title, also when there are
    // no radios.
    for (const QString &cell : heading)
        widths.push_back(cell.size());
    for (const RadioStatusRecord &radio : radios) {
        rows.push_back(columns(radio));
        for (qsizetype i = 0; i < rows.back().size(); ++i)
            widths[size_t(i)] = std::max(widths[size_t(i)], rows.back()[i].size());
    }

    QString table = joinPadded(heading, widths);
    for (const QStringList &row : rows)
        table += joinPadded(row, widths);
    table += radios.size() == 1 ? QStringLiteral("1 radio\n")
                                : QStringLiteral("%1 radios\n").arg(radios.size());
    return table;
}

QString changeLine(const RadioStatusRecord &radio, const QDateTime &time)
{
    QStringList cells = columns(radio);
    cells.prepend(time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")));
    // 23 is the length of the time format above. The seven cells get six widths, as the services
    // come last.
    return joinPadded(
        cells, { 23, EsnWidth, SuidWidth, AddressWidth, AvailabilityWidth, RegistrationWidth });
}

QString jsonLine(const RadioStatusRecord &radio, const std::optional<QDateTime> &time)
{
    QJsonArray services;
    for (quint8 service : radio.services)
        services.append(int(service));
    // QJsonObject keeps its keys sorted, so the order written here does not shape the output. An
    // address of 0 becomes null.
    QJsonObject object {
        { QStringLiteral("esn"), esnToString(radio.esn) },
        { QStringLiteral("suid"), suidToHex(radio.suid) },
        { QStringLiteral("address"),
            radio.address ? QJsonValue(ipv4ToString(radio.address)) : QJsonValue() },
        { QStringLiteral("availability"), availabilityName(radio.availability) },
        { QStringLiteral("secondary"), radio.secondary },
        { QStringLiteral("services"), services },
    };
    // UTC with milliseconds, whereas changeLine() shows local time.
    if (time)
        object.insert(QStringLiteral("time"), time->toUTC().toString(Qt::ISODateWithMs));
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)) + u'\n';
}

// Closes a listing with the number of radios; the endOfRegistry key, which jsonLine() never
// writes, tells this line from a radio's.
QString endOfRegistryJson(size_t radios)
{
    const QJsonObject object { { QStringLiteral("endOfRegistry"), true },
        { QStringLiteral("radios"), qint64(radios) } };
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)) + u'\n';
}

QString summaryTable(const std::vector<RadioStatusRecord> &radios)
{
    const auto line = [](const QString &name, qsizetype count) {
        // 14 leaves two spaces after "Deregistered" and one after "Unknown (255)".
        return name.leftJustified(14) + QString::number(count) + u'\n';
    };
    const std::map<quint8, qsizetype> counts = countByAvailability(radios);
    QString text;
    for (quint8 availability : SummaryOrder)
        text += line(availabilityName(availability), counts.at(availability));
    // A value outside the four shows too, as "Unknown (n)", after them.
    for (const auto &[availability, count] : counts) {
        // Relies on Registered being the highest of the four values; otherwise a known one would
        // be listed twice.
        if (availability > Registered)
            text += line(availabilityName(availability), count);
    }
    return text + line(QStringLiteral("Total"), qsizetype(radios.size()));
}

QString summaryJson(const std::vector<RadioStatusRecord> &radios)
{
    QJsonObject object;
    // Known availabilities without a radio appear with 0, and each unknown value gets a key of its
    // own.
    for (const auto &[availability, count] : countByAvailability(radios))
        object.insert(availabilityName(availability), qint64(count));
    object.insert(QStringLiteral("total"), qint64(radios.size()));
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)) + u'\n';
}

} // namespace TVL
