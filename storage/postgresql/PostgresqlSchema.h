#pragma once

#include "storage/StoreStatus.h"

#include <QString>

#include <optional>

typedef struct pg_conn PGconn;

namespace TVL {

// The service's tables in a PostgreSQL database: the layout of tvl.db's version 3 (the same
// tables, columns, constraints, indexes and config row) in PostgreSQL's types, bytea for the
// identities and bigint for times and addresses. A database is used only when it holds exactly
// this layout or nothing of it; the service never drops or changes anything of another.
class PostgresqlSchema
{
public:
    static constexpr int Version = 3;

    // What the database on the connection holds: nothing of the service's yet, this layout, or
    // something else (another version, a part of the tables, a table of another shape).
    enum class State { Empty, Current, Other };
    struct Found
    {
        State state = State::Other;
        // The version the config table names, when it names one.
        std::optional<int> version;
        // What differs from the layout, in words, for a database that is neither empty nor
        // current; empty when the query itself failed (see StoreStatus of prepare).
        QString difference;
    };
    // Reads only. Nothing when the catalogue cannot be read.
    static std::optional<Found> inspect(PGconn *connection);

    // Creates the layout in an empty database, in one transaction, and leaves a current one
    // alone. Any other database is refused with an Error that names the database (where) and
    // what it holds, and is left as it is.
    static StoreStatus prepare(PGconn *connection, const QString &where);
};

} // namespace TVL
