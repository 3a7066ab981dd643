/*
 * Turns the text parameters of a radio search into filters, an order and a page, and answers them
 * from the registry's index. Parsing stops at the first bad parameter, so a query that comes out
 * has passed every check. Running it picks one of two ways: in ESN order the page is cut out
 * during the walk, in the other orders a bounded heap collects it. Both draw candidates from the
 * same walk, which only narrows the source, and leave the decision to matches; a lone ESN prefix
 * skips both and is cut straight from the map. Pages hold pointers into the index, so they must
 * become JSON before the registry changes.
 */
#include "console/RadioQuery.h"

#include "console/FormParameters.h"
#include "console/RadioRow.h"
#include "registry/RadioIndex.h"

#include <QJsonArray>
#include <QUrlQuery>

#include <algorithm>
#include <limits>

using namespace Qt::StringLiterals;

namespace TVL {

namespace {

// One to maximum hexadecimal digits, either case, nothing else.
std::optional<quint64> parseHex(const QString &text, int maximum)
{
    // Callers pass a maximum of at most 16, since 16 digits of 4 bits fill the 64-bit value
    // exactly and a 17th would push the first one out.
    if (text.isEmpty() || text.size() > maximum)
        return std::nullopt;
    quint64 value = 0;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        int digit = -1;
        if (u >= u'0' && u <= u'9')
            digit = u - u'0';
        else if (u >= u'a' && u <= u'f')
            digit = u - u'a' + 10;
        else if (u >= u'A' && u <= u'F')
            digit = u - u'A' + 10;
        if (digit < 0)
            return std::nullopt;
        value = value << 4 | quint64(digit);
    }
    return value;
}

// Four decimal parts of 0 to 255, nothing else.
std::optional<quint32> parseIPv4(const QString &text)
{
    const QStringList parts = text.split(u'.');
    if (parts.size() != 4)
        return std::nullopt;
    quint32 value = 0;
    for (const QString &part : parts) {
        bool ok = false;
        const uint byte = part.toUInt(&ok, 10);
        // The order matters: an empty part fails toUInt, so front() is reached only when there is
        // a character to read. The digit test turns away a leading sign or space, which toUInt
        // would accept.
        if (!ok || part.size() > 3 || byte > 255 || !part.front().isDigit())
            return std::nullopt;
        value = value << 8 | byte;
    }
    return value;
}

// "a.b.c.d" or "a.b.c.d/n" as the first and last address of the network; host bits in a
// network's address are ignored, as routing tables do.
std::optional<std::pair<quint32, quint32>> parseNetwork(const QString &text)
{
    const qsizetype slash = text.indexOf(u'/');
    const std::optional<quint32> address = parseIPv4(slash < 0 ? text : text.left(slash));
    if (!address)
        return std::nullopt;
    // Without a slash the address is a network of one, its first and last address the same.
    int length = 32;
    if (slash >= 0) {
        bool ok = false;
        const QString lengthText = text.mid(slash + 1);
        length = lengthText.toInt(&ok, 10);
        if (!ok || length < 0 || length > 32 || lengthText.size() > 2
            || !lengthText.front().isDigit())
            return std::nullopt;
    }
    const quint32 hostMask = length == 0 ? 0xFFFFFFFFu : (quint32(1) << (32 - length)) - 1;
    return std::pair { *address & ~hostMask, *address | hostMask };
}

// The spellings are compared exactly, case included. A new order needs an entry here, a case in
// sortKey and a word in the error text of parse.
const std::pair<QString, RadioQuery::Sort> sortNames[] = { { u"esn"_s, RadioQuery::Sort::Esn },
    { u"suid"_s, RadioQuery::Sort::Suid }, { u"address"_s, RadioQuery::Sort::Address },
    { u"state"_s, RadioQuery::Sort::State }, { u"contact"_s, RadioQuery::Sort::Contact },
    { u"attempts"_s, RadioQuery::Sort::Attempts } };

// A count of 0 to maximum in decimal digits.
std::optional<qsizetype> parseCount(const QString &text, qsizetype maximum)
{
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok, 10);
    if (!ok || value < 0 || value > maximum || !text.front().isDigit())
        return std::nullopt;
    return qsizetype(value);
}

