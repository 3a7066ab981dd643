#pragma once

namespace TVL {

// SQLite's default file system for the whole process, wrapped so that no database, log or copy
// is ever opened through a symbolic link in its own place: the link could name any file the
// service may write. SQLite opens the logs, journals and indexes it names after a database
// without following a link already, but resolves the database's own name first, and the Qt
// driver offers no way to pass SQLITE_OPEN_NOFOLLOW, which would refuse a link in any folder on
// the way as well. Links in the folders are left to the data directory's check, which refuses
// those that others may change; every connection of the process, the driver's included, opens
// through the default file system.
class SymlinkRefusingVfs
{
public:
    // Makes the wrapper the default; later calls do nothing. Returns whether it is the default.
    static bool install();
};

} // namespace TVL
