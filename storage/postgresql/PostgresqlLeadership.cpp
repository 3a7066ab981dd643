/*
 * Takes, proves and gives up the lead over a PostgreSQL store through one libpq connection that
 * holds a session advisory lock. tryTake() connects if needed, asks for the lock and reads the
 * newest heartbeat; beat() then writes this instance's row and checks the lock in the same
 * statement. Both send their SQL through run(), which turns a refused statement, a broken link or
 * a passed deadline into fail(). That closes the connection and so ends the lead too.
 */
#include "storage/postgresql/PostgresqlLeadership.h"

#include <QDateTime>

#include <libpq-fe.h>

#include <cerrno>
#include <poll.h>
#include <utility>

namespace TVL {

namespace {

// The server's own clock in milliseconds since the epoch, so that every gap is measured on one
// clock whichever host wrote the heartbeat.
#define SERVER_NOW "(extract(epoch FROM clock_timestamp()) * 1000)::bigint"

// The key every instance computes alike from the database it is connected to.
const char TakeLock[] = "SELECT pg_try_advisory_lock(k), k FROM (SELECT ('x' || "
                        "substr(md5('Tavelle leadership ' || current_database()), 1, "
                        "16))::bit(64)::bigint AS k) AS leadership";
const char CreateHeartbeat[] = "CREATE TABLE IF NOT EXISTS heartbeat (instance text PRIMARY KEY, "
                               "beat bigint NOT NULL)";
// The newest beat with its age in milliseconds: a beat of 1000000 read at 1012000 gives 12000.
const char LastHeartbeat[]
    = "SELECT instance, " SERVER_NOW " - beat FROM heartbeat ORDER BY beat DESC LIMIT 1";
// The write that is the heartbeat also proves, in the same round trip, that this session still
// holds its advisory lock.
const char Beat[] = "INSERT INTO heartbeat (instance, beat) VALUES ($1, " SERVER_NOW ") "
                    "ON CONFLICT (instance) DO UPDATE SET beat = excluded.beat "
                    "RETURNING (SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' "
                    "AND pid = pg_backend_pid() AND granted)";

qint64 nowMsecs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

// Owns one PGresult. An empty one means that the statement failed; a statement that found no rows
// still gives a non-empty one, so rows() is checked before text() where a row may be absent.
class PostgresqlLeadership::Result
{
public:
    explicit Result(PGresult *result = nullptr) : result(result) { }
    ~Result() { PQclear(result); }
    Result(Result &&other) noexcept : result(std::exchange(other.result, nullptr)) { }
    Result &operator=(Result &&other) noexcept
    {
        std::swap(result, other.result);
        return *this;
    }