// The first byte becomes the most significant, so comparing two keys compares the WACN first, then
// the system, then the unit.
quint64 suidKey(const Suid &suid)
{
    quint64 key = 0;
    for (quint8 byte : suid)
        key = key << 8 | byte;
    return key;
}

// The value a radio sorts by in each order but the ESN's.
quint64 sortKey(const RadioEntry &radio, RadioQuery::Sort sort)
{
    switch (sort) {
    case RadioQuery::Sort::Suid:
        return suidKey(RadioRow::shown(radio).suid);
    case RadioQuery::Sort::Address:
        return radio.primary.ipAddress.toIPv4Address();
    case RadioQuery::Sort::State:
        return quint64(radio.availability);
    case RadioQuery::Sort::Contact:
        return quint64(radio.lastContactTime);
    case RadioQuery::Sort::Attempts:
        return radio.numDiscoveryAttempts;
    case RadioQuery::Sort::Esn:
        break;
    }
    return esnKey(radio.esn);
}

} // namespace

std::optional<RadioQuery> RadioQuery::parse(const QUrlQuery &parameters, QString &error)
{
    RadioQuery query;
    const auto fail = [&error](const QString &name, const QString &value, const QString &what) {
        // The arg overload with several strings replaces all the places in one pass, so a "%3"
        // inside the user's value stays as typed.
        error = u"Parameter %1 \"%2\" is not %3."_s.arg(name, value, what);
        return std::nullopt;
    };
    for (const auto &[name, value] : FormParameters::of(parameters)) {
        // This comes before the name is looked at, so a form field left blank changes nothing,
        // whatever it is called.
        if (value.isEmpty())
            continue;
        if (name == u"esn") {
            const std::optional<quint64> prefix = parseHex(value, 16);
            if (!prefix)
                return fail(name, value, u"an ESN prefix of 1 to 16 hexadecimal digits"_s);
            // Each digit not given leaves 4 bits open, and the range runs from all of them 0 to
            // all of them 1. "1A2" leaves 52 bits: 0x1A20000000000000 to 0x1A2FFFFFFFFFFFFF.
            // Sixteen digits leave none, and the range is one ESN.
            const int freeBits = 4 * (16 - int(value.size()));
            const quint64 low = freeBits == 64 ? 0 : *prefix << freeBits;
            const quint64 rest
                = freeBits == 0 ? 0 : (freeBits == 64 ? ~quint64(0) : (quint64(1) << freeBits) - 1);
            query.esnRange = std::pair { low, low | rest };
        } else if (name == u"wacn" || name == u"system" || name == u"unit") {
            const int digits = name == u"wacn" ? 5 : name == u"system" ? 3 : 6;
            // The text form writes the fields with "0x"; a search may too.
            const bool prefixed = value.startsWith(u"0x"_s, Qt::CaseInsensitive);
            // The "0x" is cut off before the digits are counted, so it does not use up the
            // allowance; "0x" alone leaves an empty text, which parseHex refuses. Unlike the ESN,
            // a field is a whole number and not a prefix: unit "1" finds only 000001.
            const std::optional<quint64> field = parseHex(prefixed ? value.mid(2) : value, digits);
            if (!field)
                return fail(name, value,
                    u"a %1 of 1 to %2 hexadecimal digits"_s.arg(name.toUpper()).arg(digits));
            (name == u"wacn"            ? query.wacn
                    : name == u"system" ? query.system
                                        : query.unit)
                = quint32(*field);
        } else if (name == u"address") {
            query.addressRange = parseNetwork(value);
            if (!query.addressRange)
                return fail(name, value, u"an IPv4 address or network (a.b.c.d or a.b.c.d/n)"_s);
        } else if (name == u"state") {
            query.state = RadioRow::parseState(value);
            if (!query.state)
                return fail(name, value, u"Registered, Unconfirmed, Lost or Deregistered"_s);
        } else if (name == u"sort") {
            const auto *found = std::find_if(std::begin(sortNames), std::end(sortNames),
                [&value](const auto &entry) { return entry.first == value; });
            if (found == std::end(sortNames))
                return fail(name, value, u"esn, suid, address, state, contact or attempts"_s);
            query.sort = found->second;
        } else if (name == u"order") {
            if (value != u"asc" && value != u"desc")
                return fail(name, value, u"asc or desc"_s);
            query.descending = value == u"desc";
        } else if (name == u"offset") {
            // The bound keeps offset + limit, at most 2147483647 + 500, far from overflowing a
            // 64-bit qsizetype.
            const std::optional<qsizetype> offset
                = parseCount(value, std::numeric_limits<qint32>::max());
            if (!offset)
                return fail(name, value, u"a count of radios from 0"_s);
            query.offset = *offset;
        } else if (name == u"limit") {
            // A limit of 0 is allowed and gives the total without rows.
            const std::optional<qsizetype> limit = parseCount(value, MaximumLimit);
            if (!limit)
                return fail(name, value, u"a count of rows from 0 to %1"_s.arg(MaximumLimit));
            query.limit = *limit;
        } else {
            // Refusing an unknown name keeps a misspelled filter from being dropped silently and
            // the answer from covering more radios than were asked for.
            error = u"Parameter %1 is not known."_s.arg(name);
            return std::nullopt;
        }
    }
    return query;
}

