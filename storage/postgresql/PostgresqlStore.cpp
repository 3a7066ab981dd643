#include "storage/postgresql/PostgresqlStore.h"

#include "storage/StoredValues.h"
#include "storage/postgresql/ConnectionSettings.h"
#include "storage/postgresql/PostgresqlSchema.h"

#include <QElapsedTimer>
#include <QScopeGuard>

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <unordered_map>
#include <unordered_set>

using namespace Qt::StringLiterals;

namespace TVL {

namespace {

const QString WriteError = u"Database write error"_s;
const QString LoadError = u"Database read error: stored radios not loaded"_s;

// The statements, prepared on each connection. Every write finds its row by ESN, so that one
// sent again after a commit whose answer was lost changes nothing more.
struct PreparedStatement
{
    const char *name;
    const char *sql;
};
// $1 ESN, $2 SUID, $3 address, $4 availability, $5 contact time, $6 probes, $7 last probe,
// $8 datagram version.
constexpr char RegisterName[] = "tvl_register";
constexpr char RegisterRowsName[] = "tvl_register_rows";
constexpr char UpdateName[] = "tvl_update";
constexpr char UpdateServicesName[] = "tvl_update_services";
constexpr char AvailabilityName[] = "tvl_availability";
constexpr char DeleteName[] = "tvl_delete";
constexpr char UnconfirmName[] = "tvl_unconfirm";
constexpr PreparedStatement Statements[] = {
    // The row of the ESN, inserted or rewritten, and its services replaced by the list ($9) in
    // its order, in one statement; the second value says whether the row was inserted (a row
    // the statement updated carries this transaction in xmax). The parts all see the tables as
    // they were before the statement, so the delete does not meet the new services.
    { RegisterName,
        "WITH radio AS (INSERT INTO subscribers (esn, suid, ip_address, availability, "
        "last_contact_time, num_discovery_attempts, last_discovery_attempt, protocol_version) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (esn) DO UPDATE SET "
        "suid = excluded.suid, ip_address = excluded.ip_address, "
        "availability = excluded.availability, last_contact_time = excluded.last_contact_time, "
        "num_discovery_attempts = excluded.num_discovery_attempts, "
        "last_discovery_attempt = excluded.last_discovery_attempt, "
        "protocol_version = excluded.protocol_version RETURNING id, xmax = 0 AS inserted), "
        "old AS (DELETE FROM supported_services WHERE subscriber_id IN "
        "(SELECT id FROM radio WHERE NOT inserted)), "
        "new AS (INSERT INTO supported_services (subscriber_id, service) SELECT radio.id, "
        "u.service FROM radio, unnest($9::integer[]) WITH ORDINALITY AS u(service, n) "
        "ORDER BY u.n) "
        "SELECT id, inserted::integer FROM radio" },
    // The same for a run of radios of distinct ESNs at once, each column's values an array in the
    // run's order (the ESNs and SUIDs as hexadecimal text, each radio's services as an array's
    // text); the rows are inserted in that order, and each comes back with its place in the run.
    { RegisterRowsName,
        "WITH input AS (SELECT * FROM unnest($1::text[], $2::text[], $3::bigint[], "
        "$4::integer[], $5::bigint[], $6::integer[], $7::bigint[], $8::integer[], $9::text[]) "
        "WITH ORDINALITY AS t(esn, suid, ip_address, availability, last_contact_time, "
        "num_discovery_attempts, last_discovery_attempt, protocol_version, services, n)), "
        "radio AS (INSERT INTO subscribers (esn, suid, ip_address, availability, "
        "last_contact_time, num_discovery_attempts, last_discovery_attempt, protocol_version) "
        "SELECT decode(esn, 'hex'), decode(suid, 'hex'), ip_address, availability, "
        "last_contact_time, num_discovery_attempts, last_discovery_attempt, protocol_version "
        "FROM input ORDER BY n ON CONFLICT (esn) DO UPDATE SET "
        "suid = excluded.suid, ip_address = excluded.ip_address, "
        "availability = excluded.availability, last_contact_time = excluded.last_contact_time, "
        "num_discovery_attempts = excluded.num_discovery_attempts, "
        "last_discovery_attempt = excluded.last_discovery_attempt, "
        "protocol_version = excluded.protocol_version RETURNING id, esn, xmax = 0 AS inserted), "
        "old AS (DELETE FROM supported_services WHERE subscriber_id IN "
        "(SELECT id FROM radio WHERE NOT inserted)), "
        "new AS (INSERT INTO supported_services (subscriber_id, service) SELECT radio.id, "
        "s.service FROM input JOIN radio ON radio.esn = decode(input.esn, 'hex'), "
        "unnest(input.services::integer[]) WITH ORDINALITY AS s(service, k) "
        "ORDER BY input.n, s.k) "
        "SELECT input.n, radio.id, radio.inserted::integer FROM input JOIN radio "
        "ON radio.esn = decode(input.esn, 'hex')" },
    { UpdateName,
        "UPDATE subscribers SET suid = $2, ip_address = $3, availability = $4, "
        "last_contact_time = $5, num_discovery_attempts = $6, last_discovery_attempt = $7, "
        "protocol_version = $8 WHERE esn = $1 RETURNING id" },
    // The same rewrite with the services replaced, as for a Register.
    { UpdateServicesName,
        "WITH radio AS (UPDATE subscribers SET suid = $2, ip_address = $3, availability = $4, "
        "last_contact_time = $5, num_discovery_attempts = $6, last_discovery_attempt = $7, "
        "protocol_version = $8 WHERE esn = $1 RETURNING id), "
        "old AS (DELETE FROM supported_services WHERE subscriber_id IN (SELECT id FROM radio)), "
        "new AS (INSERT INTO supported_services (subscriber_id, service) SELECT radio.id, "
        "u.service FROM radio, unnest($9::integer[]) WITH ORDINALITY AS u(service, n) "
        "ORDER BY u.n) "
        "SELECT id FROM radio" },
    { AvailabilityName,
        "UPDATE subscribers SET availability = $2, num_discovery_attempts = $3 WHERE id = $1" },
    { DeleteName, "DELETE FROM subscribers WHERE esn = $1" },
    { UnconfirmName,
        "UPDATE subscribers SET availability = 2, num_discovery_attempts = 0 "
        "WHERE availability = 3 AND last_contact_time > $1" },
};

// The load's two reads, each table once as it lies, in one snapshot: a COPY of a whole table
// takes no sort and no function per row, which halves the server's part of the load. The rows
// come in the table's order, which is the order they were written in within one radio's
// services; the load sorts what it needs by row id.
constexpr char LoadServicesSql[] = "COPY supported_services (subscriber_id, service) TO STDOUT";
constexpr char LoadSubscribersSql[]
    = "COPY subscribers (id, esn, suid, ip_address, availability, last_contact_time, "
      "num_discovery_attempts, last_discovery_attempt, protocol_version) TO STDOUT";

// The radios of one statement when many are written at once: enough to make the round trip and
// the savepoint nothing beside the rows, few enough to keep the statement's arrays small.
constexpr std::size_t RadiosPerRun = 5000;

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

template <std::size_t N> QByteArray byteaText(const std::array<quint8, N> &bytes)
{
    return "\\x"
        + QByteArray::fromRawData(reinterpret_cast<const char *>(bytes.data()), qsizetype(N))
              .toHex();
}

QByteArray number(qint64 value)
{
    return QByteArray::number(value);
}

QByteArray servicesText(const ServiceList &services)
{
    QByteArray text = "{";
    for (std::size_t i = 0; i < services.size(); ++i) {
        if (i)
            text += ',';
        text += QByteArray::number(services[i]);
    }
    return text + '}';
}

// The values of a row's columns, in the statements' order.
std::vector<QByteArray> rowValues(const RadioEntry &row)
{
    return { byteaText(row.esn), byteaText(row.primary.suid),
        number(row.primary.ipAddress.toIPv4Address()), number(row.availability),
        number(row.lastContactTime / 1000), number(row.numDiscoveryAttempts),
        number(row.lastDiscoveryAttempt / 1000), number(row.protocolVersion) };
}

// The same, and the services.
std::vector<QByteArray> registerValues(const RadioEntry &row)
{
    std::vector<QByteArray> values = rowValues(row);
    values.push_back(servicesText(row.primary.services));
    return values;
}

// libpq's account of the last failure, on one line: its messages run over several.
QString reasonOf(PGconn *connection)
{
    return QString::fromUtf8(PQerrorMessage(connection)).simplified();
}

// One line of a COPY in text form, split at its tabs into at most N fields, without the line's
// end; a line of more fields leaves them in the last.
template <std::size_t N> struct Fields
{
    explicit Fields(std::string_view line)
    {
        if (!line.empty() && line.back() == '\n')
            line.remove_suffix(1);
        std::size_t start = 0;
        for (std::size_t tab; count + 1 < N && (tab = line.find('\t', start)) != line.npos;
             start = tab + 1)
            values[count++] = line.substr(start, tab - start);
        values[count++] = line.substr(start);
    }
    std::array<std::string_view, N> values {};
    std::size_t count = 0;
};

std::optional<qint64> integer(std::string_view text)
{
    qint64 value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// A bytea as COPY's text form gives it in the hex output: "\\x" and two digits a byte.
QByteArray bytes(std::string_view text)
{
    if (text.size() < 3 || text.substr(0, 3) != "\\\\x")
        return QByteArray();
    text.remove_prefix(3);
    return QByteArray::fromHex(QByteArray::fromRawData(text.data(), qsizetype(text.size())));
}

// Bytes as the records show them, as for tvl.db.
QString describe(const QByteArray &value)
{
    return u"%1 bytes x'%2%3'"_s.arg(value.size())
        .arg(QString::fromLatin1(value.left(16).toHex().toUpper()),
            value.size() > 16 ? u"…"_s : QString());
}

// Reads a COPY ... TO STDOUT, one line at a time; false when it failed.
template <typename Line> bool readCopy(PGconn *connection, const char *sql, Line &&line)
{
    Result started(PQexec(connection, sql), &PQclear);
    if (PQresultStatus(started.get()) != PGRES_COPY_OUT)
        return false;
    char *buffer = nullptr;
    int size;
    while ((size = PQgetCopyData(connection, &buffer, 0)) > 0) {
        line(std::string_view(buffer, std::size_t(size)));
        PQfreemem(buffer);
    }
    bool ok = size == -1;
    while (PGresult *end = PQgetResult(connection)) {
        ok = ok && PQresultStatus(end) == PGRES_COMMAND_OK;
        PQclear(end);
    }
    return ok;
}

// A new connection by the connection text, whatever became of it.
PGconn *openConnection(const QByteArray &text)
{
    // A server that does not answer holds the calling thread no longer than this, unless the
    // text says otherwise: given first, the text's own keywords override it.
    const char *keywords[] = { "connect_timeout", "application_name", "dbname", nullptr };
    const char *values[] = { "10", "tavelle", text.constData(), nullptr };
    PGconn *connection = PQconnectdbParams(keywords, values, 1);
    // The server's notices (a shutdown's warning among them) would go to the service's standard
    // error; what matters of them reaches the service as the operation's outcome.
    PQsetNoticeProcessor(
        connection, [](void *, const char *) {}, nullptr);
    return connection;
}

// Every stored radio on connection, inside the read transaction the caller began: both tables
// by COPY, matched by row id. False when a read failed.
bool readStoredRadios(PGconn *connection, std::vector<RadioPointer> &list,
    std::vector<StoredValues::Refusal> &refused)
{
    struct StoredService
    {
        qint64 subscriber;
        qint32 service;
    };
    std::vector<StoredService> services;
    std::unordered_map<qint64, QString> badServices;
    bool read = readCopy(connection, LoadServicesSql, [&](std::string_view line) {
        const auto [values, count] = Fields<2>(line);
        const qint64 subscriber = integer(values[0]).value_or(0);
        const qint64 service = integer(values[1]).value_or(-1);
        if (!StoredValues::holdsService(service))
            badServices.try_emplace(subscriber,
                StoredValues::serviceProblem(
                    QString::fromLatin1(values[1].data(), qsizetype(values[1].size()))));
        services.push_back({ subscriber, qint32(service) });
    });

    // Each radio's services in the order of their rows; the table holds them in the order of
    // the writes, most often each radio's together.
    const auto bySubscriber = [](const StoredService &a, const StoredService &b) {
        return a.subscriber < b.subscriber;
    };
    if (!std::is_sorted(services.begin(), services.end(), bySubscriber))
        std::stable_sort(services.begin(), services.end(), bySubscriber);

    auto service = services.cbegin();
    read = read && readCopy(connection, LoadSubscribersSql, [&](std::string_view line) {
        const auto [values, count] = Fields<1 + StoredValues::ColumnCount>(line);
        if (count != values.size())
            return;
        const qint64 rowId = integer(values[0]).value_or(0);
        // Rows come mostly in the order of their ids, as the services do: the next ones are
        // looked for where the last radio's ended, and searched for only when not there.
        if (service == services.cend() || service->subscriber > rowId
            || (service != services.cbegin() && (service - 1)->subscriber >= rowId))
            service = std::lower_bound(
                services.cbegin(), services.cend(), StoredService { rowId, 0 }, bySubscriber);
        while (service != services.cend() && service->subscriber < rowId)
            ++service;
        const auto firstService = service;
        while (service != services.cend() && service->subscriber == rowId)
            ++service;

        const QByteArray esn = bytes(values[1 + StoredValues::Esn]);
        const QByteArray suid = bytes(values[1 + StoredValues::Suid]);
        const QString radioName = esn.size() == StoredValues::EsnBytes
            ? QString::fromLatin1(esn.toHex().toUpper())
            : StoredValues::radioInRow(rowId);
        QString problem;
        if (esn.size() != StoredValues::EsnBytes)
            problem = StoredValues::problem(StoredValues::Esn, describe(esn));
        else if (!suid.isEmpty() && suid.size() != StoredValues::SuidBytes)
            problem = StoredValues::problem(StoredValues::Suid, describe(suid));
        std::array<qint64, StoredValues::ColumnCount> numbers {};
        for (int c = StoredValues::Address; c < StoredValues::ColumnCount && problem.isEmpty();
             ++c) {
            const std::string_view text = values[std::size_t(1 + c)];
            numbers[std::size_t(c)] = integer(text).value_or(-1);
            if (!StoredValues::holds(StoredValues::Column(c), numbers[std::size_t(c)]))
                problem = StoredValues::problem(StoredValues::Column(c),
                    QString::fromLatin1(text.data(), qsizetype(text.size())));
        }
        if (problem.isEmpty())
            problem = StoredValues::servicesProblem(std::size_t(service - firstService));
        if (const auto bad = badServices.find(rowId);
            problem.isEmpty() && bad != badServices.cend())
            problem = bad->second;
        if (!problem.isEmpty()) {
            refused.push_back({ rowId, radioName, problem });
            return;
        }

        auto radio = std::make_shared<RadioEntry>();
        radio->rowId = rowId;
        std::copy(esn.cbegin(), esn.cend(), radio->esn.begin());
        if (!suid.isEmpty())
            std::copy(suid.cbegin(), suid.cend(), radio->primary.suid.begin());
        radio->primary.ipAddress = HostAddress(quint32(numbers[StoredValues::Address]));
        radio->availability = Availability(numbers[StoredValues::Availability]);
        radio->lastContactTime = numbers[StoredValues::ContactTime] * 1000;
        radio->lastDiscoveryAttempt = numbers[StoredValues::DiscoveryTime] * 1000;
        radio->numDiscoveryAttempts = quint16(numbers[StoredValues::Attempts]);
        radio->protocolVersion = int(numbers[StoredValues::ProtocolVersion]);
        radio->servicesUnsaved = false;
        radio->primary.services.reserve(std::size_t(service - firstService));
        for (auto it = firstService; it != service; ++it)
            radio->primary.services.push_back(it->service);
        list.push_back(std::move(radio));
    });
    return read;
}

// A load's outcome: the radios in row order, and an Error for each refused row.
StoreStatus loadOutcome(
    std::vector<RadioPointer> &list, std::vector<StoredValues::Refusal> &refused)
{
    const auto byRowId
        = [](const RadioPointer &a, const RadioPointer &b) { return a->rowId < b->rowId; };
    if (!std::is_sorted(list.begin(), list.end(), byRowId))
        std::sort(list.begin(), list.end(), byRowId);
    std::sort(refused.begin(), refused.end(),
        [](const StoredValues::Refusal &a, const StoredValues::Refusal &b) {
            return a.rowId < b.rowId;
        });
    return StoredValues::refusalRecords(refused, u"database"_s);
}

} // namespace

PostgresqlStore::PostgresqlStore(const QString &connection)
    : connection(connection.toUtf8()), where(ConnectionSettings(connection).displayText())
{
}

PostgresqlStore::~PostgresqlStore()
{
    if (handle)
        PQfinish(handle);
}

QString PostgresqlStore::engine() const
{
    return u"PostgreSQL"_s;
}

QString PostgresqlStore::location() const
{
    return where;
}

StoreStatus PostgresqlStore::open()
{
    if (handle)
        disconnect(QString());
    const StoreStatus status = connect();
    if (!status.ok())
        lostReason = status.records().front().text;
    return status;
}

bool PostgresqlStore::ensureConnected()
{
    if (connected && PQstatus(handle) == CONNECTION_OK)
        return true;
    const StoreStatus status = connect();
    if (!status.ok())
        lostReason = status.records().front().text;
    return status.ok();
}

StoreStatus PostgresqlStore::connect()
{
    if (handle)
        PQfinish(handle);
    handle = openConnection(connection);
    connected = false;
    if (PQstatus(handle) != CONNECTION_OK)
        return StoreStatus::error(
            u"The PostgreSQL server %1 cannot be reached: %2"_s.arg(where, reasonOf(handle)));
    where = u"%1:%2/%3"_s.arg(QString::fromUtf8(PQhost(handle)), QString::fromUtf8(PQport(handle)),
        QString::fromUtf8(PQdb(handle)));

    // A commit must be on the disk (and on every synchronous standby's disk) when it returns:
    // off and local return before, remote_write before a standby has flushed it.
    const Result setting(PQexec(handle, "SHOW synchronous_commit"), &PQclear);
    if (PQresultStatus(setting.get()) != PGRES_TUPLES_OK || PQntuples(setting.get()) != 1)
        return StoreStatus::error(u"The PostgreSQL server %1 does not say its synchronous_commit: "
                                  "%2"_s.arg(where, reasonOf(handle)));
    const QByteArray synchronousCommit(PQgetvalue(setting.get(), 0, 0));
    if (synchronousCommit != "on" && synchronousCommit != "remote_apply")
        return StoreStatus::error(
            u"The PostgreSQL server %1 has synchronous_commit %2: a commit could return before it "
            "is durable, and an acknowledged registration be lost. Set synchronous_commit to on "
            "(or remote_apply) for the service's role or database."_s.arg(
                where, QString::fromUtf8(synchronousCommit)));

    // The load reads each table from its first page: a scan that joined another one midway
    // would give a radio's services out of their order. And bytea comes in the form it parses.
    if (!execute("SET synchronize_seqscans = off") || !execute("SET bytea_output = hex"))
        return StoreStatus::error(u"The PostgreSQL server %1 does not take the service's "
                                  "settings: %2"_s.arg(where, reasonOf(handle)));
    if (StoreStatus schema = PostgresqlSchema::prepare(handle, where); !schema.ok())
        return schema;
    for (const PreparedStatement &statement : Statements) {
        const Result prepared(
            PQprepare(handle, statement.name, statement.sql, 0, nullptr), &PQclear);
        if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK)
            return StoreStatus::error(u"The PostgreSQL database %1 does not take the service's "
                                      "statements: %2"_s.arg(where, reasonOf(handle)));
    }
    connected = true;
    lostReason.clear();
    return StoreStatus();
}

void PostgresqlStore::disconnect(const QString &reason)
{
    if (handle)
        PQfinish(handle);
    handle = nullptr;
    connected = false;
    lostReason = reason.isEmpty()
        ? QString()
        : u"The connection to the PostgreSQL server %1 was lost: %2"_s.arg(where, reason);
}

StoreStatus PostgresqlStore::loss() const
{
    return StoreStatus::error(lostReason.isEmpty() ? WriteError : lostReason);
}

bool PostgresqlStore::execute(const char *sql)
{
    const Result result(PQexec(handle, sql), &PQclear);
    // COMMIT of a transaction that an error ended succeeds, as a rollback: only its own tag
    // says that it committed.
    if (PQresultStatus(result.get()) == PGRES_COMMAND_OK
        && (qstrcmp(sql, "COMMIT") != 0 || qstrcmp(PQcmdStatus(result.get()), "COMMIT") == 0))
        return true;
    if (PQstatus(handle) != CONNECTION_OK)
        disconnect(reasonOf(handle));
    return false;
}

bool PostgresqlStore::exchange(const std::vector<Command> &commands, std::vector<Reply> &replies)
{
    replies.assign(commands.size(), Reply());
    bool sent = PQenterPipelineMode(handle) == 1;
    std::vector<const char *> values;
    for (std::size_t c = 0; sent && c < commands.size(); ++c) {
        const Command &command = commands[c];
        values.clear();
        for (const QByteArray &value : command.values)
            values.push_back(value.constData());
        sent = command.prepared
            ? PQsendQueryPrepared(
                  handle, command.statement, int(values.size()), values.data(), nullptr, nullptr, 0)
                == 1
            : PQsendQueryParams(handle, command.statement, 0, nullptr, nullptr, nullptr, nullptr, 0)
                == 1;
    }
    sent = sent && PQpipelineSync(handle) == 1;

    // Each command's result comes followed by a null one; the sync's ends the exchange. A null
    // that follows no result means libpq has nothing more to give before the sync: the
    // connection broke, even where libpq still calls it good (a server's immediate shutdown
    // can leave it CONNECTION_OK with "server closed the connection unexpectedly" as its
    // error), and asking again would only spin.
    bool synced = false;
    std::size_t index = 0;
    bool answered = false;
    while (sent && !synced) {
        PGresult *result = PQgetResult(handle);
        if (!result) {
            if (!answered)
                break;
            if (answered)
                ++index;
            answered = false;
            continue;
        }
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_PIPELINE_SYNC) {
            synced = true;
        } else if (index < replies.size()) {
            answered = true;
            Reply &reply = replies[index];
            reply.ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
            if (status == PGRES_TUPLES_OK) {
                reply.rows = PQntuples(result);
                if (reply.rows > 0) {
                    reply.first = PQgetvalue(result, 0, 0);
                    if (PQnfields(result) > 1)
                        reply.second = PQgetvalue(result, 0, 1);
                }
                if (PQnfields(result) == 3) {
                    reply.table.resize(std::size_t(reply.rows));
                    for (int r = 0; r < reply.rows; ++r) {
                        for (int c = 0; c < 3; ++c)
                            reply.table[std::size_t(r)][std::size_t(c)]
                                = QByteArrayView(PQgetvalue(result, r, c)).toLongLong();
                    }
                }
            } else {
                reply.rows = QByteArrayView(PQcmdTuples(result)).toLongLong();
            }
        } else {
            // More results than commands: the exchange is out of step.
            PQclear(result);
            break;
        }
        PQclear(result);
        if (status == PGRES_FATAL_ERROR && PQstatus(handle) != CONNECTION_OK)
            break;
    }
    if (!synced || PQexitPipelineMode(handle) != 1) {
        disconnect(reasonOf(handle));
        return false;
    }
    return true;
}

