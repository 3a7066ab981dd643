/*
 * Measures SQLite commits on a database file in two ways: one-row updates repeated for a set time,
 * and a storm of radios inserted or rewritten in groups, one transaction a group. Both open their
 * own connection and report failures in the result's error text. The storm works through
 * StormWriter, which owns the prepared statements and has to be destroyed before the connection is
 * closed. It leaves its database behind, because a storm with known set needs the rows that an
 * earlier one without it stored at the same path; the first measurement deletes its own.
 */
#include "SqliteRate.h"

#include "BenchClock.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <vector>

namespace Bench {

namespace {

bool execute(sqlite3 *db, const std::string &sql, std::string &error)
{
    char *message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    error = message ? message : "unknown error";
    sqlite3_free(message);
    return false;
}

} // namespace

SqliteRate SqliteRate::measure(
    const std::string &path, const std::string &journalMode, double duration)
{
    SqliteRate result;
    result.journalMode = journalMode;
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        // SQLite mostly hands out a connection even when opening fails; it holds the message and
        // has to be closed. With none, sqlite3_close() does nothing.
        result.error = db ? sqlite3_errmsg(db) : "cannot open";
        sqlite3_close(db);
        return result;
    }
    sqlite3_stmt *begin = nullptr, *update = nullptr, *commit = nullptr;
    // The table is created without IF NOT EXISTS, so the path must not hold one yet. The first
    // failure stops the chain: execute() has set the error then, a failed prepare has not, which
    // the else branch below makes up for.
    if (execute(db, "PRAGMA journal_mode=" + journalMode, result.error)
        && execute(db, "PRAGMA synchronous=FULL", result.error)
        && execute(db, "CREATE TABLE counter (id INTEGER PRIMARY KEY, value INTEGER NOT NULL)",
            result.error)
        && execute(db, "INSERT INTO counter VALUES (1, 0)", result.error)
        && sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(
               db, "UPDATE counter SET value = value + 1 WHERE id = 1", -1, &update, nullptr)
            == SQLITE_OK
        && sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr) == SQLITE_OK) {
        const int64_t start = nowNs();
        const int64_t end = start + int64_t(duration * NsPerSecond);
        int64_t now = start;
        while (now < end) {
            bool done = true;
            for (sqlite3_stmt *statement : { begin, update, commit }) {
                done = done && sqlite3_step(statement) == SQLITE_DONE;
                sqlite3_reset(statement);
            }
            if (!done) {
                result.error = sqlite3_errmsg(db);
                break;
            }
            ++result.transactions;
            now = nowNs();
        }
        // now is the end of the last counted transaction, so a failed one adds neither to the
        // count nor to the time. The last one may run past duration.
        result.seconds = Bench::seconds(now - start);
    } else if (result.error.empty()) {
        result.error = sqlite3_errmsg(db);
    }
    sqlite3_finalize(begin);
    sqlite3_finalize(update);
    sqlite3_finalize(commit);
    sqlite3_close(db);
    std::error_code ignored;
    for (const char *suffix : { "", "-journal", "-wal", "-shm" })
        std::filesystem::remove(path + suffix, ignored);
    return result;
}

} // namespace Bench

