#pragma once

#include "base/RadioEntry.h"
#include "registry/RadioIndex.h"
#include "registry/Schedules.h"

#include <QJsonObject>
#include <QString>

#include <optional>
#include <vector>

class QUrlQuery;

namespace TVL {

// One query of the console's radio table: which radios (an ESN prefix, SUID fields, an address
// or network, a state), in which order and which page of them. Parsed from the parameters of
// /api/radios and answered from the registry's own index, so that it stays fast however many
// radios there are: an ESN prefix is a key range of the ESN-ordered map, a small network is a
// handful of lookups in the address index, the first page in ESN order stops after the page,
// and the other orders keep only the best offset + limit rows while they walk, never a sort of
// them all.
class RadioQuery
{
public:
    enum class Sort { Esn, Suid, Address, State, Contact, Attempts };

    static constexpr qsizetype DefaultLimit = 50;
    static constexpr qsizetype MaximumLimit = 500;
    // A network up to this many addresses is answered by looking each up in the address index;
    // a larger one by walking the radios.
    static constexpr quint64 AddressLookupLimit = 65536;

    // The query the parameters ask for. An empty value is the same as none; a parameter that
    // is unknown or malformed gives nothing and sets error to a text naming it and what was
    // wrong with it.
    static std::optional<RadioQuery> parse(const QUrlQuery &parameters, QString &error);

    // One page of the answer: the number of radios that match, and the rows from offset on.
    struct Page
    {
        qsizetype total = 0;
        qsizetype offset = 0;
        std::vector<const RadioEntry *> rows;
    };
    // The answer over the index as it stands; the rows point into it and are valid until the
    // registry next changes. With the discovery schedule, which holds exactly the Unconfirmed
    // and Lost radios, a query for one of those states walks the schedule instead of them all.
    Page run(const RadioIndex &index, const DiscoverySchedule *inDoubt = nullptr) const;
    // {"total":n, "offset":n, "rows":[RadioRow...]}.
    static QJsonObject toJson(const Page &page);

    // The filters; each is off while not given.
    std::optional<std::pair<quint64, quint64>> esnRange;
    std::optional<quint32> wacn;
    std::optional<quint32> system;
    std::optional<quint32> unit;
    // A network, as its first and last address.
    std::optional<std::pair<quint32, quint32>> addressRange;
    std::optional<Availability> state;

    Sort sort = Sort::Esn;
    bool descending = false;
    qsizetype offset = 0;
    qsizetype limit = DefaultLimit;

private:
    // Whether the radio passes every filter of the query.
    bool matches(const RadioEntry &radio) const;
    // Whether a comes before b in the query's order; ties fall in ESN order, the same way.
    bool before(const RadioEntry &a, const RadioEntry &b) const;
    // Calls visit with each radio that may match, in ascending ESN order (descending when
    // reversed), until it returns false; with inDoubt, each in-doubt radio in no order.
    template <typename Visit>
    void walk(const RadioIndex &index, const DiscoverySchedule *inDoubt, bool reversed,
        Visit &&visit) const;
    // Whether the network is answered by lookups in the address index.
    bool smallNetwork() const;
    // The part of the map the ESN prefix covers.
    std::pair<RadioIndex::Map::const_iterator, RadioIndex::Map::const_iterator> esnBounds(
        const RadioIndex::Map &radios) const;
    Page runInEsnOrder(const RadioIndex &index) const;
    Page runSorted(const RadioIndex &index, const DiscoverySchedule *inDoubt) const;
};

} // namespace TVL