PostgresqlStore::Command PostgresqlStore::commandOf(const StoreWrite &write)
{
    const RadioEntry &row = write.row;
    switch (write.kind) {
    case StoreWrite::Register:
    case StoreWrite::Rewrite:
        return { RegisterName, true, registerValues(row) };
    case StoreWrite::Update:
        // Services the registry knows to be stored are not written again.
        return row.servicesUnsaved ? Command { UpdateServicesName, true, registerValues(row) }
                                   : Command { UpdateName, true, rowValues(row) };
    case StoreWrite::Delete:
        break;
    }
    return { DeleteName, true, { byteaText(row.esn) } };
}

PostgresqlStore::Command PostgresqlStore::commandOf(std::span<const StoreWrite> run)
{
    std::vector<QByteArray> columns(9, QByteArray("{"));
    for (std::size_t i = 0; i < run.size(); ++i) {
        const RadioEntry &row = run[i].row;
        const char *comma = i ? "," : "";
        const auto hexOf = [](const auto &bytes) {
            return QByteArray::fromRawData(
                reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()))
                .toHex();
        };
        columns[0] += comma + hexOf(row.esn);
        columns[1] += comma + hexOf(row.primary.suid);
        const qint64 numbers[]
            = { row.primary.ipAddress.toIPv4Address(), row.availability, row.lastContactTime / 1000,
                  row.numDiscoveryAttempts, row.lastDiscoveryAttempt / 1000, row.protocolVersion };
        for (std::size_t c = 0; c < std::size(numbers); ++c)
            columns[2 + c] += comma + number(numbers[c]);
        columns[8] += comma + ('"' + servicesText(row.primary.services) + '"');
    }
    for (QByteArray &column : columns)
        column += '}';
    return { RegisterRowsName, true, std::move(columns) };
}

