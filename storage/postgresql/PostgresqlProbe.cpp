/*
 * Opens one blocking connection, asks the server about itself with plain queries and gathers the
 * answers in a Report. The connection comes first, then the server's settings, then the schema,
 * whose state decides which privilege question is asked last. A failed connection ends the probe
 * early, with the reason and the location read from the text.
 */
#include "storage/postgresql/PostgresqlProbe.h"

#include "storage/postgresql/ConnectionSettings.h"
#include "storage/postgresql/PostgresqlSchema.h"

#include <libpq-fe.h>

#include <memory>

using namespace Qt::StringLiterals;

namespace TVL {

namespace {

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// The first value of the query's one row, or empty.
QString value(PGconn *connection, const char *sql)
{
    const Result result(PQexec(connection, sql), &PQclear);
    // A failed query and an SQL null both come out as an empty string, so a comparison with "t" is
    // false for them.
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1)
        return QString();
    return QString::fromUtf8(PQgetvalue(result.get(), 0, 0));
}

} // namespace

PostgresqlProbe::Report PostgresqlProbe::probe(const QString &connection)
{
    Report report;
    report.location = ConnectionSettings(connection).displayText();
    const QByteArray text = connection.toUtf8();
    const char *keywords[] = { "connect_timeout", "application_name", "dbname", nullptr };
    const char *values[] = { "10", "tavelle", text.constData(), nullptr };
    const std::unique_ptr<PGconn, decltype(&PQfinish)> handle(
        PQconnectdbParams(keywords, values, 1), &PQfinish);
    PGconn *db = handle.get();
    PQsetNoticeProcessor(
        db, [](void *, const char *) {}, nullptr);
    if (PQstatus(db) != CONNECTION_OK) {
        report.reason = QString::fromUtf8(PQerrorMessage(db)).trimmed();
        return report;
    }
    report.reachable = true;
    report.database = QString::fromUtf8(PQdb(db));
    // The text may name several hosts; this replaces them with the one that answered, as
    // "db1:5432,db2:5433/tavelle" becomes "db2:5433/tavelle".
    report.location = u"%1:%2/%3"_s.arg(
        QString::fromUtf8(PQhost(db)), QString::fromUtf8(PQport(db)), report.database);
    report.serverVersion = value(db, "SHOW server_version");
    report.synchronousCommit = value(db, "SHOW synchronous_commit");
    report.standby = value(db, "SELECT pg_is_in_recovery()") == u"t"_s;

    const std::optional<PostgresqlSchema::Found> found = PostgresqlSchema::inspect(db);
    // Stays in force for tables that cannot be read or have another layout, so that mayWrite comes
    // out false for them.
    const char *privilege = "SELECT false";
    if (!found) {
        report.schema = u"unknown (the tables cannot be read)"_s;
    } else if (found->state == PostgresqlSchema::State::Empty) {
        report.schema = u"empty"_s;
        privilege = "SELECT has_schema_privilege(current_schema(), 'CREATE')";
    } else if (found->state == PostgresqlSchema::State::Current) {
        report.schema = QString::number(PostgresqlSchema::Version);
        // Each privilege asked apart: given a list, the function says whether any is held.
        privilege = "SELECT bool_and(has_table_privilege(t, p)) FROM "
                    "unnest(array['subscribers', 'supported_services']) AS t, "
                    "unnest(array['SELECT', 'INSERT', 'UPDATE', 'DELETE']) AS p";
    } else {
        report.schema = u"unknown (%1)"_s.arg(found->difference);
    }
    // For a current schema the query joins 2 tables with 4 privileges, and one missing among the 8
    // gives "f". A standby is not asked.
    report.mayWrite = !report.standby && value(db, privilege) == u"t"_s;
    return report;
}

} // namespace TVL
