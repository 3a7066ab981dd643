/*
 * Finds radios in the registry and describes them as JSON or as text. The parse functions turn
 * what was typed into a key, a state or an ESN, and the problem functions run the same parsers to
 * explain a refusal. lookup() and list() walk the registry and describe each radio through
 * record(). text() works from that JSON alone, so a field renamed in record() must be renamed
 * there too.
 */
#include "service/RadioLookup.h"

#include "base/IdentifierText.h"
#include "registry/Registry.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QRegularExpression>

namespace TVL {

using namespace Qt::StringLiterals;

namespace {

const QRegularExpression EsnPattern(u"^(?:0[xX])?([0-9A-Fa-f]{16})$"_s);
// The digit limits keep the three numbers within 20, 12 and 24 bits, which together fill the seven
// bytes parseKey() packs.
const QRegularExpression SuidPattern(u"^\\{?\\s*WACN:\\s*0[xX]([0-9A-Fa-f]{1,5}),\\s*"
                                     "System:\\s*0[xX]([0-9A-Fa-f]{1,3}),\\s*"
                                     "Unit:\\s*0[xX]([0-9A-Fa-f]{1,6})\\s*\\}?$"_s,
    QRegularExpression::CaseInsensitiveOption);
const QRegularExpression AddressPattern(
    u"^(?:(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\\.){3}"
    "(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])$"_s);

// The order is that of Availability's values: parseState() casts an index to the enumeration and
// stateName() does the reverse, so a state added there needs its name at the same place here.
const QString StateNames[] = { u"deregistered"_s, u"lost"_s, u"unconfirmed"_s, u"registered"_s };

QJsonValue timeValue(qint64 msecs)
{
    // Zero means that no time was recorded; it becomes null instead of a date in 1970.
    if (msecs == 0)
        return QJsonValue::Null;
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC).toString(Qt::ISODateWithMs);
}

QJsonValue addressValue(HostAddress address)
{
    return address.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(address.toString());
}

QJsonArray servicesValue(const ServiceList &services)
{
    QJsonArray list;
    for (const qint32 code : services)
        list.append(code);
    return list;
}

QString servicesText(const QJsonValue &services)
{
    QStringList codes;
    for (const QJsonValue &code : services.toArray())
        codes.append(QString::number(code.toInt()));
    return codes.isEmpty() ? u"none"_s : codes.join(u',');
}

QString orNone(const QJsonValue &value)
{
    return value.isNull() ? u"none"_s : value.toString();
}

} // namespace

std::optional<Esn> RadioLookup::parseEsn(const QString &text)
{
    const QRegularExpressionMatch match = EsnPattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    // The pattern admits exactly 16 digits, so there are eight bytes to copy, and Esn must have
    // room for them.
    const QByteArray bytes = QByteArray::fromHex(match.captured(1).toLatin1());
    Esn esn {};
    std::copy(bytes.begin(), bytes.end(), esn.begin());
    return esn;
}

std::optional<RadioLookup::Key> RadioLookup::parseKey(const QString &given)
{
    const QString text = given.trimmed();
    Key key;
    // The three forms exclude each other, so the order in which they are tried does not change the
    // result.
    if (const std::optional<Esn> esn = parseEsn(text)) {
        key.kind = Key::ByEsn;
        key.esn = *esn;
        return key;
    }
    if (const QRegularExpressionMatch match = SuidPattern.match(text); match.hasMatch()) {
        const uint wacn = match.captured(1).toUInt(nullptr, 16);
        const uint system = match.captured(2).toUInt(nullptr, 16);
        const uint unit = match.captured(3).toUInt(nullptr, 16);
        key.kind = Key::BySuid;
        // WACN 0x12345, System 0x678 and Unit 0x9ABCDE pack to 12 34 56 78 9A BC DE: the third
        // byte joins the WACN's last digit to the System's first.
        key.suid
            = { quint8(wacn >> 12), quint8(wacn >> 4), quint8((wacn & 0x0F) << 4 | system >> 8),
                  quint8(system), quint8(unit >> 16), quint8(unit >> 8), quint8(unit) };
        return key;
    }
    if (AddressPattern.match(text).hasMatch()) {
        key.kind = Key::ByAddress;
        key.address = HostAddress(QHostAddress(text).toIPv4Address());
        return key;
    }
    return std::nullopt;
}

