#pragma once

#include <QString>

namespace TVL {

// Whether the service may trust the folders it keeps its files in. Someone else who may create
// or rename entries in the data directory, or in any folder above it up to the data root, can
// plant a configuration, a control socket, or symbolic links that make the service write its
// database and copies elsewhere. So every one of those folders must belong to the service's
// user or to root and be writable by its owner alone, as a login daemon demands of its key files.
// Above the data root, and wherever a link on the way leads, no folder may be one that anyone
// may write without the sticky bit: anyone could put another folder in place of the root.
class DataDirectoryCheck
{
public:
    // The reason, naming the folder, why the data directory below root cannot be used; empty
    // when it can. Folders that do not exist yet are no reason: the service creates them
    // private.
    static QString problem(const QString &root, const QString &directory);
};

} // namespace TVL
