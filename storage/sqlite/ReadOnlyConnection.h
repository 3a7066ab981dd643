#pragma once

#include <QString>

struct sqlite3;
struct sqlite3_stmt;

namespace TVL {

// A read-only SQLite connection of its own on a database file, closed on every way out: for
// reads beside the service's connection, on any thread, and for files the service has not
// opened.
class ReadOnlyConnection
{
public:
    // A mapping as large as SQLite allows by default (2 GiB less 64 KiB): a registry of tens of
    // millions of radios.
    static constexpr char MappingPragma[] = "PRAGMA mmap_size=2147418112";

    explicit ReadOnlyConnection(const QString &path);
    ~ReadOnlyConnection();
    ReadOnlyConnection(const ReadOnlyConnection &) = delete;
    ReadOnlyConnection &operator=(const ReadOnlyConnection &) = delete;

    bool isOpen() const { return opened; }
    sqlite3 *handle() const { return db; }
    // SQLite's text for the last failure.
    QString error() const;
    // For a read of every page beside the service's connection: waits for that connection's
    // locks as it waits for others' (a new file's first read, the log's index being built),
    // and reads the pages where they lie through a mapping of the file instead of copying each
    // into a cache first.
    void prepareFullRead();
    // Prepares sql and steps it once; the statement, or null when it cannot be prepared.
    sqlite3_stmt *first(const char *sql, int &result);

private:
    sqlite3 *db = nullptr;
    bool opened = false;
};

} // namespace TVL
