#pragma once

#include "base/RadioEntry.h"

#include <set>
#include <utility>
#include <vector>

namespace TVL {

// The radios whose rows did not reach the disk, so that they are written as soon as the disk
// takes writes again and nothing acknowledged stays unstored. A row is unsaved once its write
// failed or the batch holding it was rolled back, and saved again once a later write of it
// worked in a batch that committed.
class UnsavedRadios
{
public:
    // One write of the radio's row in the open batch, and whether it worked.
    void written(const Esn &esn, bool ok) { batch.emplace_back(esn, ok); }
    // The open batch ended, committed or rolled back.
    void batchEnded(bool committed);

    // The last batch committed with every radio's last write in it done, so the disk takes
    // writes again, and some rows are still unsaved.
    bool catchUpDue() const { return diskWrites && !unsaved.empty(); }
    // The unsaved radios, in ESN order, forgotten until their writes are noted again.
    std::vector<Esn> take();

private:
    std::vector<std::pair<Esn, bool>> batch;
    std::set<Esn, EsnOrder> unsaved;
    bool diskWrites = true;
};

} // namespace TVL
