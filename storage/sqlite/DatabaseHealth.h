#pragma once

#include "storage/StoreStatus.h"

class QString;

namespace TVL {

// Whether the database file is sound, before the service trusts its rows: a file damaged in
// place (an operator's copy over it, a failing disk) keeps its name and inode, so nothing else
// notices it, and an upgrade or a write into it could only spread the damage.
class DatabaseHealth
{
public:
    // PRAGMA quick_check on a read-only connection of its own, so that it may run on any thread
    // beside the service's connection (it reads the log as that one does): reports an Error
    // naming the file and the first problem, with the way to put a backup back, when the file
    // is damaged. A file that is not a database yet (new, or empty) is sound. So is only a file
    // whose schema is one the service makes (KnownSchema): one that holds anything else, a
    // trigger say, is reported naming it, and is left as it is.
    static StoreStatus check(const QString &path);
};

} // namespace TVL