std::optional<Availability> RadioLookup::parseState(const QString &word)
{
    for (int i = 0; i < 4; ++i) {
        if (word.compare(StateNames[i], Qt::CaseInsensitive) == 0)
            return Availability(i);
    }
    return std::nullopt;
}

QString RadioLookup::stateName(Availability availability)
{
    // The clamp keeps a value outside the enumeration from reading past the array.
    return StateNames[qBound(0, int(availability), 3)];
}

QString RadioLookup::keyProblem(const QString &text)
{
    if (parseKey(text))
        return QString();
    return u"'%1' is no ESN (16 hexadecimal digits), SUID ({WACN: 0x…, System: 0x…, Unit: 0x…}) "
           "or IPv4 address"_s.arg(text);
}

QString RadioLookup::listProblem(const QString &state, const QString &after)
{
    // An empty text means the option was not given and passes. A wrong state is reported before a
    // wrong ESN.
    if (!state.isEmpty() && !parseState(state))
        return u"'%1' is no state: registered, unconfirmed, lost or deregistered"_s.arg(state);
    if (!after.isEmpty() && !parseEsn(after))
        return u"'%1' is no ESN (16 hexadecimal digits) to list after"_s.arg(after);
    return QString();
}

QJsonObject RadioLookup::lookup(const Registry &registry, const Key &key)
{
    QJsonArray radios;
    qint64 more = 0;
    // Matches beyond MaximumRecords are only counted, so the answer stays bounded and still tells
    // how many were left out.
    const auto take = [&](const RadioEntry &radio) {
        if (radios.size() < MaximumRecords)
            radios.append(record(radio));
        else
            ++more;
    };
    switch (key.kind) {
    case Key::ByEsn:
        if (const RadioPointer radio = registry.findRadio(key.esn))
            take(*radio);
        break;
    case Key::ByAddress:
        for (const RadioEntry *radio : registry.radiosAt(key.address))
            take(*radio);
        break;
    case Key::BySuid:
        // This search visits the whole registry, so its cost grows with the number of radios. One
        // whose two registrations both match is taken once.
        for (const auto &[esn, radio] : registry.radios()) {
            // A SUID counts only while its registration is held: one that never was reads as
            // zero.
            if ((!radio->primary.ipAddress.isNull() && radio->primary.suid == key.suid)
                || (!radio->secondary.ipAddress.isNull() && radio->secondary.suid == key.suid))
                take(*radio);
        }
        break;
    }
    return { { u"radios"_s, radios }, { u"more"_s, more } };
}

QJsonObject RadioLookup::list(const Registry &registry, std::optional<Availability> state,
    const std::optional<Esn> &after, int limit)
{
    const RadioIndex::Map &map = registry.radios();
    // Starts strictly after the given ESN, which need not be in the registry any more: a radio
    // removed between two pages does not break the listing.
    auto it = after ? map.upper_bound(*after) : map.begin();
    QJsonArray radios;
    QJsonValue next = QJsonValue::Null;
    // Counts the records passed over as well as those listed, which bounds the work when few
    // match. A page may therefore be short, or even empty, and still have a next one.
    for (int scanned = 0; it != map.end(); ++it, ++scanned) {
        // Another record follows the page: the next one begins after the last record read.
        if (scanned == MaximumScan) {
            next = esnToString(std::prev(it)->first);
            break;
        }
        const RadioEntry &radio = *it->second;
        if (state && radio.availability != *state)
            continue;
        // Tested only once another match is found, so a full page with no match after it ends the
        // list. With a limit of 2 and matches A, C and E among A to E, it stops at E and gives D,
        // and the next page starts at E. The limit must be at least one, since std::prev needs a
        // record before this one.
        if (radios.size() == limit) {
            next = esnToString(std::prev(it)->first);
            break;
        }
        radios.append(record(radio));
    }
    return { { u"radios"_s, radios }, { u"next"_s, next } };
}