// Tests every filter again, even one that walk has already used to choose its source, so the
// result does not depend on which source was walked.
bool RadioQuery::matches(const RadioEntry &radio) const
{
    if (esnRange) {
        const quint64 key = esnKey(radio.esn);
        if (key < esnRange->first || key > esnRange->second)
            return false;
    }
    if (state && radio.availability != *state)
        return false;
    if (addressRange) {
        const auto inRange = [this](const HostAddress &address) {
            const quint32 value = address.toIPv4Address();
            return !address.isNull() && value >= addressRange->first
                && value <= addressRange->second;
        };
        if (!inRange(radio.primary.ipAddress) && !inRange(radio.secondary.ipAddress))
            return false;
    }
    if (wacn || system || unit) {
        // Either registration may carry the SUID searched for, as --lookup finds it.
        const auto suidMatches = [this](const Registration &registration) {
            return !registration.ipAddress.isNull()
                && (!wacn || RadioRow::wacnOf(registration.suid) == *wacn)
                && (!system || RadioRow::systemOf(registration.suid) == *system)
                && (!unit || RadioRow::unitOf(registration.suid) == *unit);
        };
        if (!suidMatches(radio.primary) && !suidMatches(radio.secondary))
            return false;
    }
    return true;
}

// The ESN as second key makes the order definite where sort keys are equal, so pages cut at
// different offsets fit together. Descending swaps the two sides of the whole pair, which makes it
// the exact reverse of ascending. The comparison must stay strict, as the heap functions require.
bool RadioQuery::before(const RadioEntry &a, const RadioEntry &b) const
{
    const auto key = [this](const RadioEntry &radio) {
        return std::pair { sortKey(radio, sort), esnKey(radio.esn) };
    };
    return descending ? key(b) < key(a) : key(a) < key(b);
}

