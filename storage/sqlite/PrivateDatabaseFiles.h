#pragma once

#include <QString>

namespace TVL {

// The database holds every radio's address: it, its write-ahead log and shared-memory index,
// and its copies are readable and writable by the service's user alone (0600), whatever the
// umask the service was started with. SQLite creates the log and the index with the mode of
// the database file, so the file's mode is the one to get right.
class PrivateDatabaseFiles
{
public:
    // Before the database is opened: creates the file at databasePath when missing (created
    // says so), and makes it and its "-wal", "-shm", "-journal" and "-identity", where they
    // exist, 0600. Returns an empty text, or what went wrong, naming the file; one of them that
    // is a symbolic link is refused, and nothing is created through it.
    static QString prepare(const QString &databasePath, bool &created);
};

} // namespace TVL
