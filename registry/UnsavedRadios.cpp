#include "registry/UnsavedRadios.h"

#include <algorithm>

namespace TVL {

namespace {

// The writes of a group whose list is given back to the allocator once the group ended.
constexpr size_t LargeGroup = 65536;

} // namespace

void UnsavedRadios::batchEnded(bool committed)
{
    diskWrites = committed;
    const bool allWritten = std::all_of(
        batch.begin(), batch.end(), [](const std::pair<Esn, bool> &write) { return write.second; });
    if (committed && allWritten) {
        // The common case, a whole group stored: no radio's last write can have failed, so
        // there is no need to find each one's last write (a set of every radio of the group).
        if (!unsaved.empty())
            for (const auto &[esn, ok] : batch)
                unsaved.erase(esn);
    } else if (!committed) {
        for (const auto &[esn, ok] : batch)
            unsaved.insert(esn);
    } else {
        // A radio's last write decides: a failed insert followed by a rewrite that worked
        // leaves the row as memory holds it.
        std::set<Esn, EsnOrder> seen;
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
            if (!seen.insert(it->first).second)
                continue;
            if (it->second) {
                unsaved.erase(it->first);
            } else {
                unsaved.insert(it->first);
                diskWrites = false;
            }
        }
    }
    batch.clear();
    // The start-up's group holds a write of every stored radio; the groups after it a few
    // thousand at most.
    if (batch.capacity() > LargeGroup)
        batch.shrink_to_fit();
}

std::vector<Esn> UnsavedRadios::take()
{
    std::vector<Esn> radios(unsaved.begin(), unsaved.end());
    unsaved.clear();
    return radios;
}

} // namespace TVL