template <typename Visit>
void RadioQuery::walk(
    const RadioIndex &index, const DiscoverySchedule *inDoubt, bool reversed, Visit &&visit) const
{
    // The sources are tried in a fixed order: schedule, ESN range, address lookups, whole map. The
    // schedule ignores reversed, so only a caller that sorts for itself may pass it.
    if (inDoubt) {
        for (const RadioEntry *radio : *inDoubt)
            if (!visit(*radio))
                return;
        return;
    }
    const RadioIndex::Map &radios = index.map();
    if (esnRange) {
        const auto [first, last] = esnBounds(radios);
        if (reversed) {
            // A reverse iterator refers to the element before its base, so the exclusive end
            // becomes the first radio visited and the walk stops after the one at first.
            for (auto it = std::make_reverse_iterator(last);
                 it != std::make_reverse_iterator(first); ++it)
                if (!visit(*it->second))
                    return;
        } else {
            for (auto it = first; it != last; ++it)
                if (!visit(*it->second))
                    return;
        }
        return;
    }
    if (smallNetwork()) {
        std::vector<const RadioEntry *> holders;
        for (quint64 address = addressRange->first; address <= addressRange->second; ++address)
            for (const RadioEntry *radio : index.holdersOf(quint32(address)))
                holders.push_back(radio);
        const auto esnBefore = [](const RadioEntry *a, const RadioEntry *b) {
            return esnKey(a->esn) < esnKey(b->esn);
        };
        // A radio holding two addresses of the network is held twice.
        std::sort(holders.begin(), holders.end(), esnBefore);
        holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
        if (reversed)
            std::reverse(holders.begin(), holders.end());
        for (const RadioEntry *radio : holders)
            if (!visit(*radio))
                return;
        return;
    }
    if (reversed) {
        for (auto it = radios.rbegin(); it != radios.rend(); ++it)
            if (!visit(*it->second))
                return;
    } else {
        for (const auto &entry : radios)
            if (!visit(*entry.second))
                return;
    }
}

bool RadioQuery::smallNetwork() const
{
    // The difference is one less than the number of addresses, hence the strict comparison: a /16
    // gives 65535 and is small, a /15 gives 131071 and is not. Counting the addresses in 32 bits
    // would wrap to 0 for a /0.
    return addressRange && quint64(addressRange->second - addressRange->first) < AddressLookupLimit;
}

RadioQuery::Page RadioQuery::run(const RadioIndex &index, const DiscoverySchedule *inDoubt) const
{
    // The schedule is worth walking where it is the smaller source: a prefix or a small network
    // is smaller still. It is in no ESN order, so its radios go through the heap in every order.
    if (inDoubt && (state == Unconfirmed || state == Lost) && !esnRange && !smallNetwork())
        return runSorted(index, inDoubt);
    return sort == Sort::Esn ? runInEsnOrder(index) : runSorted(index, nullptr);
}

// The bounds are written big-endian, so the byte order of the keys is their numeric order.
// upper_bound turns the inclusive last ESN into the exclusive end iterators need.
std::pair<RadioIndex::Map::const_iterator, RadioIndex::Map::const_iterator> RadioQuery::esnBounds(
    const RadioIndex::Map &radios) const
{
    Esn low, high;
    qToBigEndian(esnRange->first, low.data());
    qToBigEndian(esnRange->second, high.data());
    return { radios.lower_bound(low), radios.upper_bound(high) };
}

namespace {

// The radios of a key range, counted on whichever is smaller, the range or the rest of the map:
// the two are walked side by side and the first to end gives the count. A prefix that matches
// nearly every radio costs what the few it does not match cost.
qsizetype rangeSize(const RadioIndex::Map &radios, RadioIndex::Map::const_iterator first,
    RadioIndex::Map::const_iterator last)
{
    auto inside = first;
    auto before = radios.begin();
    auto after = last;
    // Each step moves one iterator inside the range and one outside it, first up to the range and
    // then from its end on. With 1000 radios, 4 before the range and 6 after, the outside ends at
    // step 10 and the count is 1000 - 10 = 990.
    for (qsizetype steps = 0;; ++steps) {
        if (inside == last)
            return steps;
        if (before == first && after == radios.end())
            return qsizetype(radios.size()) - steps;
        ++inside;
        ++(before != first ? before : after);
    }
}

} // namespace

