#include "storage/sqlite/SubscriberStore.h"

#include "storage/sqlite/ReadOnlyConnection.h"
#include "storage/sqlite/StoredRadioReader.h"

#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QVariant>

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

using namespace Qt::StringLiterals;

namespace TVL {

namespace {

// One name serves every operation: operations do not nest, and inside a batch each one's
// savepoint is released or rolled back before the next begins.
constexpr const char *StatementTexts[] = {
    SubscriberStore::InsertSubscriberSql,
    SubscriberStore::FindSubscriberSql,
    SubscriberStore::InsertServiceSql,
    SubscriberStore::UpdateSubscriberSql,
    // S4 for a radio whose SUID is the one stored, which is most rewrites: a column in the SET
    // list has its index entry deleted and written again even when its value stays, which for
    // the SUID's index is half the pages a rewrite of a known radio writes. A row whose SUID
    // differs changes nothing here and takes S4.
    "UPDATE subscribers SET ip_address=:addr, availability=:avail, "
    "last_contact_time=:contact_time, num_discovery_attempts=:attempts, "
    "last_discovery_attempt=:discover_time, protocol_version=:protocol_version WHERE id=:id AND "
    "suid=:suid",
    "UPDATE subscribers SET availability=:avail, num_discovery_attempts=:attempts WHERE id=:id",
    // The columns read as loadSubscribers reads them (sqlite3_column_int and _int64 convert as
    // CAST does, within their range), so the rows picked are the ones the loaded records say
    // are Registered and recent.
    "UPDATE subscribers SET availability=2, num_discovery_attempts=0 WHERE "
    "CAST(availability AS INTEGER)=3 AND CAST(last_contact_time AS INTEGER)>:after",
    SubscriberStore::DeleteServicesSql,
    SubscriberStore::DeleteSubscriberSql,
    "DELETE FROM subscribers WHERE id=:id",
    "SAVEPOINT subscriber_write",
    "RELEASE subscriber_write",
    "ROLLBACK TO subscriber_write",
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
};

const QString WriteError = u"Database write error"_s;
const QString LoadError = u"Database read error: stored radios not loaded"_s;

// The placeholder names, looked up once per prepared statement.
constexpr const char *ParameterNames[] = {
    ":esn",
    ":suid",
    ":addr",
    ":avail",
    ":contact_time",
    ":attempts",
    ":discover_time",
    ":protocol_version",
    ":id",
    ":service",
    ":after",
};

// The outcome of a load of the service's: the other radios load, and each refused row has an
// Error. Its row is left as it is, so nothing of it is lost: a registration of the radio
// rewrites it.
StoreStatus loadOutcome(bool read, const std::vector<StoredValues::Refusal> &refused)
{
    if (!read)
        return StoreStatus::error(LoadError);
    return StoredValues::refusalRecords(refused, u"file"_s);
}

} // namespace

SubscriberStore::~SubscriberStore()
{
    reset();
}

void SubscriberStore::bindValue(Statement statement, Parameter parameter, qint64 value)
{
    if (const int index = parameters[statement][parameter])
        sqlite3_bind_int64(statements[statement], index, value);
}

template <std::size_t N>
void SubscriberStore::bindValue(
    Statement statement, Parameter parameter, const std::array<quint8, N> &value)
{
    if (const int index = parameters[statement][parameter])
        sqlite3_bind_blob(statements[statement], index, value.data(), int(N), SQLITE_STATIC);
}

void SubscriberStore::bindRecord(Statement statement, const RadioEntry &radio)
{
    bindValue(statement, SuidParameter, radio.primary.suid);
    bindValue(statement, AddressParameter, qint64(radio.primary.ipAddress.toIPv4Address()));
    bindValue(statement, AvailabilityParameter, qint64(radio.availability));
    bindValue(statement, ContactTimeParameter, radio.lastContactTime / 1000);
    bindValue(statement, AttemptsParameter, qint64(radio.numDiscoveryAttempts));
    bindValue(statement, DiscoverTimeParameter, radio.lastDiscoveryAttempt / 1000);
    bindValue(statement, ProtocolVersionParameter, qint64(radio.protocolVersion));
}

StoreStatus SubscriberStore::insertSubscriber(RadioEntry &radio)
{
    ++batchWrites;
    StoreStatus status;
    // Inside a batch the outer transaction keeps the insert whole against a crash, and a failure
    // part-way is undone by deleting the new row, whose services go with it: the tables end as a
    // rollback would leave them, without a savepoint for every new radio.
    const bool undoByDelete = batchOpen;
    if (!undoByDelete)
        beginWrite();
    qint64 inserted = 0;
    const auto fail = [&](const QString &error) {
        if (!undoByDelete) {
            abandonWrite(status, error);
            return;
        }
        status.addError(error);
        if (inserted)
            deleteRow(inserted, status);
    };

    sqlite3_stmt *insert = prepared(InsertSubscriber);
    if (insert) {
        bindValue(InsertSubscriber, EsnParameter, radio.esn);
        bindRecord(InsertSubscriber, radio);
    }
    if (!insert || !run(insert)) {
        fail(u"Database insert error (1)"_s);
        return status;
    }
    // The row the insert made: a lookup by ESN could find no other.
    inserted = sqlite3_last_insert_rowid(handle);
    if (!insertServices(inserted, radio.primary.services)) {
        fail(u"Database insert error (3)"_s);
        return status;
    }
    if (!undoByDelete && !endWrite(status))
        return status;
    radio.rowId = inserted;
    radio.servicesUnsaved = false;
    return status;
}

bool SubscriberStore::insertSubscribers(std::span<RadioEntry *const> radios)
{
    Q_ASSERT(batchOpen);
    // One savepoint for all of them: a failure in any statement undoes the ones before it.
    if (!execute(Savepoint))
        return false;
    std::vector<qint64> &ids = insertedIds;
    ids.clear();
    bool written = true;
    for (std::size_t first = 0; written && first < radios.size(); first += InsertRows)
        written
            = insertRows(radios.subspan(first, std::min(InsertRows, radios.size() - first)), ids);
    // The services after all the rows, in the radios' order: their rows end in the order that
    // inserting each radio with its services would give them.
    written = written && insertRowServices(radios, ids);
    if (!written) {
        execute(RollbackToSavepoint);
        execute(ReleaseSavepoint);
        return false;
    }
    if (!execute(ReleaseSavepoint))
        return false;
    batchWrites += radios.size();
    for (std::size_t i = 0; i < radios.size(); ++i) {
        radios[i]->rowId = ids[i];
        radios[i]->servicesUnsaved = false;
    }
    return true;
}

sqlite3_stmt *SubscriberStore::preparedRows(std::array<sqlite3_stmt *, InsertRows + 1> &cache,
    std::size_t rows, QByteArrayView head, QByteArrayView row, QByteArrayView tail)
{
    sqlite3_stmt *&prepared = cache[rows];
    if (!prepared) {
        sqlite3 *db = connection();
        QByteArray text = head.toByteArray();
        for (std::size_t r = 0; r < rows; ++r)
            text += (r ? "," : "") + row.toByteArray();
        text += tail.toByteArray();
        if (!db
            || sqlite3_prepare_v3(db, text.constData(), int(text.size()), SQLITE_PREPARE_PERSISTENT,
                   &prepared, nullptr)
                != SQLITE_OK) {
            if (db)
                noteResult(sqlite3_errcode(db));
            sqlite3_finalize(prepared);
            prepared = nullptr;
            return nullptr;
        }
    }
    sqlite3_reset(prepared);
    sqlite3_clear_bindings(prepared);
    return prepared;
}

bool SubscriberStore::insertRows(std::span<RadioEntry *const> radios, std::vector<qint64> &ids)
{
    // S1's columns and values, one row of placeholders per radio, numbered in this order.
    constexpr int Columns = 8;
    sqlite3_stmt *insert = preparedRows(rowInserts, radios.size(),
        "INSERT INTO subscribers (esn, suid, ip_address, availability, last_contact_time, "
        "num_discovery_attempts, last_discovery_attempt, protocol_version) VALUES ",
        "(?,?,?,?,?,?,?,?)", " RETURNING id, esn");
    if (!insert)
        return false;
    for (std::size_t r = 0; r < radios.size(); ++r) {
        const RadioEntry &radio = *radios[r];
        const int at = int(r) * Columns;
        sqlite3_bind_blob(insert, at + 1, radio.esn.data(), int(radio.esn.size()), SQLITE_STATIC);
        sqlite3_bind_blob(insert, at + 2, radio.primary.suid.data(), int(radio.primary.suid.size()),
            SQLITE_STATIC);
        sqlite3_bind_int64(insert, at + 3, qint64(radio.primary.ipAddress.toIPv4Address()));
        sqlite3_bind_int64(insert, at + 4, qint64(radio.availability));
        sqlite3_bind_int64(insert, at + 5, radio.lastContactTime / 1000);
        sqlite3_bind_int64(insert, at + 6, qint64(radio.numDiscoveryAttempts));
        sqlite3_bind_int64(insert, at + 7, radio.lastDiscoveryAttempt / 1000);
        sqlite3_bind_int64(insert, at + 8, qint64(radio.protocolVersion));
    }
    // RETURNING gives no promise of order: each id is matched to its radio by the ESN, which
    // is found where the order of the values would put it.
    const std::size_t base = ids.size();
    ids.resize(base + radios.size(), 0);
    std::size_t next = 0;
    std::size_t returned = 0;
    int result;
    while ((result = sqlite3_step(insert)) == SQLITE_ROW) {
        const void *esn = sqlite3_column_blob(insert, 1);
        const int bytes = sqlite3_column_bytes(insert, 1);
        for (std::size_t tried = 0; tried < radios.size();
             ++tried, next = (next + 1) % radios.size()) {
            const Esn &wanted = radios[next]->esn;
            if (bytes == int(wanted.size())
                && std::memcmp(esn, wanted.data(), wanted.size()) == 0) {
                ids[base + next] = sqlite3_column_int64(insert, 0);
                ++returned;
                break;
            }
        }
        next = (next + 1) % radios.size();
    }
    noteResult(result);
    sqlite3_reset(insert);
    return result == SQLITE_DONE && returned == radios.size()
        && std::find(ids.begin() + qsizetype(base), ids.end(), 0) == ids.end();
}

bool SubscriberStore::insertRowServices(
    std::span<RadioEntry *const> radios, std::span<const qint64> ids)
{
    // S3 of every service of every radio, in InsertRows pairs a statement.
    sqlite3_stmt *insert = nullptr;
    std::size_t bound = 0;
    std::size_t remaining = 0;
    for (const RadioEntry *radio : radios)
        remaining += radio->primary.services.size();
    const auto flush = [&] {
        if (!insert)
            return true;
        const int result = sqlite3_step(insert);
        noteResult(result);
        sqlite3_reset(insert);
        insert = nullptr;
        bound = 0;
        return result == SQLITE_DONE;
    };
    for (std::size_t r = 0; r < radios.size(); ++r) {
        for (const qint32 service : radios[r]->primary.services) {
            if (!insert) {
                insert = preparedRows(serviceInserts, std::min(InsertRows, remaining),
                    "INSERT INTO supported_services (subscriber_id, service) VALUES ", "(?,?)", "");
                if (!insert)
                    return false;
            }
            sqlite3_bind_int64(insert, int(2 * bound + 1), ids[r]);
            sqlite3_bind_int64(insert, int(2 * bound + 2), service);
            --remaining;
            if (++bound == InsertRows || remaining == 0) {
                if (!flush())
                    return false;
            }
        }
    }
    return flush();
}

void SubscriberStore::deleteRow(qint64 id, StoreStatus &status)
{
    sqlite3_stmt *remove = prepared(DeleteRow);
    if (remove)
        bindValue(DeleteRow, IdParameter, id);
    if (!remove || !run(remove))
        status.addError(u"Database delete error"_s);
}

StoreStatus SubscriberStore::updateSubscriber(RadioEntry &radio)
{
    ++batchWrites;
    StoreStatus status;
    const bool known = radio.rowId != 0 && rowIdsTrusted;
    // A rewrite of the row alone is one statement, atomic by itself: it needs no savepoint.
    const bool single = known && !radio.servicesUnsaved;
    if (!single)
        beginWrite();
    const auto fail = [&] {
        if (single)
            status.addError(WriteError);
        else
            abandonWrite(status, WriteError);
    };
    if (!known) {
        const std::optional<qint64> id = findSubscriber(radio.esn);
        if (!id) {
            radio.rowId = 0;
            fail();
            return status;
        }
        radio.rowId = *id;
    }
    const qint64 id = radio.rowId;

    const auto rewrite = [&](Statement statement) {
        sqlite3_stmt *update = prepared(statement);
        if (!update)
            return false;
        bindRecord(statement, radio);
        bindValue(statement, IdParameter, id);
        return run(update);
    };
    // The SUID stays in most rewrites: tried without it first; a row it does not match (or
    // none) is left as it was, and S4 then writes it whole.
    if (!rewrite(UpdateKeepingSuid)
        || (sqlite3_changes(handle) == 0 && !rewrite(UpdateSubscriber))) {
        fail();
        return status;
    }
    // A remembered row that is gone makes the rewrite change nothing: the radio has no row.
    if (sqlite3_changes(handle) == 0) {
        radio.rowId = 0;
        fail();
        return status;
    }
    if (single)
        return status;

    sqlite3_stmt *dropServices = prepared(DeleteServices);
    if (dropServices)
        bindValue(DeleteServices, IdParameter, id);
    if (!dropServices || !run(dropServices) || !insertServices(id, radio.primary.services)) {
        fail();
        return status;
    }
    if (endWrite(status))
        radio.servicesUnsaved = false;
    return status;
}

StoreStatus SubscriberStore::writeSubscriber(RadioEntry &radio)
{
    radio.servicesUnsaved = true;
    if (const std::optional<qint64> id = findSubscriber(radio.esn)) {
        radio.rowId = *id;
        return updateSubscriber(radio);
    }
    radio.rowId = 0;
    return insertSubscriber(radio);
}

StoreStatus SubscriberStore::updateAvailability(RadioEntry &radio)
{
    if (radio.rowId == 0 || !rowIdsTrusted || radio.servicesUnsaved)
        return updateSubscriber(radio);
    ++batchWrites;
    // One statement: atomic by itself, no savepoint needed.
    sqlite3_stmt *update = prepared(UpdateAvailability);
    if (update) {
        bindValue(UpdateAvailability, AvailabilityParameter, qint64(radio.availability));
        bindValue(UpdateAvailability, AttemptsParameter, qint64(radio.numDiscoveryAttempts));
        bindValue(UpdateAvailability, IdParameter, radio.rowId);
    }
    if (!update || !run(update) || sqlite3_changes(handle) == 0) {
        if (update && sqlite3_changes(handle) == 0)
            radio.rowId = 0;
        return StoreStatus::error(WriteError);
    }
    return StoreStatus();
}

qint64 SubscriberStore::markRecentRegisteredUnconfirmed(qint64 contactAfter)
{
    Q_ASSERT(batchOpen);
    // One statement: it changes the rows it picks or, failing, none.
    sqlite3_stmt *update = prepared(UnconfirmRegistered);
    if (!update)
        return -1;
    bindValue(UnconfirmRegistered, ContactAfterParameter, contactAfter);
    if (!run(update))
        return -1;
    batchWrites += quint64(sqlite3_changes64(handle));
    return sqlite3_changes64(handle);
}

StoreStatus SubscriberStore::deleteSubscriber(RadioEntry &radio)
{
    ++batchWrites;
    radio.rowId = 0;
    radio.servicesUnsaved = true;
    // One statement, cascade included, is atomic on its own; inside a batch a failing
    // statement is undone alone as well.
    sqlite3_stmt *remove = prepared(DeleteSubscriber);
    if (remove)
        bindValue(DeleteSubscriber, EsnParameter, radio.esn);
    if (!remove || !run(remove))
        return StoreStatus::error(u"Database delete error"_s);
    return StoreStatus();
}

StoreStatus SubscriberStore::loadSubscribers(std::vector<RadioPointer> &list)
{
    list.clear();
    sqlite3 *db = connection();
    // The load reads every page of a file far larger than the page cache: through a mapping of
    // the file, the pages are read where they lie instead of each being copied into the cache,
    // which halves the load of a large registry. The mapping goes with the load, so resident
    // memory does not keep the file.
    if (!db)
        return StoreStatus::error(LoadError);
    sqlite3_exec(db, ReadOnlyConnection::MappingPragma, nullptr, nullptr, nullptr);
    std::vector<StoredValues::Refusal> refused;
    const bool read = StoredRadioReader::read(db, &list, refused);
    sqlite3_exec(db, "PRAGMA mmap_size=0", nullptr, nullptr, nullptr);
    return loadOutcome(read, refused);
}

StoreStatus SubscriberStore::loadSubscribers(const QString &path, std::vector<RadioPointer> &list)
{
    list.clear();
    std::vector<StoredValues::Refusal> refused;
    return loadOutcome(StoredRadioReader::read(path, &list, refused), refused);
}

StoreStatus SubscriberStore::checkRows(
    const QString &path, int version, std::vector<StoredValues::Refusal> &refused)
{
    refused.clear();
    if (!StoredRadioReader::read(path, nullptr, refused, version))
        return StoreStatus::error(LoadError);
    return StoreStatus();
}

void SubscriberStore::releaseCache()
{
    if (sqlite3 *db = connection())
        sqlite3_db_release_memory(db);
}

void SubscriberStore::beginBatch()
{
    Q_ASSERT(!batchOpen);
    batchOpen = true;
    batchWrites = 0;
    execute(BeginBatch);
}

StoreStatus SubscriberStore::commitBatch()
{
    Q_ASSERT(batchOpen);
    batchOpen = false;
    QElapsedTimer committing;
    committing.start();
    if (!execute(CommitBatch)) {
        execute(RollbackBatch);
        // Radios inserted in the batch hold the ids of rows that are gone now, and the next
        // inserts may be given the same ids: from here on every rewrite looks its row up.
        rowIdsTrusted = false;
        return StoreStatus::error(WriteError);
    }
    commitNanoseconds = committing.nsecsElapsed();
    return StoreStatus();
}

void SubscriberStore::abandonBatch()
{
    Q_ASSERT(batchOpen);
    batchOpen = false;
    execute(RollbackBatch);
}

void SubscriberStore::reset()
{
    Q_ASSERT(!batchOpen);
    const auto finalize = [](auto &list) {
        for (sqlite3_stmt *&statement : list) {
            sqlite3_finalize(statement);
            statement = nullptr;
        }
    };
    finalize(statements);
    finalize(rowInserts);
    finalize(serviceInserts);
    handle = nullptr;
    database = QSqlDatabase();
    rowIdsTrusted = true;
    damageFound = false;
}

void SubscriberStore::attach(const QSqlDatabase &connection)
{
    reset();
    database = connection;
    // Found here, on the thread that opened the connection: the statements may be prepared and
    // run on the store's own thread, which must not use the Qt connection object.
    this->connection();
}

sqlite3 *SubscriberStore::connection()
{
    if (!handle) {
        // The driver's own handle, so every statement shares the connection, its transaction
        // and its settings with the rest of the service.
        const QVariant driverHandle = database.isValid() ? database.driver()->handle() : QVariant();
        if (driverHandle.isValid() && qstrcmp(driverHandle.typeName(), "sqlite3*") == 0)
            handle = *static_cast<sqlite3 *const *>(driverHandle.constData());
    }
    return handle;
}

sqlite3_stmt *SubscriberStore::prepared(Statement statement)
{
    static_assert(std::size(StatementTexts) == std::size_t(StatementCount));
    sqlite3_stmt *&prepared = statements[statement];
    if (!prepared) {
        sqlite3 *db = connection();
        if (!db
            || sqlite3_prepare_v3(
                   db, StatementTexts[statement], -1, SQLITE_PREPARE_PERSISTENT, &prepared, nullptr)
                != SQLITE_OK) {
            if (db)
                noteResult(sqlite3_errcode(db));
            sqlite3_finalize(prepared);
            prepared = nullptr;
            return nullptr;
        }
        for (int p = 0; p < ParameterCount; ++p)
            parameters[statement][p] = sqlite3_bind_parameter_index(prepared, ParameterNames[p]);
    }
    sqlite3_reset(prepared);
    sqlite3_clear_bindings(prepared);
    return prepared;
}

bool SubscriberStore::run(sqlite3_stmt *statement)
{
    const int result = sqlite3_step(statement);
    noteResult(result);
    // Reset at once: a statement left running would keep a read open after the commit, which
    // holds back the write-ahead log's checkpoints.
    sqlite3_reset(statement);
    return result == SQLITE_DONE || result == SQLITE_ROW;
}

void SubscriberStore::noteResult(int result)
{
    const int primary = result & 0xff;
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)
        damageFound = true;
}