void PostgresqlStore::noteWrites(std::span<StoreWrite> run, const Reply &reply)
{
    for (StoreWrite &write : run) {
        write.ok = false;
        write.status = StoreStatus::error(WriteError);
    }
    for (const auto &[place, id, inserted] : reply.table) {
        if (place < 1 || std::size_t(place) > run.size())
            continue;
        StoreWrite &write = run[std::size_t(place - 1)];
        write.status = StoreStatus();
        write.ok = true;
        write.row.rowId = id;
        write.row.servicesUnsaved = false;
        // As for one radio alone: a stored row of the ESN is this registration's now.
        if (write.kind == StoreWrite::Register && inserted != 1)
            write.status.addError(u"Database insert error (1)"_s);
    }
}

void PostgresqlStore::noteWrite(StoreWrite &write, const Reply &reply)
{
    RadioEntry &row = write.row;
    switch (write.kind) {
    case StoreWrite::Register:
    case StoreWrite::Rewrite:
        row.rowId = reply.first.toLongLong();
        row.servicesUnsaved = false;
        // A row of the ESN was stored already, and is now this registration's: the insert
        // fell back to the rewrite, as in tvl.db.
        if (write.kind == StoreWrite::Register && reply.second != "1")
            write.status.addError(u"Database insert error (1)"_s);
        write.ok = true;
        return;
    case StoreWrite::Update:
        if (reply.rows == 0) {
            row.rowId = 0;
            write.status = StoreStatus::error(WriteError);
            write.ok = false;
        } else {
            row.rowId = reply.first.toLongLong();
            row.servicesUnsaved = false;
            write.ok = true;
        }
        return;
    case StoreWrite::Delete:
        row.rowId = 0;
        row.servicesUnsaved = true;
        write.ok = true;
        return;
    }
}

