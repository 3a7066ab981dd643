#include "registry/UnsavedRadios.h"

namespace TVL {

void UnsavedRadios::batchEnded(bool committed)
{
    diskWrites = committed;
    if (!committed) {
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
}

std::vector<Esn> UnsavedRadios::take()
{
    std::vector<Esn> radios(unsaved.begin(), unsaved.end());
    unsaved.clear();
    return radios;
}

} // namespace TVL