QJsonObject RadioLookup::record(const RadioEntry &radio)
{
    QJsonObject record {
        { u"esn"_s, esnToString(radio.esn) },
        { u"suid"_s, suidToString(radio.primary.suid) },
        { u"ipAddress"_s, addressValue(radio.primary.ipAddress) },
        { u"state"_s, stateName(radio.availability) },
        { u"protocolVersion"_s, radio.protocolVersion },
        { u"supportedServices"_s, servicesValue(radio.primary.services) },
        { u"lastContactTime"_s, timeValue(radio.lastContactTime) },
        { u"numDiscoveryAttempts"_s, int(radio.numDiscoveryAttempts) },
        { u"lastDiscoveryAttempt"_s, timeValue(radio.lastDiscoveryAttempt) },
        { u"secondary"_s, QJsonValue::Null },
    };
    // The secondary registration counts as held only while it has an address; otherwise the null
    // above stays.
    if (!radio.secondary.ipAddress.isNull())
        record.insert(u"secondary"_s,
            QJsonObject {
                { u"suid"_s, suidToString(radio.secondary.suid) },
                { u"ipAddress"_s, addressValue(radio.secondary.ipAddress) },
                { u"supportedServices"_s, servicesValue(radio.secondary.services) },
                { u"expires"_s, timeValue(radio.heartbeatExpiry) },
            });
    return record;
}

QString RadioLookup::text(const QJsonObject &answer, const QString &program)
{
    QString text;
    for (const QJsonValue &value : answer.value(u"radios"_s).toArray()) {
        const QJsonObject radio = value.toObject();
        // One call with all the texts fills the places in a single pass, so a percent sign inside
        // a value is not taken for a place.
        text += u"ESN %1: %2 at %3, SUID %4, version %5, services %6, last contact %7, "
                "%8 probes since (last %9)\n"_s.arg(radio.value(u"esn"_s).toString(),
                    radio.value(u"state"_s).toString(), orNone(radio.value(u"ipAddress"_s)),
                    radio.value(u"suid"_s).toString(),
                    QString::number(radio.value(u"protocolVersion"_s).toInt()),
                    servicesText(radio.value(u"supportedServices"_s)),
                    orNone(radio.value(u"lastContactTime"_s)),
                    QString::number(radio.value(u"numDiscoveryAttempts"_s).toInt()),
                    orNone(radio.value(u"lastDiscoveryAttempt"_s)));
        // A null secondary reads as an empty object and adds no line.
        if (const QJsonObject secondary = radio.value(u"secondary"_s).toObject();
            !secondary.isEmpty())
            text += u"  secondary at %1, SUID %2, services %3, until %4\n"_s.arg(
                orNone(secondary.value(u"ipAddress"_s)), secondary.value(u"suid"_s).toString(),
                servicesText(secondary.value(u"supportedServices"_s)),
                orNone(secondary.value(u"expires"_s)));
    }
    if (const qint64 more = answer.value(u"more"_s).toInteger(); more > 0)
        text += u"%1 more radios match and are not shown\n"_s.arg(more);
    // Three cases: a text is the ESN to go on after, null is the end of a list, and an answer of
    // lookup() has no such field and gets neither line.
    if (const QJsonValue next = answer.value(u"next"_s); next.isString())
        text += u"More follow: %1 --list --after %2 (with the same --state and --limit)\n"_s.arg(
            program, next.toString());
    else if (answer.contains(u"next"_s))
        text += u"End of the list\n"_s;
    return text;
}

} // namespace TVL
