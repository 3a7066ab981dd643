#include "storage/DatabaseFile.h"

#include <QFile>

#include <sys/stat.h>

namespace TVL {

namespace {

// The device and inode of the file at path, or zeros when there is none.
std::pair<quint64, quint64> fileIdentity(const QString &path)
{
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return { 0, 0 };
    return { quint64(status.st_dev), quint64(status.st_ino) };
}

} // namespace

void DatabaseFile::opened(const QString &openedPath, qint64 nowMsecs)
{
    path = openedPath;
    identity = fileIdentity(path);
    lastCheck = nowMsecs;
}

bool DatabaseFile::changed(qint64 nowMsecs, bool now)
{
    if (!now && nowMsecs - lastCheck < CheckInterval && nowMsecs >= lastCheck)
        return false;
    lastCheck = nowMsecs;
    return fileIdentity(path) != identity;
}

} // namespace TVL
