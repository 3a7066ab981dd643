#pragma once

namespace TVL {

// SQLite's default file system for the whole process, wrapped so that no database, log or copy
// is ever opened through a symbolic link: a path that holds one is refused as
// SQLITE_OPEN_NOFOLLOW refuses it. The Qt driver offers no way to pass that flag, and every
// connection of the process, the driver's included, opens through the default file system.
class SymlinkRefusingVfs
{
public:
    // Makes the wrapper the default; later calls do nothing. Returns whether it is the default.
    static bool install();
};

} // namespace TVL
