/*
 * Describes a PostgreSQL server in lines of text and collects, apart from them, what would keep
 * the service from starting on it. The connection text is parsed first, and a text that cannot be
 * parsed or a server that does not answer ends the check early. Errors are appended, so those the
 * caller found before stay in the list.
 */
#include "service/StoreCheck.h"

#include "storage/postgresql/ConnectionSettings.h"
#include "storage/postgresql/PostgresqlProbe.h"

namespace TVL {

using namespace Qt::StringLiterals;

QString StoreCheck::postgresql(const QString &connection, QStringList &errors)
{
    const ConnectionSettings settings(connection);
    if (!settings.isValid()) {
        errors.append(
            u"The connection text of the key database cannot be read: %1"_s.arg(settings.error()));
        return QString();
    }
    // Added before the probe, so that they are reported even when the server cannot be reached.
    errors.append(settings.unsafeChoices());
    const PostgresqlProbe::Report report = PostgresqlProbe::probe(connection);
    if (!report.reachable) {
        errors.append(u"The PostgreSQL server %1 cannot be reached: %2"_s.arg(
            report.location, report.reason));
        return u"PostgreSQL server: %1, not reachable\n"_s.arg(report.location);
    }
    QString text = u"PostgreSQL server: %1, reachable (version %2%3)\n"_s.arg(
        report.location, report.serverVersion, report.standby ? u", a standby"_s : QString());
    // The schema is a word or a version: "empty" is put in other words here, and a text that
    // begins with "unknown" becomes an error below.
    text += u"PostgreSQL database: %1, schema version %2\n"_s.arg(report.database,
        report.schema == u"empty"_s ? u"none yet (its tables are made at the first start)"_s
                                    : report.schema);
    text += u"PostgreSQL synchronous_commit: %1\n"_s.arg(report.synchronousCommit);
    text += u"PostgreSQL account may write: %1\n"_s.arg(report.mayWrite ? u"yes"_s : u"no"_s);
    // Only the beginning is compared, so whatever follows the word reaches the message whole.
    if (report.schema.startsWith(u"unknown"_s))
        errors.append(u"The PostgreSQL database %1 holds a schema the service does not know: %2; "
                      u"the service does not start on it"_s.arg(report.location, report.schema));
    // As the start checks it: a commit must be durable when it returns.
    if (report.synchronousCommit != u"on"_s && report.synchronousCommit != u"remote_apply"_s)
        errors.append(
            u"The PostgreSQL server %1 has synchronous_commit %2: a commit could return "
            u"before it is durable, and an acknowledged registration be lost; the "
            u"service does not start on it"_s.arg(report.location, report.synchronousCommit));
    // One of the two errors at most is given: on a standby the missing right to write follows from
    // its role and would point to the wrong remedy.
    if (report.standby)
        errors.append(u"The PostgreSQL server %1 is a standby, which takes no writes: name the "
                      u"primary, or several hosts with target_session_attrs=read-write"_s.arg(
                          report.location));
    else if (!report.mayWrite)
        errors.append(u"The PostgreSQL account of %1 may not write the service's tables (or "
                      u"create them in an empty database)"_s.arg(report.location));
    return text;
}

} // namespace TVL