void PostgresqlStore::write(StoreGroup &group)
{
    group.operations = group.writes.size();
    // Without a connection nothing of the group reached the server: the pipeline holds what
    // waits for it until a later commit succeeds.
    // The loss has one Error, which says what became of the server in libpq's words.
    const auto lost
        = [this] { return StoreStatus::error(lostReason.isEmpty() ? WriteError : lostReason); };
    const auto fail = [&group, &lost] {
        for (StoreWrite &write : group.writes)
            write.ok = false;
        group.committed = lost();
        group.serverLost = true;
    };
    if (!ensureConnected()) {
        fail();
        return;
    }
    QElapsedTimer committing;
    committing.start();
    std::vector<Command> commands;
    commands.reserve(group.writes.size() + 2);
    // Each command after BEGIN stands for the writes from its first, one or a run.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    commands.push_back({ "BEGIN", false, {} });
    std::unordered_set<quint64> esns;
    for (std::size_t i = 0; i < group.writes.size();) {
        // A run of new or rewritten rows of distinct radios goes in one statement: a statement
        // may not write one row twice.
        std::size_t end = i;
        esns.clear();
        while (end < group.writes.size()
            && (group.writes[end].kind == StoreWrite::Register
                || group.writes[end].kind == StoreWrite::Rewrite)
            && esns.insert(esnKey(group.writes[end].row.esn)).second)
            ++end;
        if (end - i > 1) {
            commands.push_back(commandOf(std::span(group.writes).subspan(i, end - i)));
            spans.emplace_back(i, end - i);
            i = end;
        } else {
            commands.push_back(commandOf(group.writes[i]));
            spans.emplace_back(i, 1);
            ++i;
        }
    }
    commands.push_back({ "COMMIT", false, {} });
    std::vector<Reply> replies;
    if (!exchange(commands, replies)) {
        fail();
        return;
    }
    if (!std::all_of(replies.cbegin(), replies.cend(), [](const Reply &r) { return r.ok; })) {
        execute("ROLLBACK");
        writeEachAlone(group);
        return;
    }
    // Each command's reply, after BEGIN's.
    for (std::size_t c = 0; c < spans.size(); ++c) {
        const auto [first, count] = spans[c];
        if (count == 1)
            noteWrite(group.writes[first], replies[c + 1]);
        else
            noteWrites(std::span(group.writes).subspan(first, count), replies[c + 1]);
    }
    batchWrites = group.writes.size();
    commitNanoseconds = committing.nsecsElapsed();
    group.committed = StoreStatus();
    group.commitNanoseconds = commitNanoseconds;
}

