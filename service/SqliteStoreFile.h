#pragma once

#include "storage/sqlite/Database.h"
#include "storage/sqlite/SubscriberStore.h"

#include <QDateTime>
#include <QString>

namespace TVL {

// A tvl.db that a command opens for the store, outside the running service (--copy-database):
// the file's own steps before the store is attached to it, as a start takes them (private
// files, the damage check, the write-ahead log, the schema made current).
class SqliteStoreFile
{
public:
    // Sets up the connection, of the name given, to the file at path; opens nothing.
    SqliteStoreFile(const QString &path, const QString &connectionName);

    // Opens the file, creating it when missing, and attaches the store to it: an empty text,
    // or what is wrong with the file. A file made for it and not opened is removed again.
    QString open(const QDateTime &now);

    Store &store() { return subscribers; }

private:
    Database database;
    SubscriberStore subscribers;
};

} // namespace TVL
