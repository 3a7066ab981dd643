#pragma once

#include "base/RadioEntry.h"
#include "storage/Store.h"
#include "storage/StoreStatus.h"
#include "storage/StoredValues.h"

#include <QSqlDatabase>

#include <array>
#include <optional>
#include <span>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace TVL {

// The Store in SQLite: keeps each radio's primary registration in the tables subscribers and
// supported_services of the database on the connection it is attached to, which DatabaseSchema
// has brought to the current layout. Each operation returns its failures as a StoreStatus of
// Errors, with the texts named below, for the caller to log; what the operation had written is
// rolled back. The store never changes a record but for its rowId (and servicesUnsaved).
//
// Times are stored as whole seconds (the record's milliseconds divided by 1000, truncated) and
// addresses as their 32-bit IPv4 value, 0 for none. The secondary registration and the
// heartbeat are not stored.
class SubscriberStore : public Store
{
public:
    SubscriberStore() = default;
    ~SubscriberStore() override;
    Q_DISABLE_COPY_MOVE(SubscriberStore)

    // Runs the operations from now on on the connection, an open SQLite one; the statements are
    // prepared on its handle at first use. Detaches from any earlier connection first (reset()).
    void attach(const QSqlDatabase &connection);

    // "SQLite", and the path of the file attached.
    QString engine() const override;
    QString location() const override;

    void write(StoreGroup &group) override;

    // Adds a radio that has no row yet, with its services, and sets radio.rowId to the new row,
    // the one the insert itself made. Reports "Database insert error (1)" when the row cannot be
    // written (its ESN is stored already, say), "(3)" when a service cannot be written and
    // "Database write error" when the write cannot be committed; the database is then unchanged
    // and rowId keeps its value.
    StoreStatus insertSubscriber(RadioEntry &radio);

    // Inside a batch: adds radios that have no row yet, with their services, as insertSubscriber
    // would one after the other (the same rows, ids and service rows in the same order), in
    // statements of up to InsertRows rows. When any of them cannot be written (an ESN stored
    // already, say) none of them is, nothing is reported and false is returned: the caller
    // inserts them one by one, each with its own outcome.
    bool insertSubscribers(std::span<RadioEntry *const> radios);
    static constexpr std::size_t InsertRows = 64;

    // Rewrites the row of a radio that has one and replaces its services. A non-zero rowId, as
    // the store set it, names the row; otherwise the row is found by ESN and remembered in rowId
    // (so is every row once a batch has failed to commit). The services are rewritten only when
    // radio.servicesUnsaved says the stored ones may differ, and the SUID only when it is not the
    // one stored, so that its index is not written; the rows are the same either way.
    // A radio without a row is not inserted. Any failure reports "Database write error", leaves
    // the database unchanged and, when the row is gone, clears rowId.
    StoreStatus updateSubscriber(RadioEntry &radio);

    // The id of the row stored under the ESN, if there is one.
    std::optional<qint64> findSubscriber(const Esn &esn);

    // Writes the radio's row into a file the service did not write itself: the row stored under
    // its ESN is rewritten, services included, or a new one is inserted. Fails as the update or
    // the insert does.
    [[nodiscard]] StoreStatus writeSubscriber(RadioEntry &radio) override;

    // Rewrites only the availability and the probe count of a radio whose row id is known and
    // whose other stored values are as the record holds them, as after loading: the same row
    // as updateSubscriber would leave, without touching an index. Otherwise updateSubscriber.
    StoreStatus updateAvailability(RadioEntry &radio) override;

    // The start-up's adjustment of the commonest rows in one statement: sets availability
    // Unconfirmed and the probe count 0 in every row that holds Registered with a contact time
    // (whole seconds) after contactAfter, as updateAvailability would one by one. Inside a batch;
    // returns the number of rows changed, or -1 when the statement failed and changed none.
    // Reports nothing: a caller whose records do not stand for those rows abandons the batch.
    qint64 markRecentRegisteredUnconfirmed(qint64 contactAfter) override;

