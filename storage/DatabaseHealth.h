#pragma once

#include "storage/StoreStatus.h"

class QSqlDatabase;

namespace TVL {

// Whether the open database is sound, before the service trusts its rows: a file damaged in
// place (an operator's copy over it, a failing disk) keeps its name and inode, so nothing else
// notices it, and an upgrade or a write into it could only spread the damage.
class DatabaseHealth
{
public:
    // PRAGMA quick_check on the connection: reports an Error naming the file and the first
    // problem, with the way to put a backup back, when the file is damaged. A file that is not
    // a database yet (new, or empty) is sound.
    static StoreStatus check(const QSqlDatabase &db);
};

} // namespace TVL