bool SubscriberStore::execute(Statement statement)
{
    sqlite3_stmt *query = prepared(statement);
    return query && run(query);
}

std::optional<qint64> SubscriberStore::findSubscriber(const Esn &esn)
{
    sqlite3_stmt *query = prepared(FindSubscriber);
    if (!query)
        return std::nullopt;
    bindValue(FindSubscriber, EsnParameter, esn);
    std::optional<qint64> id;
    const int result = sqlite3_step(query);
    noteResult(result);
    if (result == SQLITE_ROW)
        id = sqlite3_column_int64(query, 0);
    sqlite3_reset(query);
    return id;
}

bool SubscriberStore::insertServices(qint64 id, const ServiceList &services)
{
    for (qint32 service : services) {
        sqlite3_stmt *insert = prepared(InsertService);
        if (!insert)
            return false;
        bindValue(InsertService, IdParameter, id);
        bindValue(InsertService, ServiceParameter, service);
        if (!run(insert))
            return false;
    }
    return true;
}

void SubscriberStore::beginWrite()
{
    // Outside a batch this begins the transaction, and its release commits it.
    execute(Savepoint);
}

bool SubscriberStore::endWrite(StoreStatus &status)
{
    if (execute(ReleaseSavepoint))
        return true;
    // Outside a batch the release is the commit. One that fails leaves the transaction open,
    // and every later write would go into it and never be committed: end it here.
    status.addError(WriteError);
    if (!batchOpen)
        execute(RollbackBatch);
    return false;
}