void PostgresqlStore::writeEachAlone(StoreGroup &group)
{
    beginBatch();
    std::vector<Reply> replies;
    for (StoreWrite &write : group.writes) {
        if (runUnit({ commandOf(write) }, replies)) {
            noteWrite(write, replies.front());
        } else {
            // In the words of tvl.db's store: a Register whose insert fails tries the rewrite,
            // which fails as well.
            write.status = StoreStatus();
            if (write.kind == StoreWrite::Register)
                write.status.addError(u"Database insert error (1)"_s);
            write.status.addError(
                write.kind == StoreWrite::Delete ? u"Database delete error"_s : WriteError);
            write.ok = false;
            write.row.rowId = 0;
            write.row.servicesUnsaved = true;
        }
    }
    group.committed = commitBatch();
    group.commitNanoseconds = commitNanoseconds;
    batchWrites = group.writes.size();
    if (!group.committed.ok()) {
        for (StoreWrite &write : group.writes)
            write.ok = false;
        // The connection went while the writes were tried one by one.
        group.serverLost = !connected;
        if (group.serverLost)
            group.committed = loss();
    }
}

bool PostgresqlStore::runUnit(std::vector<Command> commands, std::vector<Reply> &replies)
{
    replies.clear();
    if (batchOpen ? batchBroken : !ensureConnected())
        return false;
    const std::size_t count = commands.size();
    commands.insert(commands.begin(), { batchOpen ? "SAVEPOINT tvl_write" : "BEGIN", false, {} });
    commands.push_back({ batchOpen ? "RELEASE tvl_write" : "COMMIT", false, {} });
    if (!exchange(commands, replies)) {
        batchBroken = batchOpen;
        replies.clear();
        return false;
    }
    if (std::all_of(replies.cbegin(), replies.cend(), [](const Reply &r) { return r.ok; })) {
        // The unit's own replies, without those of the savepoint or transaction around them.
        replies.erase(replies.begin());
        replies.resize(count);
        return true;
    }
    if (batchOpen) {
        if (!execute("ROLLBACK TO SAVEPOINT tvl_write") || !execute("RELEASE tvl_write"))
            batchBroken = true;
    } else {
        execute("ROLLBACK");
    }
    replies.clear();
    return false;
}

