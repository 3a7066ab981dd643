// The console's radio table: every filter, order and page against a brute-force answer over a
// small registry, the parameters it refuses, and the rows as JSON.

// First, as in the service: its opcode enumerator Registration must not hide the row's type.
#include "radio/RadioMessage.h"

#include "HexRecords.h"
#include "base/IdentifierText.h"
#include "console/RadioQuery.h"
#include "console/RadioRow.h"
#include "registry/RadioIndex.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QUrlQuery>

#include <functional>

using namespace TVL;
using namespace Qt::StringLiterals;

using Predicate = std::function<bool(const RadioEntry &)>;
// Lets QTest::addColumn and QFETCH carry a Predicate as a data column. The macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(Predicate)

namespace {

quint32 ipv4(int a, int b, int c, int d)
{
    // The casts come before the shifts, as 192 << 24 doesn't fit a signed int.
    return quint32(a) << 24 | quint32(b) << 16 | quint32(c) << 8 | quint32(d);
}

Suid suidOf(quint32 wacn, quint32 system, quint32 unit)
{
    // 20 bits of WACN, 12 of system and 24 of unit in seven bytes, high bits first; the third byte
    // is shared. WACN 0xBEE01, system 0x123 and unit 0x00012F give BE E0 11 23 00 01 2F.
    return Suid { quint8(wacn >> 12), quint8(wacn >> 4), quint8((wacn & 0xF) << 4 | system >> 8),
        quint8(system), quint8(unit >> 16), quint8(unit >> 8), quint8(unit) };
}

// 400 radios over a few ESN prefixes, SUIDs, networks and every state, with ties in every
// column so that the ESN's part in each order shows; a tenth hold only a secondary
// registration, some a secondary beside their primary one, a few of them next to it.
RadioIndex &fixture()
{
    // Built on the first call and then shared by the tests that need it. Pages and the schedule of
    // inDoubt() point into it, so a test must not change it.
    static RadioIndex index = [] {
        RadioIndex built;
        // A fixed seed makes the same radios on each run, so a failing row can be repeated.
        quint64 seed = 12345;
        const auto next = [&seed](quint64 range) {
            // A linear congruential step; the upper bits are used since the low bits of such a
            // generator repeat after short periods.
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            return (seed >> 33) % range;
        };
        const quint8 firsts[] = { 0x0a, 0x0b, 0x3c, 0xff };
        // Counts the radios in the index and not the rounds: an ESN drawn twice is refused by add,
        // and another is drawn in its place.
        while (built.size() < 400) {
            auto radio = std::make_shared<RadioEntry>();
            // Four first bytes and 16 values for the digit after them, so a prefix of two or three
            // digits such as 3c5 takes a slice out of the map.
            const quint64 key
                = quint64(firsts[next(4)]) << 56 | quint64(next(16)) << 52 | next(quint64(1) << 40);
            qToBigEndian(key, radio->esn.data());
            // 3 WACNs, 3 systems and 5 units make 45 SUIDs for 400 radios, so the SUID order is
            // full of ties.
            const Suid suid
                = suidOf(quint32(0xBEE00 + next(3)), quint32(next(3)), quint32(next(5)));
            // The last part is at most 250, so address + 1 below stays in the same /24. A search
            // of that network then meets the radio twice and may count it only once.
            const quint32 address = ipv4(10, int(next(3)), int(next(4)), int(1 + next(250)));
            if (next(10) == 0) {
                // The availability is left at its default, which the Deregistered row counts on.
                radio->secondary = { { 1 }, HostAddress(address), suid };
            } else {
                radio->primary = { { 1, 3 }, HostAddress(address), suid };
                radio->availability = Availability(1 + next(3));
                if (next(8) == 0)
                    radio->secondary = { { 2 }, HostAddress(ipv4(192, 168, 7, int(next(200)))),
                        suidOf(0xABCDE, 0x123, quint32(next(3))) };
                // Both of its addresses in one small network.
                else if (next(10) == 0)
                    radio->secondary = { { 2 }, HostAddress(address + 1), suid };
            }
            radio->lastContactTime = qint64(1'700'000'000'000 + next(50) * 1000);
            radio->numDiscoveryAttempts = quint16(next(4));
            built.add(radio);
        }
        return built;
    }();
    return index;
}

// The SUID's bytes as one number, first byte highest, so the numbers compare as the bytes do.
// Seven bytes leave the top byte zero.
quint64 suidKey(const Suid &suid)
{
    quint64 key = 0;
    for (quint8 byte : suid)
        key = key << 8 | byte;
    return key;
}

// The column each order sorts by, written apart from the query's own.
quint64 columnOf(const RadioEntry &radio, const QString &sort)
{
    if (sort == u"suid") {
        // A radio without a primary registration is sorted by the SUID of its secondary one.
        const bool secondaryOnly = radio.primary.ipAddress.isNull();
        return suidKey(secondaryOnly ? radio.secondary.suid : radio.primary.suid);
    }
    if (sort == u"address")
        return radio.primary.ipAddress.toIPv4Address();
    if (sort == u"state")
        return quint64(radio.availability);
    if (sort == u"contact")
        return quint64(radio.lastContactTime);
    if (sort == u"attempts")
        return radio.numDiscoveryAttempts;
    // Reached for the order by ESN: the column is then the same for each radio, and the ESN beside
    // it in the pair decides.
    return 0;
}

bool inNetwork(const HostAddress &address, quint32 network, int length)
{
    const quint32 mask = length == 0 ? 0 : ~quint32(0) << (32 - length);
    return !address.isNull() && (address.toIPv4Address() & mask) == network;
}

bool anySuid(const RadioEntry &radio, const std::function<bool(const Suid &)> &test)
{
    // The SUID of a slot counts only while the slot has an address. The test gets one whole SUID
    // at a time, so the WACN of one registration can't combine with the unit of the other.
    return (!radio.primary.ipAddress.isNull() && test(radio.primary.suid))
        || (!radio.secondary.ipAddress.isNull() && test(radio.secondary.suid));
}

// What the query must answer: every radio the predicate passes, in the order asked for, the
// page cut out of the whole list.
QStringList bruteForce(const RadioIndex &index, const Predicate &passes, const QString &sort,
    bool descending, qsizetype offset, qsizetype limit, qsizetype &total)
{
    std::vector<const RadioEntry *> all;
    for (const auto &entry : index.map())
        if (passes(*entry.second))
            all.push_back(entry.second.get());
    // The ESN is the second part of the key and unique in the index, so no two keys are equal and
    // the order is complete. Descending swaps the whole pair, so radios with the same column value
    // come in falling ESN order too.
    std::stable_sort(all.begin(), all.end(), [&](const RadioEntry *a, const RadioEntry *b) {
        const auto key = [&](const RadioEntry *r) {
            return std::pair { columnOf(*r, sort), esnKey(r->esn) };
        };
        return descending ? key(b) < key(a) : key(a) < key(b);
    });
    total = qsizetype(all.size());
    QStringList page;
    // The total is taken before the cut. With 400 radios, offset 390 and limit 50 give places 390
    // to 399, and offset 1000 gives no rows.
    for (qsizetype i = offset; i < std::min(total, offset + limit); ++i)
        page.append(RadioRow::esnText(all[size_t(i)]->esn));
    return page;
}

// The fixture's Unconfirmed and Lost radios, as the registry's discovery schedule holds them.
const DiscoverySchedule &inDoubt()
{
    // Holds plain pointers to the fixture's entries. The call to fixture() finishes before this
    // static is complete, so the entries are destroyed after it.
    static const DiscoverySchedule schedule = [] {
        DiscoverySchedule built;
        for (const auto &entry : fixture().map())
            if (entry.second->availability == Unconfirmed || entry.second->availability == Lost)
                built.insert(entry.second.get());
        return built;
    }();
    return schedule;
}

QStringList esnsOf(const RadioQuery::Page &page)
{
    QStringList esns;
    for (const RadioEntry *radio : page.rows)
        esns.append(RadioRow::esnText(radio->esn));
    return esns;
}

} // namespace

