#pragma once

#include "storage/Leadership.h"

#include <QByteArray>

#include <chrono>
#include <vector>

struct pg_conn;
struct pg_result;

namespace TVL {

// The lead on a PostgreSQL store: a session advisory lock, held on a connection of its own
// beside the store's, and the heartbeat table "heartbeat" beside the registry's tables.
//
// The lock's key is derived by the server from the database's name: every instance on the
// store computes the same key, every node of a replicated cluster too (the name replicates with
// the data, and after a promotion the key on the new primary is the one the instances already
// use), while two stores in one cluster never share a key. Advisory locks are not replicated:
// after a failover the lock is taken afresh on the new primary, by whichever instance comes
// first.
//
// Every round trip is bounded: libpq runs non-blocking on this object's thread and the wait for
// the server's answer is a poll() with the bound as its timeout, so that a silent network (a
// partition passes neither answers nor resets) ends in a closed connection within the bound.
// The server is told to end the session after twice the bound of silence
// (idle_session_timeout), so that a holder cut off from it loses the lock there too, and only
// well after it has stopped acknowledging on its side.
class PostgresqlLeadership final : public Leadership
{
public:
    // connection is libpq's connection text, URI or key/value, several hosts allowed; instance
    // names this instance in the heartbeats; bound limits each round trip (twice that for a
    // connection, which may try several hosts).
    PostgresqlLeadership(
        const QString &connection, const QString &instance, std::chrono::milliseconds bound);
    ~PostgresqlLeadership() override;
    PostgresqlLeadership(const PostgresqlLeadership &) = delete;
    PostgresqlLeadership &operator=(const PostgresqlLeadership &) = delete;

    bool tryTake() override;
    bool beat() override;
    void release() override;
    bool holds() const override { return held; }
    std::optional<Heartbeat> predecessor() const override { return before; }
    QString reason() const override { return failure; }

    // The lock's key on this store, as pg_locks shows it; 0 until a connection computed it.
    qint64 key() const { return lockKey; }
    // Whether the last tryTake() found the lock held by another session, rather than failing.
    bool heldElsewhere() const { return takenByOther; }

private:
    class Result;

    bool connect();
    // Runs one statement with text parameters and waits for its answer within the bound. On a
    // failure the reason is kept, the connection closed, and the result empty.
    Result run(const char *statement, const std::vector<QByteArray> &parameters = {});
    // Waits until the connection's socket is readable (or writable) or the deadline passes.
    bool waitFor(bool writable, qint64 deadline);
    void fail(const QString &why);

    QByteArray connectionText;
    QByteArray instanceName;
    std::chrono::milliseconds bound;
    pg_conn *link = nullptr;
    bool held = false;
    bool takenByOther = false;
    qint64 lockKey = 0;
    std::optional<Heartbeat> before;
    QString failure;
};

} // namespace TVL
