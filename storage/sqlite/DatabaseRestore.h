#pragma once

#include <QString>
#include <QStringList>

class QDateTime;

namespace TVL {

// Puts a database copy in the place of "tvl.db" while the service is stopped. The copy is
// checked first (integrity, and a schema the service can use); the current file is kept as
// "tvl.db.<yyyyMMdd-HHmmss>.bak" (copied through SQLite with what its log committed, or byte for
// byte with its log beside it when SQLite cannot copy it); the current "-wal" and "-shm" are
// removed, since a log must
// never be applied to a file it does not belong to; and the copy is installed by a synced
// rename. Every step that can fail in ordinary use (a bad copy, no room, no permission) comes
// before the first one that changes anything the service reads, so such a failure leaves the
// data directory as it was.
class DatabaseRestore
{
public:
    // What a restore did beside installing the copy.
    struct Report
    {
        // The kept file's path: empty when there was no current file, and after a failure
        // that changed nothing; after one that had removed the current log already (only a
        // failing file system gets that far), the file that holds the current database whole.
        QString kept;
        // The stored radios of the copy that the service would not load (SubscriberStore),
        // one line each: with any, the copy is refused unless dropBadRows, when the installed
        // file lacks them (the copy itself is left as it is).
        QStringList badRows;
        // Temporary files of earlier restores cut short, removed from the data directory.
        QStringList staleRemoved;
    };

    // Installs the copy at copyPath as dataDirectory + "/tvl.db"; now names the kept file.
    // Returns an empty text, or the reason it failed; report says what else was done.
    static QString restore(const QString &copyPath, const QString &dataDirectory,
        const QDateTime &now, bool dropBadRows, Report &report);

    // Why the database at path cannot be installed, or empty: it must open, pass
    // "PRAGMA integrity_check", and have a config row with a database version from
    // OldestVersion to CurrentVersion, since the service upgrades such a file in place with its
    // rows and rebuilds any other empty, and exactly that version's schema (KnownSchema).
    static QString checkCopy(const QString &path);

    static constexpr int OldestVersion = 1;
    static constexpr int CurrentVersion = 3;
};

} // namespace TVL