class tst_RadioQuery : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void answersAsABruteForceWalk_data()
    {
        QTest::addColumn<QString>("parameters");
        QTest::addColumn<Predicate>("passes");

        const Predicate all = [](const RadioEntry &) { return true; };
        // Drops all but the leading digits of the 64-bit key: 3 digits shift it by 52. A count of
        // 0 would shift by 64, which is undefined. The value is copied into the lambda, as it runs
        // later, in the test itself.
        const auto prefix = [](quint64 value, int digits) -> Predicate {
            return [=](const RadioEntry &r) { return esnKey(r.esn) >> (64 - 4 * digits) == value; };
        };
        QTest::newRow("everything") << u""_s << all;
        QTest::newRow("empty values are no filter") << u"esn=&wacn=&state=&address="_s << all;
        QTest::newRow("ESN prefix") << u"esn=0a"_s << prefix(0x0a, 2);
        QTest::newRow("ESN prefix, upper case, odd length") << u"esn=3C5"_s << prefix(0x3c5, 3);
        QTest::newRow("ESN prefix matching nothing") << u"esn=1"_s << prefix(0x1, 1);
        // No prefix of this length follows ff, so the range has to end with the map and not at a
        // next prefix.
        QTest::newRow("ESN prefix of ff at the end of the map") << u"esn=ff"_s << prefix(0xff, 2);
        const RadioEntry &some = *std::next(fixture().map().begin(), 123)->second;
        const QString someEsn = RadioRow::esnText(some.esn);
        QTest::newRow("a whole ESN")
            << u"esn="_s + someEsn
            << Predicate([esn = some.esn](const RadioEntry &r) { return r.esn == esn; });
        QTest::newRow("WACN") << u"wacn=bee01"_s << Predicate([](const RadioEntry &r) {
            return anySuid(r, [](const Suid &s) { return RadioRow::wacnOf(s) == 0xBEE01; });
        });
        // All three parts must match in the same registration; 0x before the digits is allowed
        // here, unlike for an ESN.
        QTest::newRow("WACN, system and unit with 0x")
            << u"wacn=0xBEE02&system=0x1&unit=0x3"_s << Predicate([](const RadioEntry &r) {
                   return anySuid(r, [](const Suid &s) { return s == suidOf(0xBEE02, 1, 3); });
               });
        // The fixture gives 0xABCDE to secondary registrations only, so this row shows that the
        // second slot is searched. The predicate leaves out the system, as this WACN comes with
        // 0x123 alone.
        QTest::newRow("SUID of a secondary registration")
            << u"wacn=abcde&system=123"_s << Predicate([](const RadioEntry &r) {
                   return !r.secondary.ipAddress.isNull()
                       && RadioRow::wacnOf(r.secondary.suid) == 0xABCDE;
               });
        QTest::newRow("unit alone") << u"unit=4"_s << Predicate([](const RadioEntry &r) {
            return anySuid(r, [](const Suid &s) { return RadioRow::unitOf(s) == 4; });
        });
        const auto network = [](quint32 address, int length) -> Predicate {
            return [=](const RadioEntry &r) {
                return inNetwork(r.primary.ipAddress, address, length)
                    || inNetwork(r.secondary.ipAddress, address, length);
            };
        };
        // This radio may have only a secondary registration, and then its primary address is null
        // and no use as a filter.
        const HostAddress someAddress
            = some.primary.ipAddress.isNull() ? some.secondary.ipAddress : some.primary.ipAddress;
        QTest::newRow("one address")
            << u"address="_s + someAddress.toString() << network(someAddress.toIPv4Address(), 32);
        QTest::newRow("a /24 by lookups")
            << u"address=10.1.2.0/24"_s << network(ipv4(10, 1, 2, 0), 24);
        QTest::newRow("host bits of a network ignored")
            << u"address=10.1.2.77/23"_s << network(ipv4(10, 1, 2, 0), 23);
        // Takes the last parts 0 to 127, out of 0 to 199 in the fixture.
        QTest::newRow("secondary addresses")
            << u"address=192.168.7.0/25"_s << network(ipv4(192, 168, 7, 0), 25);
        QTest::newRow("a /8 by a walk") << u"address=10.0.0.0/8"_s << network(ipv4(10, 0, 0, 0), 8);
        QTest::newRow("/0") << u"address=1.2.3.4/0"_s << network(0, 0);
        QTest::newRow("state Lost")
            << u"state=Lost"_s
            << Predicate([](const RadioEntry &r) { return r.availability == Lost; });
        QTest::newRow("state Unconfirmed, from the schedule")
            << u"state=Unconfirmed"_s
            << Predicate([](const RadioEntry &r) { return r.availability == Unconfirmed; });
        // The address and the unit may be matched by different slots of one radio, since each is
        // tried on both.
        QTest::newRow("state Lost in a /8, from the schedule")
            << u"state=Lost&address=10.0.0.0/8&unit=2"_s << Predicate([=](const RadioEntry &r) {
                   return r.availability == Lost && network(ipv4(10, 0, 0, 0), 8)(r)
                       && anySuid(r, [](const Suid &s) { return RadioRow::unitOf(s) == 2; });
               });
        QTest::newRow("state Deregistered: secondary only")
            << u"state=Deregistered"_s
            << Predicate([](const RadioEntry &r) { return r.availability == Deregistered; });
        QTest::newRow("prefix, network and state together")
            << u"esn=0b&address=10.2.0.0/16&state=Registered"_s
            << Predicate([=](const RadioEntry &r) {
                   return prefix(0x0b, 2)(r) && network(ipv4(10, 2, 0, 0), 16)(r)
                       && r.availability == Registered;
               });
    }

    // Each filter in each order, both ways, on a few pages: the first, one inside, one that
    // runs past the end and one beyond it; with the discovery schedule and without.
    void answersAsABruteForceWalk()
    {
        QFETCH(QString, parameters);
        QFETCH(Predicate, passes);
        const RadioIndex &index = fixture();
        // 6 columns, 2 directions and 5 pages, each with and without the schedule, make 120 runs
        // for each row.
        for (const QString &sort :
            { u"esn"_s, u"suid"_s, u"address"_s, u"state"_s, u"contact"_s, u"attempts"_s })
            for (const QString &order : { u"asc"_s, u"desc"_s })
                for (const auto &[offset, limit] :
                    { std::pair { 0, 50 }, { 7, 13 }, { 390, 50 }, { 1000, 5 }, { 3, 0 } }) {
                    QUrlQuery url(parameters);
                    url.addQueryItem(u"sort"_s, sort);
                    url.addQueryItem(u"order"_s, order);
                    url.addQueryItem(u"offset"_s, QString::number(offset));
                    url.addQueryItem(u"limit"_s, QString::number(limit));
                    QString error;
                    const std::optional<RadioQuery> query = RadioQuery::parse(url, error);
                    QVERIFY2(query, qPrintable(error));
                    qsizetype total = 0;
                    const QStringList expected
                        = bruteForce(index, passes, sort, order == u"desc", offset, limit, total);
                    // The schedule may only change how the radios are found, so both runs are held
                    // to the same answer.
                    for (const DiscoverySchedule *schedule :
                        { (const DiscoverySchedule *)nullptr, &inDoubt() }) {
                        const RadioQuery::Page page = query->run(index, schedule);
                        const QByteArray where
                            = url.toString().toUtf8() + (schedule ? " with the schedule" : "");
                        QVERIFY2(page.total == total, where.constData());
                        QVERIFY2(page.offset == offset, where.constData());
                        QCOMPARE(esnsOf(page), expected);
                    }
                }
    }

    // A prefix's radios are counted on the range or on the rest of the map, whichever ends first:
    // both ways give the same total and the page.
    void countsAPrefixFromEitherSide_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("matching");
        QTest::addColumn<int>("after");
        QTest::newRow("the range is the smaller") << 20 << 3 << 20;
        QTest::newRow("the rest is the smaller, before") << 2 << 40 << 0;
        QTest::newRow("the rest is the smaller, after") << 0 << 40 << 2;
        QTest::newRow("the rest on both sides") << 1 << 40 << 1;
        QTest::newRow("the whole map") << 0 << 40 << 0;
        QTest::newRow("nothing") << 5 << 0 << 5;
        // 20 radios in the range and 10 + 10 outside it: the tie between the two sides.
        QTest::newRow("as many as the rest") << 10 << 20 << 10;
    }

    void countsAPrefixFromEitherSide()
    {
        QFETCH(int, before);
        QFETCH(int, matching);
        QFETCH(int, after);
        RadioIndex index;
        QStringList expected;
        for (const auto &[first, count] :
            { std::pair { 0x0a, before }, { 0x3c, matching }, { 0xff, after } })
            for (int i = 0; i < count; ++i) {
                auto radio = std::make_shared<RadioEntry>();
                // The group's byte comes first and i last, so the three groups lie one after
                // another in the map and i is the place within its group.
                qToBigEndian(quint64(first) << 56 | quint64(i), radio->esn.data());
                radio->primary = { { 1 }, HostAddress(ipv4(10, first, 0, i + 1)), {} };
                radio->availability = Registered;
                // The page asked for below, offset 5 and limit 10, holds places 5 to 14. In the
                // row with 3 matching radios it is empty while the total is still 3.
                if (first == 0x3c && i >= 5 && i < 15)
                    expected.append(RadioRow::esnText(radio->esn));
                index.add(radio);
            }
        QString error;
        const std::optional<RadioQuery> query
            = RadioQuery::parse(QUrlQuery(u"esn=3c&offset=5&limit=10"_s), error);
        QVERIFY2(query, qPrintable(error));
        const RadioQuery::Page page = query->run(index);
        QCOMPARE(page.total, matching);
        QCOMPARE(esnsOf(page), expected);
    }

    void defaultsToTheFirstFiftyInEsnOrder()
    {
        QString error;
        const std::optional<RadioQuery> query = RadioQuery::parse(QUrlQuery(), error);
        QVERIFY(query);
        const RadioQuery::Page page = query->run(fixture());
        qsizetype total = 0;
        QCOMPARE(esnsOf(page),
            bruteForce(
                fixture(), [](const RadioEntry &) { return true; }, u"esn"_s, false, 0, 50, total));
        QCOMPARE(page.total, 400);
    }

    void answersNothingOverAnEmptyRegistry()
    {
        const RadioIndex empty;
        for (const QString &parameters :
            { u""_s, u"sort=contact&order=desc"_s, u"esn=0a"_s, u"address=10.0.0.0/24"_s }) {
            QString error;
            const std::optional<RadioQuery> query = RadioQuery::parse(QUrlQuery(parameters), error);
            QVERIFY(query);
            const RadioQuery::Page page = query->run(empty);
            QCOMPARE(page.total, 0);
            QVERIFY(page.rows.empty());
            // QJsonObject keeps its keys sorted, so the text can be compared as a whole.
            QCOMPARE(QJsonDocument(RadioQuery::toJson(page)).toJson(QJsonDocument::Compact),
                QByteArray(R"({"offset":0,"rows":[],"total":0})"));
        }
    }

    void refusesBadParametersByName_data()
    {
        QTest::addColumn<QString>("parameters");
        QTest::addColumn<QString>("named");
        QTest::newRow("ESN not hex") << u"esn=0axyz"_s << u"esn"_s;
        // 17 digits, one more than an ESN has.
        QTest::newRow("ESN too long") << u"esn=0123456789abcdef0"_s << u"esn"_s;
        QTest::newRow("ESN with 0x") << u"esn=0x12"_s << u"esn"_s;
        QTest::newRow("ESN with a sign") << u"esn=-1"_s << u"esn"_s;
        QTest::newRow("WACN of six digits") << u"wacn=123456"_s << u"wacn"_s;
        // The 0x isn't counted: these are four digits where a system has three.
        QTest::newRow("system of four digits") << u"system=0x1000"_s << u"system"_s;
        QTest::newRow("unit not hex") << u"unit=12g"_s << u"unit"_s;
        QTest::newRow("address of three parts") << u"address=10.0.0"_s << u"address"_s;
        QTest::newRow("address part over 255") << u"address=10.0.0.256"_s << u"address"_s;
        QTest::newRow("address with a sign") << u"address=10.0.+1.2"_s << u"address"_s;
        QTest::newRow("network length over 32") << u"address=10.0.0.0/33"_s << u"address"_s;
        QTest::newRow("network length missing") << u"address=10.0.0.0/"_s << u"address"_s;
        QTest::newRow("IPv6") << u"address=::1"_s << u"address"_s;
        QTest::newRow("state in lower case") << u"state=registered"_s << u"state"_s;
        QTest::newRow("sort by a column there is not") << u"sort=name"_s << u"sort"_s;
        QTest::newRow("order") << u"order=up"_s << u"order"_s;
        QTest::newRow("negative offset") << u"offset=-1"_s << u"offset"_s;
        QTest::newRow("offset not a number") << u"offset=ten"_s << u"offset"_s;
        QTest::newRow("limit over 500") << u"limit=501"_s << u"limit"_s;
        // QUrlQuery leaves a plus sign as it is, so the parser itself gets the +5.
        QTest::newRow("limit with a sign") << u"limit=+5"_s << u"limit"_s;
        // An unknown name is refused and not ignored, so a misspelt filter can't quietly answer
        // with the whole registry.
        QTest::newRow("unknown parameter") << u"colour=red"_s << u"colour"_s;
    }

    void refusesBadParametersByName()
    {
        QFETCH(QString, parameters);
        QFETCH(QString, named);
        QString error;
        QVERIFY(!RadioQuery::parse(QUrlQuery(parameters), error));
        // The space after the name makes sure that the whole name is compared.
        QVERIFY2(error.startsWith(u"Parameter "_s + named + u' '), qPrintable(error));
    }

    void aRowShowsIdentitiesAsHexAndText()
    {
        RadioEntry radio;
        // An ESN whose bytes spell markup comes out as its hexadecimal digits.
        radio.esn = fromHex<Esn>("3c7363726970743e");
        // Service 11 comes out as the hexadecimal digit b. In the SUID the separate fields are
        // padded to their full width, 00a and 00012f, while its text has 0xA and 0x12F.
        radio.primary
            = { { 1, 3, 11 }, HostAddress(ipv4(10, 1, 2, 3)), suidOf(0xBEE00, 0x00A, 0x00012F) };
        radio.availability = Unconfirmed;
        radio.lastContactTime = 1'700'000'000'123;
        radio.numDiscoveryAttempts = 2;
        radio.secondary.ipAddress = HostAddress(ipv4(192, 168, 1, 9));
        const QByteArray json = QJsonDocument(RadioRow::of(radio)).toJson(QJsonDocument::Compact);
        QCOMPARE(json,
            QByteArray(
                R"({"address":"10.1.2.3","attempts":2,"esn":"3c7363726970743e",)"
                R"("lastContact":1700000000123,"secondary":"192.168.1.9",)"
                R"("services":["1","3","b"],"state":"Unconfirmed",)"
                R"("suid":{"system":"00a","text":"{WACN: 0xBEE00, System: 0xA, Unit: 0x12F}",)"
                R"("unit":"00012f","wacn":"bee00"}})"));
    }

    void aRowOfASecondaryRegistrationShowsItsSuidAndNoAddress()
    {
        RadioEntry radio;
        radio.esn = fromHex<Esn>("0000000000000001");
        radio.secondary = { { 2 }, HostAddress(ipv4(192, 168, 1, 9)), suidOf(1, 2, 3) };
        const QJsonObject row = RadioRow::of(radio);
        // isNull() is false for a key that is missing, so the row has to carry both the address
        // and the last contact, with null as their value.
        QVERIFY(row.value(u"address"_s).isNull());
        QVERIFY(row.value(u"lastContact"_s).isNull());
        QCOMPARE(row.value(u"state"_s).toString(), u"Deregistered"_s);
        QCOMPARE(row.value(u"secondary"_s).toString(), u"192.168.1.9"_s);
        QCOMPARE(row.value(u"suid"_s).toObject().value(u"unit"_s).toString(), u"000003"_s);
        QCOMPARE(row.value(u"services"_s).toArray(), QJsonArray { u"2"_s });
    }

    void parsesWholeEsnsOnly_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("lower case") << u"0a1b2c3d4e5f6789"_s << true;
        QTest::newRow("upper case") << u"0A1B2C3D4E5F6789"_s << true;
        QTest::newRow("short") << u"0a1b2c3d4e5f678"_s << false;
        QTest::newRow("long") << u"0a1b2c3d4e5f67890"_s << false;
        // 16 characters long, as is the row with a sign below, so the length alone wouldn't refuse
        // them. A number parser that takes a prefix or a sign would let them in.
        QTest::newRow("0x") << u"0x1b2c3d4e5f6789"_s << false;
        QTest::newRow("not hex") << u"0a1b2c3d4e5f678g"_s << false;
        QTest::newRow("sign") << u"+a1b2c3d4e5f6789"_s << false;
    }

    void parsesWholeEsnsOnly()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        const std::optional<Esn> esn = RadioRow::parseEsn(text);
        QCOMPARE(bool(esn), valid);
        // The ESN may be read only when there is one. Written back, it must give the same digits
        // in lower case.
        if (valid)
            QCOMPARE(RadioRow::esnText(*esn), text.toLower());
    }
};

QTEST_GUILESS_MAIN(tst_RadioQuery)
#include "tst_radioquery.moc"
