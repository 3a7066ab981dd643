#pragma once

#include "base/RadioEntry.h"

#include <map>
#include <unordered_map>
#include <vector>

namespace TVL {

// The registry's map of radios by ESN, with an index of the addresses they hold so that finding
// the holder of a sender's address does not walk the registry. Every answer is the one a walk in
// ascending ESN order would give.
//
// The addresses of a record that is in the index change only through setPrimaryAddress() and
// setSecondaryAddress(); a record's fields may be set freely before add().
class RadioIndex
{
public:
    using Map = std::map<Esn, RadioPointer, EsnOrder>;

    RadioPointer find(const Esn &esn) const;
    // Inserts the record under its ESN unless that ESN is present (then returns false).
    bool add(const RadioPointer &radio);
    // The same for records in ascending ESN order, as a load sorted by ESN gives them: each
    // insertion then costs constant time.
    bool addInOrder(const RadioPointer &radio);
    // Removing an absent ESN does nothing.
    void remove(const Esn &esn);
    void clear();
    // Room for this many records without rehashing the address index.
    void reserve(size_t count) { byAddress.reserve(count); }

    // In ascending ESN order.
    const Map &map() const { return radios; }
    size_t size() const { return radios.size(); }
    bool empty() const { return radios.empty(); }

    void setPrimaryAddress(RadioEntry &radio, HostAddress address);
    void setSecondaryAddress(RadioEntry &radio, HostAddress address);

    // The record with the smallest ESN whose secondary or primary address has this 32-bit value.
    RadioEntry *holderOf(quint32 ipv4) const;
    // Every record holding the address in either slot, each once, in ascending ESN order.
    std::vector<RadioEntry *> holdersOf(quint32 ipv4) const;
    // The record with the smallest ESN of protocol version 2 or later holding the address in
    // either slot.
    RadioEntry *deregistrableAt(HostAddress address) const;

private:
    void indexAddress(HostAddress address, RadioEntry *radio);
    void unindexAddress(HostAddress address, RadioEntry *radio);

    Map radios;
    // One entry per non-empty slot; a record holding one address in both slots has two.
    std::unordered_multimap<quint32, RadioEntry *> byAddress;
};

} // namespace TVL
