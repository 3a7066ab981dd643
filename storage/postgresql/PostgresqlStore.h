#pragma once

#include "base/RadioEntry.h"
#include "storage/Store.h"
#include "storage/StoreStatus.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <span>
#include <vector>

typedef struct pg_conn PGconn;

namespace TVL {

// The Store in a PostgreSQL database: the tables of PostgresqlSchema, reached through the
// connection text given (libpq's URI or key/value form, several hosts allowed). Every write
// the service acknowledges has returned from COMMIT with synchronous_commit at least on.
//
// A group is one transaction whose statements go to the server together (libpq's pipeline
// mode), one round trip for the whole group: one statement per write, or one for a run of new
// or rewritten rows of distinct radios. The load reads each table with one COPY. Rows are
// written by ESN, so a write sent again after a commit whose answer was lost ends in the same
// rows. Times are whole seconds, addresses their 32-bit value, as in tvl.db.
//
// A lost connection fails the operation under way (its outcomes say so, and nothing of it is
// acknowledged); the next operation connects again, to the next host of the list where the
// text names several. All waits happen on the thread that calls the store.
class PostgresqlStore : public Store
{
public:
    // Nothing connects yet.
    explicit PostgresqlStore(const QString &connection);
    ~PostgresqlStore() override;
    Q_DISABLE_COPY_MOVE(PostgresqlStore)

    // Connects, refuses a server whose synchronous_commit is weaker than on, and creates the
    // tables in an empty database or checks those there; any failure is an Error naming the
    // server and why, and leaves the store closed.
    StoreStatus open();
    // Whether the last operation found the connection working. After a loss the next operation
    // tries again; connectionError() says why the last attempt or the loss happened.
    bool isConnected() const { return connected; }
    QString connectionError() const { return lostReason; }

    // "PostgreSQL", and the server the store is connected to as host:port/database (never a
    // password), or the one it last was; before the first connection, the servers the
    // connection text names (ConnectionSettings::displayText()).
    QString engine() const override;
    QString location() const override;

    void write(StoreGroup &group) override;

    void beginBatch() override;
    StoreStatus commitBatch() override;
    void abandonBatch() override;

    [[nodiscard]] StoreStatus writeSubscriber(RadioEntry &radio) override;
    // In runs of one statement and one savepoint each, one round trip a run.
    [[nodiscard]] StoreStatus writeSubscribers(std::span<const RadioPointer> radios) override;
    StoreStatus updateAvailability(RadioEntry &radio) override;
    StoreStatus deleteSubscriber(RadioEntry &radio) override;
    qint64 markRecentRegisteredUnconfirmed(qint64 contactAfter) override;
    StoreStatus loadSubscribers(std::vector<RadioPointer> &list) override;
    // The same on a connection of its own, opened for it and closed after: it may run on
    // another thread while the store's connection runs the start-up's transaction, which it
    // does not see until that commits. A failure adds libpq's reason.
    StoreStatus loadSubscribersApart(std::vector<RadioPointer> &list) const;

    // A PostgreSQL server checks its own pages; the store has nothing of its own to find.
    bool foundDamage() const override { return false; }
    // The last group or batch that committed: from its first statement to COMMIT's answer, and
    // the writes in it.
    qint64 lastCommitNanoseconds() const override { return commitNanoseconds; }
    quint64 lastBatchOperations() const override { return batchWrites; }

private:
    // One statement of a round trip: a prepared one by its name, or SQL text without values.
    struct Command
    {
        const char *statement;
        bool prepared = true;
        std::vector<QByteArray> values;
    };
    // What the server answered to one command.
    struct Reply
    {
        bool ok = false;
        // Rows changed or returned.
        qint64 rows = 0;
        // The first row's first two values, for the statements that return an id.
        QByteArray first;
        QByteArray second;
        // Every row of a statement that returns three integers: the rows of a run of
        // registrations, as (its place in the run from 1, row id, 1 when inserted).
        std::vector<std::array<qint64, 3>> table;
    };

    // A group's outcome when the server is gone: the loss has one Error, which says what became
    // of the server in libpq's words.
    StoreStatus loss() const;
    // Connects when there is no working connection; false, with lostReason, when it cannot.
    bool ensureConnected();
    StoreStatus connect();
    void disconnect(const QString &reason);
    // Sends the commands in one pipeline and gives one reply each; false when the connection
    // failed on the way (the replies then say nothing), which notes the loss.
    bool exchange(const std::vector<Command> &commands, std::vector<Reply> &replies);
    // The one statement of a write, and its outcome from the server's reply.
    static Command commandOf(const StoreWrite &write);
    static void noteWrite(StoreWrite &write, const Reply &reply);
    // The one statement of a run of Registers and Rewrites of distinct radios, and the run's
    // outcomes from its reply.
    static Command commandOf(std::span<const StoreWrite> run);
    static void noteWrites(std::span<StoreWrite> run, const Reply &reply);
    // A group one of whose statements failed: each write again in a savepoint of its own, so
    // that it fails alone, as in a batch.
    void writeEachAlone(StoreGroup &group);
    // One operation's commands as a unit: in a savepoint inside a batch, in a transaction of
    // their own outside one. Fills in replies for them; false when any failed (all are undone).
    bool runUnit(std::vector<Command> commands, std::vector<Reply> &replies);
    // Runs SQL text with no values and no rows to read.
    bool execute(const char *sql);

    QByteArray connection;
    PGconn *handle = nullptr;
    bool connected = false;
    QString lostReason;
    QString where;
    bool batchOpen = false;
    // The open batch broke with its connection: everything in it is lost, and its commit fails.
    bool batchBroken = false;
    quint64 batchWrites = 0;
    qint64 commitNanoseconds = 0;
};

} // namespace TVL
