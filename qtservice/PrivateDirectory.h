#pragma once

#include <QString>
#include <QStringList>

// Folders that only their owner may list or change.
class PrivateDirectory
{
public:
    // Creates the folder and the missing ones above it with mode 0700, whatever the umask;
    // folders that exist are left as they are. Returns whether the folder exists afterwards;
    // the folders it made, outermost first, are appended to *made when given.
    static bool create(const QString &path, QStringList *made = nullptr);
};
