#pragma once

#include <QString>

class QSqlDatabase;
struct sqlite3;

namespace TVL {

// The layouts the service itself creates or upgrades a database to (versions 1, 2 and 3), told
// apart from everything else a file may hold. A file is SQL as much as data: a trigger, a
// view or a constraint of its own would run inside the service, undo its writes or turn them
// away, so a file is used only when its schema is exactly one of these. The comparison is of
// structure (the tables' columns and constraints, the indexes and their columns), not of the
// CREATE texts, which an upgrade in place rewrites.
class KnownSchema
{
public:
    // What the database on db holds that none of the layouts has, in words ("trigger wipe on
    // subscribers", "column extra of subscribers"), or empty when its schema is that of the
    // version it names in its config table. A file of any other version, which the service
    // rebuilds, may hold only the service's own tables and indexes, of any shape; so may a file
    // with no schema at all.
    static QString foreignPart(sqlite3 *db);

    // Switches off, on the connection, everything of a file's schema that would run code of
    // the file's: triggers, views and the functions a schema may call. Foreign-key actions are
    // not triggers and stay in force.
    static void harden(sqlite3 *db);
    // The same on an open Qt SQLite connection, before its first statement.
    static void harden(const QSqlDatabase &connection);
};

} // namespace TVL
