#pragma once

#include <QString>
#include <QtGlobal>

#include <utility>

namespace TVL {

// Notices that the database file a connection has open was removed or replaced under it:
// SQLite goes on writing into such a file, and all of it would be gone at the next start. It
// compares the device and inode of the file at the path with those it had when it was opened.
class DatabaseFile
{
public:
    // How often, at most, changed() looks at the file unless told to look now.
    static constexpr qint64 CheckInterval = 1000;

    // The file at path was just opened, at nowMsecs.
    void opened(const QString &path, qint64 nowMsecs);
    // True when the file at the path is no longer the one opened. Looks (one stat) at most once
    // per CheckInterval, unless now is set or the clock went back; false when it does not look.
    bool changed(qint64 nowMsecs, bool now);

private:
    QString path;
    // The opened file's device and inode; zeros for none.
    std::pair<quint64, quint64> identity;
    qint64 lastCheck = 0;
};

} // namespace TVL
