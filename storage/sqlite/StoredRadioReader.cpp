#include "storage/sqlite/StoredRadioReader.h"

#include "storage/sqlite/ReadOnlyConnection.h"
#include "storage/sqlite/StoredColumns.h"

#include <QScopeGuard>
#include <QThread>

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <unordered_map>

namespace TVL {

namespace {

struct StoredService
{
    qint64 subscriber;
    int service;
};

// Every stored service, ascending by radio, and the first service of a radio that no
// RadioStatus can carry, by the radio's row id.
struct StoredServices
{
    std::vector<StoredService> rows;
    std::unordered_map<qint64, QString> bad;
};

// Read apart and matched to their radios here: two scans of the tables take about two thirds of
// the time of a join, which looks each radio's services up in the index.
bool readServices(sqlite3 *db, StoredServices &services)
{
    sqlite3_stmt *query = nullptr;
    int result = sqlite3_prepare_v2(
        db, "SELECT subscriber_id, service FROM supported_services", -1, &query, nullptr);
    if (result == SQLITE_OK) {
        while ((result = sqlite3_step(query)) == SQLITE_ROW) {
            const qint64 subscriber = sqlite3_column_int64(query, 0);
            if (const QString problem = StoredColumns::serviceProblem(query, 1); !problem.isEmpty())
                services.bad.try_emplace(subscriber, problem);
            services.rows.push_back({ subscriber, sqlite3_column_int(query, 1) });
        }
    }
    sqlite3_finalize(query);
    // Each radio's services in the order of their rows, as the index on subscriber_id holds
    // them. Rows are most often written right after their radio's, so the sort is seldom due.
    const auto bySubscriber = [](const StoredService &a, const StoredService &b) {
        return a.subscriber < b.subscriber;
    };
    if (result == SQLITE_DONE
        && !std::is_sorted(services.rows.begin(), services.rows.end(), bySubscriber))
        std::stable_sort(services.rows.begin(), services.rows.end(), bySubscriber);
    return result == SQLITE_DONE;
}

// The stored bytes when they have the identity's length, all zero otherwise (a SUID stored as
// none).
template <typename Identity> Identity column(sqlite3_stmt *statement, int index)
{
    Identity value {};
    const void *bytes = sqlite3_column_blob(statement, index);
    if (bytes && sqlite3_column_bytes(statement, index) == int(value.size()))
        std::memcpy(value.data(), bytes, value.size());
    return value;
}

// The radios whose row ids lie from first to last, in the table's order, which for a rowid
// table costs no sort. A file of an older version, read to be checked, lacks the later
// columns: they read as the upgrade would leave them in a valid row.
bool readRadios(sqlite3 *db, int version, qint64 first, qint64 last, const StoredServices &services,
    std::vector<RadioPointer> *list, std::vector<StoredValues::Refusal> &refused)
{
    const QByteArray sql = QByteArrayLiteral("SELECT id, esn, ") + (version >= 2 ? "suid" : "x''")
        + ", ip_address, availability, last_contact_time, num_discovery_attempts, "
          "last_discovery_attempt, "
        + (version >= 3 ? "protocol_version" : "0")
        + " FROM subscribers WHERE id BETWEEN ?1 AND ?2 ORDER BY id";
    sqlite3_stmt *query = nullptr;
    int result = sqlite3_prepare_v2(db, sql.constData(), -1, &query, nullptr);
    const auto finalize = qScopeGuard([&query] { sqlite3_finalize(query); });
    if (result != SQLITE_OK)
        return false;
    sqlite3_bind_int64(query, 1, first);
    sqlite3_bind_int64(query, 2, last);
    // Columns in the statement's order, after the id.
    const int at = 1;
    enum {
        EsnColumn = StoredValues::Esn,
        SuidColumn = StoredValues::Suid,
        AddressColumn = StoredValues::Address,
        AvailabilityColumn = StoredValues::Availability,
        ContactColumn = StoredValues::ContactTime,
        AttemptsColumn = StoredValues::Attempts,
        DiscoveryColumn = StoredValues::DiscoveryTime,
        VersionColumn = StoredValues::ProtocolVersion
    };
    // Both lists ascend by id: one pass matches them. Services of a radio that has no row are
    // left out, as the join from the radios left them.
    auto service = std::lower_bound(services.rows.cbegin(), services.rows.cend(), first,
        [](const StoredService &a, qint64 id) { return a.subscriber < id; });
    while ((result = sqlite3_step(query)) == SQLITE_ROW) {
        const qint64 rowId = sqlite3_column_int64(query, 0);
        while (service != services.rows.cend() && service->subscriber < rowId)
            ++service;
        const auto firstService = service;
        while (service != services.rows.cend() && service->subscriber == rowId)
            ++service;

        QString problem;
        for (int c = 0; c < StoredValues::ColumnCount && problem.isEmpty(); ++c)
            problem = StoredColumns::problem(StoredValues::Column(c), query, at + c);
        if (problem.isEmpty())
            problem = StoredValues::servicesProblem(std::size_t(service - firstService));
        if (const auto bad = services.bad.find(rowId);
            problem.isEmpty() && bad != services.bad.cend())
            problem = bad->second;
        if (!problem.isEmpty()) {
            refused.push_back(
                { rowId, StoredColumns::radioOf(query, at + EsnColumn, rowId), problem });
            continue;
        }
        if (!list)
            continue;

        auto radio = std::make_shared<RadioEntry>();
        radio->rowId = rowId;
        radio->esn = column<Esn>(query, at + EsnColumn);
        radio->primary.suid = column<Suid>(query, at + SuidColumn);
        radio->primary.ipAddress
            = HostAddress(quint32(sqlite3_column_int64(query, at + AddressColumn)));
        radio->availability = Availability(sqlite3_column_int(query, at + AvailabilityColumn));
        radio->lastContactTime = sqlite3_column_int64(query, at + ContactColumn) * 1000;
        radio->lastDiscoveryAttempt = sqlite3_column_int64(query, at + DiscoveryColumn) * 1000;
        radio->numDiscoveryAttempts = quint16(sqlite3_column_int64(query, at + AttemptsColumn));
        radio->protocolVersion = sqlite3_column_int(query, at + VersionColumn);
        radio->servicesUnsaved = false;
        radio->primary.services.reserve(std::size_t(service - firstService));
        for (auto it = firstService; it != service; ++it)
            radio->primary.services.push_back(it->service);
        list->push_back(std::move(radio));
    }
    return result == SQLITE_DONE;
}

bool execute(sqlite3 *db, const char *sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Begins a read transaction and takes its state of the file at once (a BEGIN alone waits for
// the first read), reading the lowest and highest row ids in it.
bool beginRead(sqlite3 *db, qint64 &lowest, qint64 &highest)
{
    if (!execute(db, "BEGIN"))
        return false;
    sqlite3_stmt *range = nullptr;
    bool read = sqlite3_prepare_v2(db,
                    "SELECT (SELECT min(id) FROM subscribers), (SELECT max(id) FROM subscribers)",
                    -1, &range, nullptr)
            == SQLITE_OK
        && sqlite3_step(range) == SQLITE_ROW;
    lowest = read ? sqlite3_column_int64(range, 0) : 0;
    highest = read ? sqlite3_column_int64(range, 1) : 0;
    sqlite3_finalize(range);
    return read;
}

// The count of commits other connections have made, as this one has seen them.
qint64 dataVersion(sqlite3 *db)
{
    sqlite3_stmt *version = nullptr;
    qint64 value = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &version, nullptr) == SQLITE_OK
        && sqlite3_step(version) == SQLITE_ROW)
        value = sqlite3_column_int64(version, 0);
    sqlite3_finalize(version);
    return value;
}

constexpr qint64 Lowest = std::numeric_limits<qint64>::min();
constexpr qint64 Highest = std::numeric_limits<qint64>::max();

bool readWhole(sqlite3 *db, std::vector<RadioPointer> *list,
    std::vector<StoredValues::Refusal> &refused, int version)
{
    StoredServices services;
    return readServices(db, services)
        && readRadios(db, version, Lowest, Highest, services, list, refused);
}

// Parts for a table of span row ids: one per RowsPerPart, no more than there are processors
// beside the one the check of the file takes.
int partsFor(quint64 span)
{
    const quint64 byRows = span / quint64(StoredRadioReader::RowsPerPart);
    const int processors = QThread::idealThreadCount() - 1;
    return int(std::clamp<quint64>(std::min<quint64>(byRows, quint64(std::max(processors, 1))), 1,
        StoredRadioReader::MostParts));
}

} // namespace

bool StoredRadioReader::read(sqlite3 *db, std::vector<RadioPointer> *list,
    std::vector<StoredValues::Refusal> &refused, int version)
{
    if (list)
        list->clear();
    refused.clear();
    if (!db || !execute(db, "BEGIN"))
        return false;
    const bool read = readWhole(db, list, refused, version);
    execute(db, "COMMIT");
    if (!read) {
        if (list)
            list->clear();
        refused.clear();
    }
    return read;
}

bool StoredRadioReader::read(const QString &path, std::vector<RadioPointer> *list,
    std::vector<StoredValues::Refusal> &refused, int version, int parts)
{
    if (list)
        list->clear();
    refused.clear();
    // Each part reads on a connection of its own, and each connection's read sees the file as
    // it was when that read began. The witness counts the commits made meanwhile: when none
    // came between the first part's beginning and the last's, all parts read the same rows.
    ReadOnlyConnection witness(path);
    std::vector<std::unique_ptr<ReadOnlyConnection>> connections;
    connections.push_back(std::make_unique<ReadOnlyConnection>(path));
    sqlite3 *first = connections.front()->handle();
    if (!witness.isOpen() || !connections.front()->isOpen())
        return false;
    const qint64 commits = dataVersion(witness.handle());
    connections.front()->prepareFullRead();
    qint64 lowest = 0;
    qint64 highest = 0;
    if (!beginRead(first, lowest, highest))
        return false;
    const auto endReads = qScopeGuard([&connections] {
        for (const auto &connection : connections)
            execute(connection->handle(), "COMMIT");
    });

    // No part without a row id of its own.
    const quint64 span = quint64(highest) - quint64(lowest) + 1;
    if (parts <= 0)
        parts = partsFor(span);
    parts = commits < 0 || span == 0 ? 1 : int(std::min<quint64>(quint64(parts), span));
    while (int(connections.size()) < parts) {
        auto connection = std::make_unique<ReadOnlyConnection>(path);
        qint64 low = 0;
        qint64 high = 0;
        if (!connection->isOpen())
            break;
        connection->prepareFullRead();
        const bool begun = beginRead(connection->handle(), low, high);
        connections.push_back(std::move(connection));
        if (!begun || low != lowest || high != highest)
            break;
    }
    if (int(connections.size()) < parts || dataVersion(witness.handle()) != commits)
        parts = 1;

    bool read = false;
    if (parts == 1) {
        read = readWhole(first, list, refused, version);
    } else if (StoredServices services; readServices(first, services)) {
        struct Part
        {
            std::vector<RadioPointer> radios;
            std::vector<StoredValues::Refusal> refused;
        };
        std::vector<Part> results(static_cast<std::size_t>(parts));
        std::vector<std::future<bool>> reading;
        for (int i = 0; i < parts; ++i) {
            const qint64 from = qint64(quint64(lowest) + span / quint64(parts) * quint64(i));
            const qint64 to = i + 1 == parts
                ? highest
                : qint64(quint64(lowest) + span / quint64(parts) * quint64(i + 1) - 1);
            Part &part = results[std::size_t(i)];
            sqlite3 *db = connections[std::size_t(i)]->handle();
            reading.push_back(std::async(std::launch::async, [=, &services, &part] {
                return readRadios(
                    db, version, from, to, services, list ? &part.radios : nullptr, part.refused);
            }));
        }
        read = true;
        for (std::future<bool> &part : reading)
            read = part.get() && read;
        if (read) {
            std::size_t count = 0;
            for (const Part &part : results)
                count += part.radios.size();
            if (list)
                list->reserve(count);
            for (Part &part : results) {
                if (list)
                    std::move(part.radios.begin(), part.radios.end(), std::back_inserter(*list));
                std::move(part.refused.begin(), part.refused.end(), std::back_inserter(refused));
            }
        }
    }
    if (!read) {
        if (list)
            list->clear();
        refused.clear();
    }
    return read;
}

} // namespace TVL