namespace Bench {

namespace {

// The service's tables (storage/Tavelle.schema) and connection settings.
constexpr const char *StormSchema[] = {
    "CREATE TABLE subscribers (id INTEGER PRIMARY KEY, esn BLOB UNIQUE NOT NULL, "
    "suid BLOB NOT NULL, ip_address INTEGER NOT NULL, availability INTEGER NOT NULL, "
    "last_contact_time INTEGER NOT NULL, num_discovery_attempts INTEGER NOT NULL DEFAULT 0, "
    "last_discovery_attempt INTEGER NOT NULL DEFAULT 0, "
    "protocol_version INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE supported_services (subscriber_id INTEGER NOT NULL, service INTEGER NOT NULL, "
    "FOREIGN KEY(subscriber_id) REFERENCES subscribers(id) ON DELETE CASCADE)",
    "CREATE INDEX subscribers_esn_idx ON subscribers(esn)",
    "CREATE INDEX subscribers_suid_idx ON subscribers(suid)",
    "CREATE INDEX supported_services_subscriber_id_idx ON supported_services(subscriber_id)",
};
// Run on each connection, before the first BEGIN: apart from WAL, which the file remembers, they
// last only as long as the connection, and foreign_keys has no effect inside a transaction. A
// negative cache_size is in KiB, so this one is 128 MiB.
constexpr const char *StormSettings[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=FULL",
    "PRAGMA foreign_keys=ON",
    "PRAGMA cache_size=-131072",
    "PRAGMA temp_store=MEMORY",
    "PRAGMA wal_autocheckpoint=10000",
};

// New rows go in statements of this many, as the store inserts them.
constexpr uint32_t InsertRows = 64;

// The benchmark's radio i as the service stores it after its registration: ESN BE 4E C4 00 i,
// no SUID, its own address, Registered, one service (1), protocol version 1.
std::array<uint8_t, 8> esnOf(uint32_t i)
{
    // Highest byte first: the ESN of radio 258 ends in 00 00 01 02. SqliteStorm::measure() turns
    // these four bytes back into the index when it loads the rows.
    return { 0xBE, 0x4E, 0xC4, 0x00, uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8),
        uint8_t(i) };
}
constexpr uint8_t NoSuid[7] = {};

std::string insertSql(uint32_t rows)
{
    std::string sql = "INSERT INTO subscribers (esn, suid, ip_address, availability, "
                      "last_contact_time, num_discovery_attempts, last_discovery_attempt, "
                      "protocol_version) VALUES ";
    // Four placeholders a row: row r takes parameters 4r+1 to 4r+4, so row 2 starts at 9 and 64
    // rows need 256. With rows 0 the statement would be invalid.
    for (uint32_t r = 0; r < rows; ++r)
        sql += r ? ",(?,?,?,3,?,0,0,1)" : "(?,?,?,3,?,0,0,1)";
    return sql + " RETURNING id";
}

std::string servicesSql(uint32_t rows)
{
    std::string sql = "INSERT INTO supported_services (subscriber_id, service) VALUES ";
    for (uint32_t r = 0; r < rows; ++r)
        sql += r ? ",(?,1)" : "(?,1)";
    return sql;
}

class StormWriter
{
public:
    StormWriter(sqlite3 *db, std::string &error) : db(db), error(error) { }
    ~StormWriter()
    {
        for (sqlite3_stmt *statement : statements)
            sqlite3_finalize(statement);
    }

    sqlite3_stmt *prepare(const std::string &sql)
    {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr)
            != SQLITE_OK) {
            error = sqlite3_errmsg(db);
            return nullptr;
        }
        // The list owns the statement until the writer is destroyed; the pointers kept in members
        // only borrow it.
        statements.push_back(statement);
        return statement;
    }

    // Runs a bound statement to its end, collecting the first column of its rows into ids.
    bool run(sqlite3_stmt *statement, std::vector<int64_t> *ids = nullptr)
    {
        int result;
        while ((result = sqlite3_step(statement)) == SQLITE_ROW)
            if (ids)
                ids->push_back(sqlite3_column_int64(statement, 0));
        // Readies the statement for its next values; without a reset, binding to it again fails
        // with SQLITE_MISUSE.
        sqlite3_reset(statement);
        if (result != SQLITE_DONE && error.empty())
            error = sqlite3_errmsg(db);
        return result == SQLITE_DONE;
    }

    // Inserts the radios, as the store does a group's new ones: 64 rows a statement, then
    // their services in one statement.
    bool insert(const uint32_t *radios, uint32_t count, int64_t contact)
    {
        // A full 64 rows reuse two kept statements; a smaller rest gets statements built for its
        // count, since the number of placeholders is fixed in the text.
        sqlite3_stmt *rows = count == InsertRows ? fullInsert() : prepare(insertSql(count));
        sqlite3_stmt *services = count == InsertRows ? fullServices() : prepare(servicesSql(count));
        if (!rows || !services)
            return false;
        for (uint32_t r = 0; r < count; ++r) {
            const std::array<uint8_t, 8> esn = esnOf(radios[r]);
            // esn ends with this pass of the loop, before the statement runs, so SQLite has to
            // take a copy; NoSuid lasts and needs none.
            sqlite3_bind_blob(rows, int(4 * r + 1), esn.data(), int(esn.size()), SQLITE_TRANSIENT);
            sqlite3_bind_blob(rows, int(4 * r + 2), NoSuid, sizeof NoSuid, SQLITE_STATIC);
            sqlite3_bind_int64(rows, int(4 * r + 3), 0x7F010000 + int64_t(radios[r]));
            sqlite3_bind_int64(rows, int(4 * r + 4), contact);
        }
        ids.clear();
        // Each radio must have given one id. Their order does not matter, as the service rows
        // differ in nothing but the id.
        if (!run(rows, &ids) || ids.size() != count)
            return false;
        for (uint32_t r = 0; r < count; ++r)
            sqlite3_bind_int64(services, int(r + 1), ids[r]);
        return run(services);
    }

    // Rewrites a known radio's row as the store does when the SUID is the one stored: every
    // column but the SUID, so that its index entry stays as it is.
    bool update(int64_t id, uint32_t radio, int64_t contact)
    {
        if (!rewrite
            && !(rewrite = prepare("UPDATE subscribers SET ip_address=?, availability=3, "
                                   "last_contact_time=?, num_discovery_attempts=0, "
                                   "last_discovery_attempt=0, protocol_version=1 "
                                   "WHERE id=? AND suid=?")))
            return false;
        sqlite3_bind_int64(rewrite, 1, 0x7F010000 + int64_t(radio));
        sqlite3_bind_int64(rewrite, 2, contact);
        sqlite3_bind_int64(rewrite, 3, id);
        sqlite3_bind_blob(rewrite, 4, NoSuid, sizeof NoSuid, SQLITE_STATIC);
        // The WHERE clause also asks for the stored SUID; a row that is missing or has another one
        // changes nothing and counts as a failure.
        return run(rewrite) && sqlite3_changes(db) == 1;
    }

    bool execute(const char *sql)
    {
        char *message = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK)
            return true;
        error = message ? message : "unknown error";
        sqlite3_free(message);
        return false;
    }