void PostgresqlStore::beginBatch()
{
    Q_ASSERT(!batchOpen);
    batchWrites = 0;
    batchBroken = !ensureConnected() || !execute("BEGIN");
    batchOpen = true;
}

StoreStatus PostgresqlStore::commitBatch()
{
    Q_ASSERT(batchOpen);
    batchOpen = false;
    if (batchBroken)
        return StoreStatus::error(WriteError);
    QElapsedTimer committing;
    committing.start();
    if (!execute("COMMIT")) {
        if (connected)
            execute("ROLLBACK");
        return StoreStatus::error(WriteError);
    }
    commitNanoseconds = committing.nsecsElapsed();
    return StoreStatus();
}

void PostgresqlStore::abandonBatch()
{
    Q_ASSERT(batchOpen);
    batchOpen = false;
    if (!batchBroken)
        execute("ROLLBACK");
}

StoreStatus PostgresqlStore::writeSubscriber(RadioEntry &radio)
{
    ++batchWrites;
    std::vector<Reply> replies;
    if (!runUnit({ { RegisterName, true, registerValues(radio) } }, replies)) {
        radio.rowId = 0;
        radio.servicesUnsaved = true;
        return StoreStatus::error(WriteError);
    }
    radio.rowId = replies.front().first.toLongLong();
    radio.servicesUnsaved = false;
    return StoreStatus();
}