    explicit operator bool() const { return result != nullptr; }
    QString text(int row, int column) const
    {
        return QString::fromUtf8(PQgetvalue(result, row, column));
    }
    int rows() const { return PQntuples(result); }

private:
    PGresult *result;
};

PostgresqlLeadership::PostgresqlLeadership(
    const QString &connection, const QString &instance, std::chrono::milliseconds bound)
    : connectionText(connection.toUtf8()), instanceName(instance.toUtf8()), bound(bound)
{
}

PostgresqlLeadership::~PostgresqlLeadership()
{
    release();
}

// Closing the connection is what frees the lock, as the server drops a session's advisory locks
// with the session. The reason, the key and the predecessor stay readable afterwards.
void PostgresqlLeadership::release()
{
    if (link)
        PQfinish(link);
    link = nullptr;
    held = false;
}

void PostgresqlLeadership::fail(const QString &why)
{
    failure = why;
    release();
}

// The deadline is absolute, so that several waits can share it, and the time left is worked out
// anew on each turn: a signal that interrupts poll() after 300 of 1000 ms leaves about 700. An
// error on the socket also counts as ready; the libpq call that follows reports it.
bool PostgresqlLeadership::waitFor(bool writable, qint64 deadline)
{
    for (;;) {
        const qint64 left = deadline - nowMsecs();
        if (left <= 0)
            return false;
        pollfd descriptor { PQsocket(link), short(writable ? POLLOUT : POLLIN), 0 };
        const int ready = ::poll(&descriptor, 1, int(left));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

bool PostgresqlLeadership::connect()
{
    // The defaults come first, so that the connection text may set its own; the text is
    // expanded in place of dbname.
    // The server ends a silent session after twice the bound: a holder's check gives up on
    // its side at most a period and a bound after its last answer, well before that.
    const QByteArray idle = QByteArray::number(2 * qint64(bound.count()));
    const char *keywords[] = { "application_name", "dbname", nullptr };
    const char *values[] = { "tavelle leadership", connectionText.constData(), nullptr };
    link = PQconnectStartParams(keywords, values, 1);
    if (!link || PQstatus(link) == CONNECTION_BAD) {
        fail(link ? QString::fromUtf8(PQerrorMessage(link)).trimmed()
                  : QStringLiteral("out of memory"));
        return false;
    }
    const qint64 deadline = nowMsecs() + 2 * bound.count();
    // libpq wants the first wait to be for writing, before PQconnectPoll() is first called. The
    // socket may change from one host to the next, so waitFor() asks for it each time.
    for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;;) {
        if (state == PGRES_POLLING_OK)
            break;
        if (state == PGRES_POLLING_FAILED) {
            fail(QString::fromUtf8(PQerrorMessage(link)).trimmed());
            return false;
        }
        if (!waitFor(state == PGRES_POLLING_WRITING, deadline)) {
            fail(QStringLiteral("no connection within %1 ms").arg(2 * bound.count()));
            return false;
        }
        state = PQconnectPoll(link);
    }
    // The server's notices (a heartbeat table that exists already) are nothing to report.
    PQsetNoticeProcessor(
        link, [](void *, const char *) {}, nullptr);
    if (PQsetnonblocking(link, 1) != 0) {
        fail(QString::fromUtf8(PQerrorMessage(link)).trimmed());
        return false;
    }
    // SET takes no parameters, so the number is put into the text. If the server refuses the
    // setting, run() has already closed the connection.
    return bool(run(("SET idle_session_timeout = " + idle).constData()));
}

PostgresqlLeadership::Result PostgresqlLeadership::run(
    const char *statement, const std::vector<QByteArray> &parameters)
{
    std::vector<const char *> values;
    for (const QByteArray &parameter : parameters)
        values.push_back(parameter.constData());
    if (!PQsendQueryParams(
            link, statement, int(values.size()), nullptr, values.data(), nullptr, nullptr, 0)) {
        fail(QString::fromUtf8(PQerrorMessage(link)).trimmed());
        return Result();
    }
    // One deadline covers sending and answer together: with a bound of 2000 ms, 500 spent on
    // flushing leave 1500 for the reply.
    const qint64 deadline = nowMsecs() + bound.count();
    const QString silent = QStringLiteral("no answer within %1 ms").arg(bound.count());
    int flushed;
    while ((flushed = PQflush(link)) == 1) {
        if (!waitFor(true, deadline)) {
            fail(silent);
            return Result();
        }
    }
    if (flushed < 0) {
        fail(QString::fromUtf8(PQerrorMessage(link)).trimmed());
        return Result();
    }
    Result last;
    bool good = true;
    QString error;
    // PQgetResult() has to be called until it gives null, or libpq would refuse the next
    // statement; so an error is noted and the loop goes on.
    for (;;) {
        while (PQisBusy(link)) {
            if (!waitFor(false, deadline)) {
                fail(silent);
                return Result();
            }
            if (!PQconsumeInput(link)) {
                fail(QString::fromUtf8(PQerrorMessage(link)).trimmed());
                return Result();
            }
        }
        PGresult *result = PQgetResult(link);
        if (!result)
            break;
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            good = false;
            error = QString::fromUtf8(PQresultErrorMessage(result)).trimmed();
        }
        last = Result(result);
    }
    if (!good) {
        fail(error);
        return Result();
    }
    return last;
}

bool PostgresqlLeadership::tryTake()
{
    // Asking again would stack a second hold on the lock, as a session may take the same advisory
    // lock repeatedly.
    if (held)
        return true;
    takenByOther = false;
    if (!link && !connect())
        return false;
    const Result lock = run(TakeLock);
    if (!lock)
        return false;
    lockKey = lock.text(0, 1).toLongLong();
    takenByOther = lock.text(0, 0) != QStringLiteral("t");
    if (takenByOther) {
        // The connection stays, for the next try to be one round trip.
        failure = QStringLiteral("another instance holds the leadership lock %1").arg(lockKey);
        return false;
    }
    // Set before the heartbeat statements: if one fails, fail() clears it again as it closes the
    // connection.
    held = true;
    if (!run(CreateHeartbeat))
        return false;
    const Result last = run(LastHeartbeat);
    if (!last)
        return false;
    before.reset();
    if (last.rows() > 0)
        before = Heartbeat { last.text(0, 0), last.text(0, 1).toLongLong() };
    return true;
}

bool PostgresqlLeadership::beat()
{
    if (!held) {
        failure = QStringLiteral("the leadership lock is not held");
        return false;
    }
    const Result proof = run(Beat, { instanceName });
    if (!proof)
        return false;
    // The count is of this session's granted advisory locks, 1 while the lead is held; 0 means
    // that the lock is gone although the connection still answers.
    if (proof.text(0, 0).toInt() < 1) {
        fail(QStringLiteral("the session no longer holds the leadership lock %1").arg(lockKey));
        return false;
    }
    return true;
}

} // namespace TVL