    // Removes the radio's row; its services go with it through the foreign key's cascade, which
    // needs foreign keys switched on for the connection. A radio without a row is no error.
    // Reports "Database delete error" when the row cannot be deleted. Always clears rowId.
    StoreStatus deleteSubscriber(RadioEntry &radio) override;

    // Replaces the list's contents with one new record per stored radio, in the order of their
    // row ids, each with its services in the order of their rows. A SUID stored as none (empty,
    // or -1) loads as seven zero bytes. A row holding a value its record or a RadioStatus cannot
    // carry (StoredValues) is left out, and left in the file as it is, with an Error naming the
    // radio, the column and the value; a registration of that radio rewrites the row. Loaded
    // records carry their row ids, so the start-up rewrites need not look them up. A failed query
    // leaves the list empty and reports "Database read error: stored radios not loaded".
    StoreStatus loadSubscribers(std::vector<RadioPointer> &list) override;
    // The same from the database file at path, through a read-only connection of its own: on
    // any thread, beside the writes of the service's connection, whose uncommitted rows it does
    // not see.
    static StoreStatus loadSubscribers(const QString &path, std::vector<RadioPointer> &list);
    // The rows of the database file at path, of the schema version given, that a load would
    // leave out; reports a failed query as the load does.
    static StoreStatus checkRows(
        const QString &path, int version, std::vector<StoredValues::Refusal> &refused);

    // Group commit: every write between the two is one transaction, so the disk is synced once
    // for all of them. An operation that fails inside a batch still rolls back alone, with its
    // own message. A batch whose commit fails reports "Database write error" and is rolled back
    // whole. Batches do not nest; each beginBatch needs its commitBatch.
    void beginBatch() override;
    StoreStatus commitBatch() override;
    // Ends the batch by rolling back all of it, reporting nothing.
    void abandonBatch() override;
    // Frees the pages the connection caches: after the start-up's load, which touched every
    // page of the file, most of them are pages no write will need soon.
    void releaseCache();
    // The last commitBatch that committed: how long the commit took, and the rows it wrote.
    qint64 lastCommitNanoseconds() const override { return commitNanoseconds; }
    quint64 lastBatchOperations() const override { return batchWrites; }

    // Whether a statement found the file damaged (SQLite's SQLITE_CORRUPT or SQLITE_NOTADB)
    // since the database was attached: a write in place by someone else, found where the store
    // reads the file.
    bool foundDamage() const override { return damageFound; }

    // Drops the prepared statements, which belong to the open database, and the connection;
    // call it before the database is closed, and attach() once it is open again. Row ids
    // remembered in records belong to the database that was open. No batch may be open.
    void reset();

    // The statements as the database receives them, blanks included.
    static constexpr char InsertSubscriberSql[] // S1
        = "INSERT INTO subscribers (esn, suid, ip_address, availability, last_contact_time,  "
          "                        num_discovery_attempts, last_discovery_attempt, "
          "protocol_version) VALUES (:esn, :suid, :addr, :avail, :contact_time, :attempts, "
          ":discover_time, :protocol_version)";
    static constexpr char FindSubscriberSql[] // S2
        = "SELECT id FROM subscribers WHERE esn=:esn";
    static constexpr char InsertServiceSql[] // S3
        = "INSERT INTO supported_services (subscriber_id, service) VALUES(:id, :service)";
    static constexpr char UpdateSubscriberSql[] // S4
        = "UPDATE subscribers SET suid=:suid, ip_address=:addr, availability=:avail,        "
          "last_contact_time=:contact_time, num_discovery_attempts=:attempts,        "
          "last_discovery_attempt=:discover_time, protocol_version=:protocol_version WHERE "
          "id=:id";
    static constexpr char DeleteServicesSql[] // S5
        = "DELETE FROM supported_services WHERE subscriber_id=:id";
    static constexpr char DeleteSubscriberSql[] // S6
        = "DELETE FROM subscribers WHERE esn=:esn";

private:
    // One write of a group on its own, with its outcome.
    void writeOne(StoreWrite &write);
    // The statements kept prepared, indexes into `statements`.
    enum Statement {
        InsertSubscriber,
        FindSubscriber,
        InsertService,
        UpdateSubscriber,
        UpdateKeepingSuid,
        UpdateAvailability,
        UnconfirmRegistered,
        DeleteServices,
        DeleteSubscriber,
        DeleteRow,
        Savepoint,
        ReleaseSavepoint,
        RollbackToSavepoint,
        BeginBatch,
        CommitBatch,
        RollbackBatch,
        StatementCount
    };

