/*
 * Turns a radio's record into the JSON the console shows, and reads ESNs and state names back from
 * text. The row and the SUID sort order share one choice of registration, so a table sorted by
 * SUID agrees with what it displays.
 */
#include "console/RadioRow.h"

#include "base/IdentifierText.h"

#include <QJsonArray>

using namespace Qt::StringLiterals;

namespace TVL {

namespace {

QJsonValue addressValue(const HostAddress &address)
{
    return address.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(address.toString());
}

// The width is a minimum filled with zeros: 0x1a at width 5 gives "0001a".
QString hexDigits(quint32 value, int width)
{
    return u"%1"_s.arg(value, width, 16, QLatin1Char('0'));
}

} // namespace

// With no address in either registration the primary is returned, so there is always one to show.
const struct Registration &RadioRow::shown(const RadioEntry &radio)
{
    return radio.primary.ipAddress.isNull() && !radio.secondary.ipAddress.isNull() ? radio.secondary
                                                                                   : radio.primary;
}

// hexDigits takes 32 bits, so the key is written as two halves of 8 digits, the high one first.
QString RadioRow::esnText(const Esn &esn)
{
    return hexDigits(quint32(esnKey(esn) >> 32), 8) + hexDigits(quint32(esnKey(esn)), 8);
}

std::optional<Esn> RadioRow::parseEsn(const QString &text)
{
    if (text.size() != 16)
        return std::nullopt;
    bool ok = false;
    const quint64 key = text.toULongLong(&ok, 16);
    // toULongLong takes a sign or a "0x"; sixteen characters that parse as sixteen digits
    // cannot hold either.
    if (!ok || text.startsWith(u'+') || text.startsWith(u'-')
        || text.contains(u'x', Qt::CaseInsensitive))
        return std::nullopt;
    Esn esn;
    qToBigEndian(key, esn.data());
    return esn;
}

QJsonObject RadioRow::suidObject(const Suid &suid)
{
    return QJsonObject { { u"wacn"_s, hexDigits(wacnOf(suid), 5) },
        { u"system"_s, hexDigits(systemOf(suid), 3) }, { u"unit"_s, hexDigits(unitOf(suid), 6) },
        { u"text"_s, suidToString(suid) } };
}

// Deregistered is also the answer for a value outside the enumeration, so the text is never empty.
QString RadioRow::stateName(Availability availability)
{
    switch (availability) {
    case Registered:
        return u"Registered"_s;
    case Unconfirmed:
        return u"Unconfirmed"_s;
    case Lost:
        return u"Lost"_s;
    case Deregistered:
        break;
    }
    return u"Deregistered"_s;
}

// Comparing with stateName keeps reading and writing on one spelling; case counts.
std::optional<Availability> RadioRow::parseState(const QString &name)
{
    for (Availability availability : { Registered, Unconfirmed, Lost, Deregistered })
        if (name == stateName(availability))
            return availability;
    return std::nullopt;
}

// The SUID and services come from the registration shown, but the address is the primary's alone.
// A radio with only a secondary registration therefore has a null address beside a filled
// secondary. A last contact of 0 is written as null.
QJsonObject RadioRow::of(const RadioEntry &radio)
{
    const struct Registration &registration = shown(radio);
    QJsonArray services;
    for (qint32 code : registration.services)
        services.append(QString::number(code, 16));
    return QJsonObject { { u"esn"_s, esnText(radio.esn) },
        { u"suid"_s, suidObject(registration.suid) },
        { u"address"_s, addressValue(radio.primary.ipAddress) },
        { u"state"_s, stateName(radio.availability) },
        { u"lastContact"_s,
            radio.lastContactTime ? QJsonValue(radio.lastContactTime) : QJsonValue() },
        { u"attempts"_s, int(radio.numDiscoveryAttempts) }, { u"services"_s, services },
        { u"secondary"_s, addressValue(radio.secondary.ipAddress) } };
}

} // namespace TVL
