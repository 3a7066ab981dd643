#pragma once

#include <QStringList>

namespace TVL {

// The copies of replaced database files that the service leaves in its data directory,
// "tvl.db.<yyyyMMdd-HHmmss>.bak" (before a schema rebuild, or of the file a restore replaced).
// Each holds a whole database; a site whose file is rebuilt again and again would otherwise
// fill its disk with them.
class DatabaseCopies
{
public:
    // Removes from directory all but the newest kept copies, by the time in their names, and
    // logs each removal (Information) or failure to remove (Warning). Files of other names are
    // left alone. Returns the paths removed.
    static QStringList prune(const QString &directory, quint32 kept);
};

} // namespace TVL
