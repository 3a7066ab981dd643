#pragma once

// The records the store tests write and the texts they compare, alike for both engines.

#include "base/RadioEntry.h"
#include "storage/StoreStatus.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>

// A Registered radio whose ESN begins with first, with the other fields fixed.
inline TVL::RadioEntry radio(quint8 first, TVL::ServiceList services = { 1, 2 })
{
    TVL::RadioEntry radio;
    radio.esn = { first, 2, 3, 4, 5, 6, 7, 8 };
    radio.protocolVersion = 2;
    radio.primary.suid = { 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7 };
    radio.primary.ipAddress = TVL::HostAddress(0xC0A80101);
    radio.availability = TVL::Registered;
    radio.lastContactTime = 1'700'000'000'123;
    radio.primary.services = std::move(services);
    return radio;
}

template <std::size_t N> QString hex(const std::array<quint8, N> &bytes)
{
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(N)).toHex());
}

// Services as "1,2".
inline QString join(const TVL::ServiceList &services)
{
    QStringList texts;
    for (qint32 service : services)
        texts << QString::number(service);
    return texts.join(u',');
}

// The texts of a status's records, in order.
inline QStringList texts(const TVL::StoreStatus &status)
{
    QStringList result;
    for (const TVL::StoreStatus::Record &record : status.records())
        result << record.text;
    return result;
}

// The statements, alike for both engines, that store radio 0102030405060708 in row 6 with
// column holding value ("service": a second service of that value; "services": that many
// services), beside a sound radio 0A02030405060708 in row 8 with one service.
inline QStringList storedWithOneValue(const QString &column, const QString &value)
{
    using namespace Qt::StringLiterals;
    QStringList values { u"x'0102030405060708'"_s, u"x'A1A2A3A4A5A6A7'"_s, u"1"_s, u"2"_s,
        u"1700000000"_s, u"3"_s, u"1700000300"_s, u"2"_s };
    const QStringList columns { u"esn"_s, u"suid"_s, u"ip_address"_s, u"availability"_s,
        u"last_contact_time"_s, u"num_discovery_attempts"_s, u"last_discovery_attempt"_s,
        u"protocol_version"_s };
    if (columns.contains(column))
        values[columns.indexOf(column)] = value;
    const QString insert
        = u"INSERT INTO subscribers (id, %1) VALUES (%2, %3)"_s.arg(columns.join(u", "_s));
    QStringList statements { insert.arg(6).arg(values.join(u", "_s)),
        insert.arg(8).arg(u"x'0A02030405060708', x'A1A2A3A4A5A6A7', 1, 2, 1, 0, 0, 2"_s),
        u"INSERT INTO supported_services VALUES (8, 3)"_s };
    if (column == u"service"_s)
        statements << u"INSERT INTO supported_services VALUES (6, 1), (6, %1)"_s.arg(value);
    if (column == u"services"_s)
        statements << u"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                      "%1) INSERT INTO supported_services SELECT 6, 1 FROM n"_s.arg(value);
    return statements;
}
