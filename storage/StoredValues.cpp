/*
 * Judges the values of stored radio rows and words the reasons for refusing them. A load checks
 * integers with holds() and holdsService(), builds the matching text with the problem functions,
 * and hands the collected refusals to refusalRecords(), which turns them into errors. Nothing here
 * keeps state or touches a store. The ranges in holds() and the wording in problem() state the
 * same limits twice, so they must change together.
 */
#include "storage/StoredValues.h"

#include "base/RadioEntry.h"

#include <algorithm>
#include <iterator>

using namespace Qt::StringLiterals;

namespace TVL {

namespace {

// Indexed by Column, so the order must follow the enum.
constexpr const char *ColumnNames[] = {
    "esn",
    "suid",
    "ip_address",
    "availability",
    "last_contact_time",
    "num_discovery_attempts",
    "last_discovery_attempt",
    "protocol_version",
};
// Catches a missing or extra name, but not two names in the wrong order.
static_assert(std::size(ColumnNames) == std::size_t(StoredValues::ColumnCount));

} // namespace

bool StoredValues::holds(Column column, qint64 value)
{
    switch (column) {
    case Address:
        return value >= 0 && value <= 0xFFFFFFFFLL;
    case Availability:
        // Relies on Deregistered and Registered being the lowest and highest values of the enum.
        return value >= Deregistered && value <= Registered;
    case ContactTime:
    case DiscoveryTime:
        return value >= EarliestSecond && value <= LatestSecond;
    case Attempts:
        return value >= 0 && value <= 65535;
    case ProtocolVersion:
        // 0 is the column's default; 1 to 3 come from registrations and the upgrade.
        return value >= 0 && value <= 3;
    // The identities are byte strings, judged by length, so no integer fits them.
    case Esn:
    case Suid:
    case ColumnCount:
        break;
    }
    return false;
}

bool StoredValues::holdsService(qint64 value)
{
    // One byte each in a RadioStatus.
    return value >= 0 && value <= 255;
}

QString StoredValues::problem(Column column, const QString &value)
{
    QString wanted;
    switch (column) {
    case Esn:
        wanted = u"not 8 bytes"_s;
        break;
    case Suid:
        wanted = u"not 7 bytes"_s;
        break;
    case Address:
        wanted = u"not an IPv4 address from 0 to 4294967295"_s;
        break;
    case Availability:
        wanted = u"not an availability from 0 to 3"_s;
        break;
    case ContactTime:
    case DiscoveryTime:
        wanted = u"not a second of the years 1 to 9999 (%1 to %2)"_s.arg(EarliestSecond)
                     .arg(LatestSecond);
        break;
    case Attempts:
        wanted = u"not a count from 0 to 65535"_s;
        break;
    case ProtocolVersion:
        wanted = u"not a datagram version from 0 to 3"_s;
        break;
    case ColumnCount:
        break;
    }
    // Column must be a real one, as ColumnCount has no name in the table. The three arguments are
    // filled in together, so a stored value that contains a marker such as %3 appears as it is.
    return u"%1 holds %2, %3"_s.arg(QLatin1StringView(ColumnNames[column]), value, wanted);
}

QString StoredValues::serviceProblem(const QString &value)
{
    return u"supported_services holds the service %1, not a code from 0 to 255"_s.arg(value);
}

QString StoredValues::servicesProblem(std::size_t count)
{
    // 255 services give an empty text, meaning no problem; 256 give the refusal.
    if (count <= MaximumServices)
        return QString();
    return u"supported_services holds %1 services for it, more than the %2 a RadioStatus can "
           "carry"_s.arg(count)
               .arg(MaximumServices);
}

QString StoredValues::radioInRow(qint64 rowId)
{
    return u"in row %1"_s.arg(rowId);
}

StoreStatus StoredValues::refusalRecords(const std::vector<Refusal> &refused, const QString &holder)
{
    StoreStatus status;
    for (std::size_t i = 0; i < std::min(refused.size(), RefusalsRecorded); ++i)
        status.addError(
            u"Stored radio %1 not loaded: %2; its row is left in the %3 as it is "
            "until the radio registers again"_s.arg(refused[i].radio, refused[i].problem, holder));
    // With 250 refused rows, the loop records 100 and this adds one error that counts the other
    // 150. With exactly 100 nothing is added, and with none the status stays a success.
    if (refused.size() > RefusalsRecorded)
        status.addError(u"%1 more stored radios not loaded, for values the service cannot "
                        "take; their rows are left in the %2 as they are"_s
                            .arg(refused.size() - RefusalsRecorded)
                            .arg(holder));
    return status;
}

} // namespace TVL
