#pragma once

#include "storage/Store.h"

#include <QString>

namespace TVL {

// The heart of --copy-database, through the store contract alone, whichever engines the two
// stores are: every radio the source holds ends in the target as the source holds it. Rows
// that are so already are left alone, so that a second copy changes nothing; a target that
// holds radios is refused unless replacing them is asked for, and then a radio the source does
// not hold goes from it. All of the target's writes are one batch: a copy that fails leaves the
// target as it was.
class StoreCopy
{
public:
    struct Counts
    {
        qint64 copied = 0; // new in the target
        qint64 unchanged = 0; // there already, as the source holds it
        qint64 replaced = 0; // there under the ESN with other values, rewritten
        qint64 removed = 0; // not in the source, deleted
    };

    // Empty when the target holds what the source does, else why not (the target unchanged).
    static QString copy(Store &source, Store &target, bool replace, Counts &counts);
    // Whether the stored values of the two records are the same: those a store keeps.
    static bool sameRow(const RadioEntry &a, const RadioEntry &b);
};

} // namespace TVL
