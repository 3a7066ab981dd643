#include "SqliteRate.h"

#include "BenchClock.h"

#include <sqlite3.h>

#include <filesystem>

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
        result.error = db ? sqlite3_errmsg(db) : "cannot open";
        sqlite3_close(db);
        return result;
    }
    sqlite3_stmt *begin = nullptr, *update = nullptr, *commit = nullptr;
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
