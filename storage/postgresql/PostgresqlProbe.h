#pragma once

#include <QString>

namespace TVL {

// One connection to the PostgreSQL store named by a connection text, for --check-config: what
// the server is and whether the service could work on it, read without changing anything.
class PostgresqlProbe
{
public:
    struct Report
    {
        bool reachable = false;
        // libpq's reason when the server cannot be reached.
        QString reason;
        // The server as host:port/database, never a password.
        QString location;
        QString database;
        // The server's version, "15.18".
        QString serverVersion;
        // The schema version the database holds, "empty" when it holds none of the service's
        // tables yet, or "unknown" with what differs.
        QString schema;
        // The setting commits run with for the service's account.
        QString synchronousCommit;
        // A standby takes no writes.
        bool standby = false;
        // Whether the account may write the service's tables, or create them in an empty
        // database.
        bool mayWrite = false;
    };

    static Report probe(const QString &connection);
};

} // namespace TVL