RadioQuery::Page RadioQuery::runInEsnOrder(const RadioIndex &index) const
{
    Page page;
    page.offset = offset;
    // An ESN prefix alone is a key range of the map: it is counted on the map's nodes without
    // reading a record, and the page is cut out of it.
    if (esnRange && !wacn && !system && !unit && !addressRange && !state) {
        const auto [first, last] = esnBounds(index.map());
        page.total = rangeSize(index.map(), first, last);
        // An offset past the end makes the difference negative, which becomes 0 rows. With 120
        // matches, offset 100 and limit 50, the page has 20.
        const qsizetype count = std::clamp<qsizetype>(page.total - offset, 0, limit);
        // The offset is capped at the total so that std::next never leaves the range; there the
        // count is 0 and the iterator is not read.
        if (descending)
            for (auto it
                 = std::next(std::make_reverse_iterator(last), std::min(offset, page.total));
                 qsizetype(page.rows.size()) < count; ++it)
                page.rows.push_back(it->second.get());
        else
            for (auto it = std::next(first, std::min(offset, page.total));
                 qsizetype(page.rows.size()) < count; ++it)
                page.rows.push_back(it->second.get());
        return page;
    }
    const bool unfiltered = !esnRange && !wacn && !system && !unit && !addressRange && !state;
    // Without a filter the total is the map's size, and the walk ends with the page.
    if (unfiltered)
        page.total = qsizetype(index.size());
    qsizetype matched = 0;
    // Walking in the direction of the order puts the rows in place without a sort. With a filter
    // the walk must go on past the page, as the total is known only at its end.
    walk(index, nullptr, descending, [&](const RadioEntry &radio) {
        if (!matches(radio))
            return true;
        if (matched >= offset && matched < offset + limit)
            page.rows.push_back(&radio);
        ++matched;
        return !unfiltered || matched < offset + limit;
    });
    if (!unfiltered)
        page.total = matched;
    return page;
}

RadioQuery::Page RadioQuery::runSorted(
    const RadioIndex &index, const DiscoverySchedule *inDoubt) const
{
    Page page;
    page.offset = offset;
    // The best offset + limit matches so far, as a heap whose top is the worst of them.
    const size_t kept = size_t(offset) + size_t(limit);
    const auto order = [this](const RadioEntry *a, const RadioEntry *b) { return before(*a, *b); };
    std::vector<const RadioEntry *> best;
    // The walk's direction does not matter here because the heap sets the order, and it always
    // runs to the end for the total.
    walk(index, inDoubt, false, [&](const RadioEntry &radio) {
        if (!matches(radio))
            return true;
        ++page.total;
        // The heap grows with the matches, not with the offset asked for. Once full, a radio gets
        // in only by coming before the worst one kept, whose place it takes. The test of kept
        // guards front(), which an empty vector does not have.
        if (best.size() < kept) {
            best.push_back(&radio);
            std::push_heap(best.begin(), best.end(), order);
        } else if (kept > 0 && before(radio, *best.front())) {
            std::pop_heap(best.begin(), best.end(), order);
            best.back() = &radio;
            std::push_heap(best.begin(), best.end(), order);
        }
        return true;
    });
    // sort_heap leaves the rows in the query's order, and those before the offset are then
    // dropped. With offset 100, limit 50 and 120 matches, best holds 120 and the page gets the
    // last 20.
    std::sort_heap(best.begin(), best.end(), order);
    if (best.size() > size_t(offset))
        page.rows.assign(best.begin() + offset, best.end());
    return page;
}

QJsonObject RadioQuery::toJson(const Page &page)
{
    QJsonArray rows;
    for (const RadioEntry *radio : page.rows)
        rows.append(RadioRow::of(*radio));
    return QJsonObject { { u"total"_s, page.total }, { u"offset"_s, page.offset },
        { u"rows"_s, rows } };
}

} // namespace TVL