void SubscriberStore::abandonWrite(StoreStatus &status, const QString &error)
{
    status.addError(error);
    execute(RollbackToSavepoint);
    execute(ReleaseSavepoint);
}

QString SubscriberStore::engine() const
{
    return u"SQLite"_s;
}

QString SubscriberStore::location() const
{
    return database.isValid() ? database.databaseName() : QString();
}

void SubscriberStore::write(StoreGroup &group)
{
    beginBatch();
    std::vector<RadioEntry *> newRows;
    for (std::size_t i = 0; i < group.writes.size();) {
        // A run of new radios goes in multi-row statements, in the order they came; should one
        // of them fail, each is written alone below, with its own outcome.
        std::size_t end = i;
        newRows.clear();
        while (end < group.writes.size() && group.writes[end].kind == StoreWrite::Register)
            newRows.push_back(&group.writes[end++].row);
        if (newRows.size() > 1 && insertSubscribers(newRows)) {
            i = end;
            continue;
        }
        for (const std::size_t stop = std::max(end, i + 1); i < stop; ++i)
            writeOne(group.writes[i]);
    }
    group.committed = commitBatch();
    group.commitNanoseconds = lastCommitNanoseconds();
    // The group's writes as the registry asked for them: one whose insert fell back to a rewrite
    // is still one.
    group.operations = group.writes.size();
}

void SubscriberStore::writeOne(StoreWrite &write)
{
    RadioEntry &row = write.row;
    switch (write.kind) {
    case StoreWrite::Register:
        // One insert of the final row. One that fails (most often because a row for the ESN
        // is stored already, from elsewhere or from an earlier failure) falls back to the
        // rewrite by ESN, so that row still ends as this registration's.
        write.status = insertSubscriber(row);
        if (!write.status.ok()) {
            row.servicesUnsaved = true;
            const StoreStatus rewritten = updateSubscriber(row);
            write.status.append(rewritten);
            write.ok = rewritten.ok();
        }
        break;
    case StoreWrite::Update:
        // The registry did not know the row id yet: found here, so that services known to
        // be stored are not written again.
        if (row.rowId == 0 && !row.servicesUnsaved)
            row.rowId = findSubscriber(row.esn).value_or(0);
        write.status = updateSubscriber(row);
        write.ok = write.status.ok();
        break;
    case StoreWrite::Rewrite:
        write.status = writeSubscriber(row);
        write.ok = write.status.ok();
        break;
    case StoreWrite::Delete:
        write.status = deleteSubscriber(row);
        write.ok = write.status.ok();
        break;
    }
}

} // namespace TVL
