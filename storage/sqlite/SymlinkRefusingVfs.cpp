#include "storage/sqlite/SymlinkRefusingVfs.h"

#include <sqlite3.h>
#include <sys/stat.h>

namespace TVL {

namespace {

sqlite3_vfs wrapper;
sqlite3_vfs *wrapped = nullptr;

// SQLite resolves every database's path through here before it opens it, and says when a link
// was followed on the way: a data root, or /var/lib, may well be one.
int fullPathname(sqlite3_vfs *, const char *name, int size, char *out)
{
    const int result = wrapped->xFullPathname(wrapped, name, size, out);
    if (result != SQLITE_OK_SYMLINK)
        return result;
    struct stat status;
    return ::lstat(name, &status) == 0 && S_ISLNK(status.st_mode) ? SQLITE_CANTOPEN_SYMLINK
                                                                  : SQLITE_OK;
}

} // namespace

bool SymlinkRefusingVfs::install()
{
    static const bool installed = [] {
        wrapped = sqlite3_vfs_find(nullptr);
        if (!wrapped)
            return false;
        // Everything else is the wrapped file system's own, its private data included, which
        // its operations find through the object they are given.
        wrapper = *wrapped;
        wrapper.zName = "tavelle-nofollow";
        wrapper.xFullPathname = &fullPathname;
        return sqlite3_vfs_register(&wrapper, 1) == SQLITE_OK;
    }();
    return installed;
}

} // namespace TVL