private:
    sqlite3_stmt *fullInsert()
    {
        return insertRows ? insertRows : (insertRows = prepare(insertSql(InsertRows)));
    }
    sqlite3_stmt *fullServices()
    {
        return insertServices ? insertServices
                              : (insertServices = prepare(servicesSql(InsertRows)));
    }

    sqlite3 *db;
    std::string &error;
    std::vector<sqlite3_stmt *> statements;
    sqlite3_stmt *insertRows = nullptr;
    sqlite3_stmt *insertServices = nullptr;
    sqlite3_stmt *rewrite = nullptr;
    std::vector<int64_t> ids;
};

} // namespace

SqliteStorm SqliteStorm::measure(const std::string &path, uint32_t radios, uint32_t group,
    bool known, ArrivalOrder order, uint32_t seed)
{
    SqliteStorm result;
    result.radios = radios;
    // Group 0 becomes 1: the loop below advances by group and would otherwise never end.
    result.group = group = std::max(group, 1u);
    result.known = known;
    result.order = order;
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        result.error = db ? sqlite3_errmsg(db) : "cannot open";
        sqlite3_close(db);
        return result;
    }
    {
        StormWriter writer(db, result.error);
        bool ok = true;
        for (const char *setting : StormSettings)
            ok = ok && writer.execute(setting);
        for (const char *table : StormSchema)
            ok = ok && (known || writer.execute(table));
        // A known radio's row id, as the service holds it after loading the rows.
        std::vector<int64_t> ids;
        if (ok && known) {
            // 0 marks a radio not found, as SQLite numbers new rows from 1. The rows come in no
            // set order, so the ESN gives each id its place.
            ids.assign(radios, 0);
            sqlite3_stmt *load = writer.prepare("SELECT id, esn FROM subscribers");
            while (load && sqlite3_step(load) == SQLITE_ROW) {
                const auto *esn = static_cast<const uint8_t *>(sqlite3_column_blob(load, 1));
                if (sqlite3_column_bytes(load, 1) != 8)
                    continue;
                const uint32_t i = uint32_t(esn[4]) << 24 | uint32_t(esn[5]) << 16
                    | uint32_t(esn[6]) << 8 | uint32_t(esn[7]);
                if (i < radios)
                    ids[i] = sqlite3_column_int64(load, 0);
            }
            ok = load && std::count(ids.begin(), ids.end(), 0) == 0;
            if (!ok && result.error.empty())
                result.error = "the radios are not all stored";
        }
        // Worked out before the clock starts, like the schema and the loading, so that the time
        // covers the transactions alone.
        const std::vector<uint32_t> sequence = arrivalSequence(radios, order, seed);
        const int64_t contact = std::time(nullptr);
        const int64_t start = nowNs();
        // With 1000 new radios in groups of 300 the transactions cover 0-299, 300-599, 600-899 and
        // 900-999; a group of 300 goes in as four inserts of 64 radios and one of 44.
        for (uint32_t first = 0; ok && first < radios; first += group) {
            const uint32_t last = std::min(radios, first + group);
            ok = writer.execute("BEGIN");
            if (known) {
                for (uint32_t at = first; ok && at < last; ++at)
                    ok = writer.update(ids[sequence[at]], sequence[at], contact);
            } else {
                for (uint32_t at = first; ok && at < last; at += InsertRows)
                    ok = writer.insert(
                        sequence.data() + at, std::min(InsertRows, last - at), contact);
            }
            ok = ok && writer.execute("COMMIT");
            // Counts committed groups only: after a failure the open transaction is rolled back on
            // closing, and its radios are not in rows.
            if (ok)
                result.rows = last;
        }
        result.seconds = Bench::seconds(nowNs() - start);
        if (!ok && result.error.empty())
            result.error = sqlite3_errmsg(db);
    }
    sqlite3_close(db);
    return result;
}

void SqliteStorm::removeDatabase(const std::string &path)
{
    // The side files go too, so that a new database at this path cannot meet an old one's log.
    // Missing files are no error.
    std::error_code ignored;
    for (const char *suffix : { "", "-journal", "-wal", "-shm" })
        std::filesystem::remove(path + suffix, ignored);
}

} // namespace Bench