StoreStatus PostgresqlStore::writeSubscribers(std::span<const RadioPointer> radios)
{
    std::vector<StoreWrite> run;
    run.reserve(std::min(radios.size(), RadiosPerRun));
    std::vector<Reply> replies;
    for (std::size_t first = 0; first < radios.size(); first += run.size()) {
        run.clear();
        for (std::size_t i = first; i < radios.size() && run.size() < RadiosPerRun; ++i)
            run.push_back({ StoreWrite::Rewrite, radios[i], *radios[i], {}, true });
        batchWrites += run.size();
        const bool written = runUnit({ commandOf(std::span<const StoreWrite>(run)) }, replies);
        if (written)
            noteWrites(run, replies.front());
        for (const StoreWrite &write : run) {
            if (!written || !write.ok) {
                write.radio->rowId = 0;
                write.radio->servicesUnsaved = true;
                return StoreStatus::error(WriteError);
            }
            write.radio->rowId = write.row.rowId;
            write.radio->servicesUnsaved = false;
        }
    }
    return StoreStatus();
}

StoreStatus PostgresqlStore::updateAvailability(RadioEntry &radio)
{
    ++batchWrites;
    std::vector<Reply> replies;
    if (radio.rowId == 0 || radio.servicesUnsaved) {
        // The whole row, found by its ESN, as a rewrite of a radio without a known row.
        const Command update = radio.servicesUnsaved
            ? Command { UpdateServicesName, true, registerValues(radio) }
            : Command { UpdateName, true, rowValues(radio) };
        if (!runUnit({ update }, replies) || replies.front().rows == 0) {
            radio.rowId = 0;
            return StoreStatus::error(WriteError);
        }
        radio.rowId = replies.front().first.toLongLong();
        radio.servicesUnsaved = false;
        return StoreStatus();
    }
    if (!runUnit({ { AvailabilityName, true,
                     { number(radio.rowId), number(radio.availability),
                         number(radio.numDiscoveryAttempts) } } },
            replies)
        || replies.front().rows == 0) {
        if (!replies.empty())
            radio.rowId = 0;
        return StoreStatus::error(WriteError);
    }
    return StoreStatus();
}

