/*
 * Keeps an ESN-ordered map that shares ownership of the radios in step with a multimap from IPv4
 * value to raw pointers into it. Adding, removing and readdressing a radio update both, so no
 * pointer outlives its map entry. Address lookups scan just the entries under one value and
 * compare ESN keys, because the multimap gives them no useful order.
 */
#include "registry/RadioIndex.h"

#include <algorithm>

namespace TVL {

RadioPointer RadioIndex::find(const Esn &esn) const
{
    auto found = radios.find(esn);
    return found == radios.end() ? RadioPointer() : found->second;
}

bool RadioIndex::add(const RadioPointer &radio)
{
    // A rejected record must not reach the address index: the map would not own it, and its raw
    // pointer could dangle.
    if (!radios.try_emplace(radio->esn, radio).second)
        return false;
    indexAddress(radio->primary.ipAddress, radio.get());
    indexAddress(radio->secondary.ipAddress, radio.get());
    return true;
}

bool RadioIndex::addInOrder(const RadioPointer &radio)
{
    // emplace_hint returns an iterator but not whether it inserted, so an unchanged size is what
    // reveals a duplicate ESN.
    const size_t before = radios.size();
    radios.emplace_hint(radios.end(), radio->esn, radio);
    if (radios.size() == before)
        return false;
    indexAddress(radio->primary.ipAddress, radio.get());
    indexAddress(radio->secondary.ipAddress, radio.get());
    return true;
}

void RadioIndex::remove(const Esn &esn)
{
    auto found = radios.find(esn);
    if (found == radios.end())
        return;
    RadioEntry *radio = found->second.get();
    // Both addresses are read from the record, so this comes before the erase, which may drop its
    // last owner.
    unindexAddress(radio->primary.ipAddress, radio);
    unindexAddress(radio->secondary.ipAddress, radio);
    radios.erase(found);
}

void RadioIndex::clear()
{
    byAddress.clear();
    radios.clear();
}

void RadioIndex::setPrimaryAddress(RadioEntry &radio, HostAddress address)
{
    // The old address is the key of the existing index entry, so it is used before being
    // overwritten.
    unindexAddress(radio.primary.ipAddress, &radio);
    radio.primary.ipAddress = address;
    indexAddress(address, &radio);
}

void RadioIndex::setSecondaryAddress(RadioEntry &radio, HostAddress address)
{
    unindexAddress(radio.secondary.ipAddress, &radio);
    radio.secondary.ipAddress = address;
    indexAddress(address, &radio);
}

RadioEntry *RadioIndex::holderOf(quint32 ipv4) const
{
    RadioEntry *holder = nullptr;
    auto [first, last] = byAddress.equal_range(ipv4);
    for (auto it = first; it != last; ++it)
        if (!holder || esnKey(it->second->esn) < esnKey(holder->esn))
            holder = it->second;
    return holder;
}

std::vector<RadioEntry *> RadioIndex::holdersOf(quint32 ipv4) const
{
    std::vector<RadioEntry *> holders;
    auto [first, last] = byAddress.equal_range(ipv4);
    for (auto it = first; it != last; ++it)
        holders.push_back(it->second);
    // Sorting also puts equal pointers side by side, which std::unique needs to drop them.
    std::sort(holders.begin(), holders.end(),
        [](const RadioEntry *a, const RadioEntry *b) { return esnKey(a->esn) < esnKey(b->esn); });
    // A record holding the address in both slots is indexed twice.
    holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
    return holders;
}

RadioEntry *RadioIndex::deregistrableAt(HostAddress address) const
{
    if (address.isNull())
        return nullptr;
    RadioEntry *found = nullptr;
    auto [first, last] = byAddress.equal_range(address.toIPv4Address());
    for (auto it = first; it != last; ++it) {
        RadioEntry *radio = it->second;
        // The version test comes before the ESN comparison: with holders of key 5 (version 1) and
        // key 9 (version 2), this returns 9 where holderOf() returns 5.
        if (radio->protocolVersion >= 2 && (!found || esnKey(radio->esn) < esnKey(found->esn)))
            found = radio;
    }
    return found;
}

void RadioIndex::indexAddress(HostAddress address, RadioEntry *radio)
{
    if (!address.isNull())
        byAddress.emplace(address.toIPv4Address(), radio);
}

void RadioIndex::unindexAddress(HostAddress address, RadioEntry *radio)
{
    if (address.isNull())
        return;
    auto [first, last] = byAddress.equal_range(address.toIPv4Address());
    for (auto it = first; it != last; ++it) {
        // Erases a single entry, so a radio with this address in both slots stays indexed for the
        // other one.
        if (it->second == radio) {
            byAddress.erase(it);
            return;
        }
    }
}

} // namespace TVL