    enum Parameter {
        EsnParameter,
        SuidParameter,
        AddressParameter,
        AvailabilityParameter,
        ContactTimeParameter,
        AttemptsParameter,
        DiscoverTimeParameter,
        ProtocolVersionParameter,
        IdParameter,
        ServiceParameter,
        ContactAfterParameter,
        ParameterCount
    };

    // The connection's handle, the statements being prepared for it on first use.
    sqlite3 *connection();
    // The prepared statement, reset and with its bindings cleared; null when it cannot be
    // prepared.
    sqlite3_stmt *prepared(Statement statement);
    // Runs a statement whose values are bound; true when it ran to its end.
    bool run(sqlite3_stmt *statement);
    // Notes a result of SQLite that says the file is damaged.
    void noteResult(int result);
    bool execute(Statement statement);
    // Binds a value under its placeholder; a statement without that placeholder is left alone.
    void bindValue(Statement statement, Parameter parameter, qint64 value);
    template <std::size_t N>
    void bindValue(Statement statement, Parameter parameter, const std::array<quint8, N> &value);
    void bindRecord(Statement statement, const RadioEntry &radio);

    bool insertServices(qint64 id, const ServiceList &services);
    // The multi-row statements of insertSubscribers, prepared for each row count at first use.
    sqlite3_stmt *preparedRows(std::array<sqlite3_stmt *, InsertRows + 1> &cache, std::size_t rows,
        QByteArrayView head, QByteArrayView row, QByteArrayView tail);
    // The rows' ids in the order of the radios; false when the statement failed.
    bool insertRows(std::span<RadioEntry *const> radios, std::vector<qint64> &ids);
    bool insertRowServices(std::span<RadioEntry *const> radios, std::span<const qint64> ids);
    // Undoes an insert part-way inside a batch.
    void deleteRow(qint64 id, StoreStatus &status);

    // One operation's writes: begun with a savepoint, and either kept or rolled back alone.
    void beginWrite();
    bool endWrite(StoreStatus &status);
    void abandonWrite(StoreStatus &status, const QString &error);

    QSqlDatabase database;
    sqlite3 *handle = nullptr;
    std::array<sqlite3_stmt *, StatementCount> statements {};
    // Each statement's index of each placeholder, 0 where it has none.
    std::array<std::array<int, ParameterCount>, StatementCount> parameters {};
    // The multi-row inserts by their row count, and the ids of the last insertSubscribers,
    // kept so that a group's runs of new radios allocate nothing.
    std::array<sqlite3_stmt *, InsertRows + 1> rowInserts {};
    std::array<sqlite3_stmt *, InsertRows + 1> serviceInserts {};
    std::vector<qint64> insertedIds;
    bool batchOpen = false;
    // False once a batch failed to commit: row ids remembered in it may name rows of others.
    bool rowIdsTrusted = true;
    bool damageFound = false;
    // Rows written (inserted, rewritten or deleted) in the open batch, or the last one.
    quint64 batchWrites = 0;
    qint64 commitNanoseconds = 0;
};

} // namespace TVL