StoreStatus PostgresqlStore::deleteSubscriber(RadioEntry &radio)
{
    ++batchWrites;
    radio.rowId = 0;
    radio.servicesUnsaved = true;
    std::vector<Reply> replies;
    if (!runUnit({ { DeleteName, true, { byteaText(radio.esn) } } }, replies))
        return StoreStatus::error(u"Database delete error"_s);
    return StoreStatus();
}

qint64 PostgresqlStore::markRecentRegisteredUnconfirmed(qint64 contactAfter)
{
    Q_ASSERT(batchOpen);
    std::vector<Reply> replies;
    if (!runUnit({ { UnconfirmName, true, { number(contactAfter) } } }, replies))
        return -1;
    batchWrites += quint64(replies.front().rows);
    return replies.front().rows;
}

StoreStatus PostgresqlStore::loadSubscribers(std::vector<RadioPointer> &list)
{
    list.clear();
    if (batchOpen ? batchBroken : !ensureConnected())
        return StoreStatus::error(LoadError);
    // Both reads in one snapshot, so that they see the same rows; inside a batch its
    // transaction serves.
    if (!batchOpen && !execute("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"))
        return StoreStatus::error(LoadError);

    std::vector<StoredValues::Refusal> refused;
    bool read = readStoredRadios(handle, list, refused);
    if (!batchOpen)
        read = execute("COMMIT") && read;
    if (!read) {
        if (PQstatus(handle) != CONNECTION_OK)
            disconnect(reasonOf(handle));
        else if (!batchOpen)
            execute("ROLLBACK");
        // The error ended the batch's transaction: nothing more of it can commit.
        batchBroken = batchBroken || batchOpen;
        list.clear();
        return StoreStatus::error(LoadError);
    }

    return loadOutcome(list, refused);
}

StoreStatus PostgresqlStore::loadSubscribersApart(std::vector<RadioPointer> &list) const
{
    list.clear();
    PGconn *own = openConnection(connection);
    const auto close = qScopeGuard([own] { PQfinish(own); });
    const auto run = [own](const char *sql) {
        const Result result(PQexec(own, sql), &PQclear);
        return PQresultStatus(result.get()) == PGRES_COMMAND_OK;
    };
    std::vector<StoredValues::Refusal> refused;
    bool read = PQstatus(own) == CONNECTION_OK
        && run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")
        && readStoredRadios(own, list, refused);
    read = read && run("COMMIT");
    if (!read) {
        list.clear();
        StoreStatus failed = StoreStatus::error(LoadError);
        // Named from the text, not from where the store's own connection went: that one is
        // the store thread's to change meanwhile.
        failed.addError(
            u"The read of the stored radios from the PostgreSQL server %1 failed: %2"_s.arg(
                ConnectionSettings(QString::fromUtf8(connection)).displayText(), reasonOf(own)));
        return failed;
    }
    return loadOutcome(list, refused);
}

} // namespace TVL
