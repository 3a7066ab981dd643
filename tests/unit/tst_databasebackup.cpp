// The backup job by itself, its two ends on a socket pair: one at a time, a copy that comes
// whole, a cancel or a client that goes leaves no snapshot and no half-written file behind,
// and the next backup removes what one killed part-way left.

#include "storage/sqlite/DatabaseBackup.h"
#include "storage/sqlite/DatabaseCopy.h"

#include <QDir>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <future>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TVL;

namespace {

// A database in WAL mode with enough rows that a copy takes a while (about 8 MB).
bool makeDatabase(const QString &path)
{
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "maker");
        db.setDatabaseName(path);
        QSqlQuery query(db);
        ok = db.open() && query.exec("PRAGMA journal_mode=WAL")
            && query.exec("CREATE TABLE t (x BLOB)")
            && query.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                          "i < 2000) INSERT INTO t SELECT randomblob(4000) FROM n");
    }
    QSqlDatabase::removeDatabase("maker");
    return ok;
}

// The two ends of a connection, as the control socket has them.
struct Connection
{
    Connection() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends); }
    // The service's end, for DatabaseBackup::start().
    int service() const { return ends[0]; }
    // Receives on the client's end into target, on a thread of its own.
    std::future<QString> receive(const QString &target)
    {
        const int client = ends[1];
        return std::async(std::launch::async, [target, client] {
            QStringList removed;
            return DatabaseBackup::receive(
                target, [client](QString &) { return client; }, QDeadlineTimer(30000), removed);
        });
    }
    int ends[2] = { -1, -1 };
};

// The files in directory whose names a backup's temporary copy has.
QStringList temporaries(const QString &directory)
{
    return QDir(directory).entryList({ ".*.tmp-*" }, QDir::Files | QDir::Hidden);
}

// Waits on the event loop for the receiving thread's end.
QString outcome(std::future<QString> &received)
{
    while (received.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        QCoreApplication::processEvents();
    return received.get();
}

} // namespace

class tst_DatabaseBackup : public QObject
{
    Q_OBJECT

private slots:
    void oneAtATime();
    void cutShortLeavesNothing_data();
    void cutShortLeavesNothing();
    void staleTemporariesGoAtTheNextBackup_data();
    void staleTemporariesGoAtTheNextBackup();
    void aTemporaryBeingMadeIsNotStale();
};

void tst_DatabaseBackup::oneAtATime()
{
    QTemporaryDir directory;
    const QString source = directory.filePath("tvl.db");
    QVERIFY(makeDatabase(source));
    DatabaseBackup backup;
    QSignalSpy finished(&backup, &DatabaseBackup::finished);
    QString problem;
    Connection first, second;
    std::future<QString> firstCopy = first.receive(directory.filePath("first.db"));
    QVERIFY(backup.start(source, first.service(), problem));
    // The first is running until its end has been handed over on the event loop.
    QVERIFY(!backup.start(source, second.service(), problem));
    QCOMPARE(problem, QString("another backup is under way"));
    QCOMPARE(outcome(firstCopy), QString());
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 30000);
    QCOMPARE(finished.first().first().toString(), QString());

    // Once it has ended, the next may start.
    std::future<QString> secondCopy = second.receive(directory.filePath("second.db"));
    QVERIFY(backup.start(source, second.service(), problem));
    QCOMPARE(outcome(secondCopy), QString());
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 30000);
    QCOMPARE(finished.last().first().toString(), QString());
    QFile copy(directory.filePath("second.db"));
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.size(), QFileInfo(directory.filePath("first.db")).size());
    // A stand-alone file in rollback-journal mode: byte 18 of the header is 1, not WAL's 2.
    QCOMPARE(copy.read(19).at(18), char(1));
    QCOMPARE(temporaries(directory.path()), QStringList());
}

void tst_DatabaseBackup::cutShortLeavesNothing_data()
{
    QTest::addColumn<bool>("serviceStops"); // else the client goes
    QTest::newRow("the service stops") << true;
    QTest::newRow("the client goes") << false;
}

void tst_DatabaseBackup::cutShortLeavesNothing()
{
    QFETCH(bool, serviceStops);
    QTemporaryDir directory;
    const QString source = directory.filePath("tvl.db");
    QVERIFY(makeDatabase(source));
    QTemporaryDir target;
    Connection connection;
    std::future<QString> received;
    {
        DatabaseBackup backup;
        QSignalSpy finished(&backup, &DatabaseBackup::finished);
        QString problem;
        QVERIFY(backup.start(source, connection.service(), problem));
        if (serviceStops) {
            received = connection.receive(target.filePath("copy.db"));
            backup.cancel();
            QVERIFY(!backup.isRunning());
            QCoreApplication::processEvents();
            QCOMPARE(finished.size(), 0);
        } else {
            ::close(connection.ends[1]);
            QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 30000);
            QCOMPARE(finished.first().first().toString(),
                QString("the client closed the connection before the copy was complete"));
            QVERIFY(!backup.isRunning());
        }
        // No snapshot stays beside the database, and no thread runs on.
        QCOMPARE(temporaries(directory.path()), QStringList());
    }
    if (serviceStops) {
        // Either the whole copy came before the cancel, or the client says why not.
        const QString problem = outcome(received);
        QCOMPARE(QFile::exists(target.filePath("copy.db")), problem.isEmpty());
        QVERIFY2(problem.isEmpty() || problem == "the service stopped before the copy was complete"
                || problem.startsWith("the service closed the connection"),
            qPrintable(problem));
    }
    QCOMPARE(temporaries(target.path()), QStringList());
}

void tst_DatabaseBackup::staleTemporariesGoAtTheNextBackup_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("locked"); // by a backup still writing it
    QTest::addColumn<bool>("removed");

    // As a kill during a copy leaves it: the copy of another target, in the same directory.
    QTest::newRow("copy cut short") << ".old.db.tmp-Ab12Cd" << 0600 << false << true;
    QTest::newRow("its journal") << ".gone.db.tmp-Ab12Cd-journal" << 0600 << false << true;
    QTest::newRow("copy under way") << ".busy.db.tmp-Ab12Cd" << 0600 << true << false;
    QTest::newRow("someone's file of another mode")
        << ".notes.tmp-Ab12Cd" << 0644 << false << false;
    QTest::newRow("a name without the dot") << "old.db.tmp-Ab12Cd" << 0600 << false << false;
    QTest::newRow("another suffix") << ".old.db.tmp-Ab12Cd.keep" << 0600 << false << false;
}

void tst_DatabaseBackup::staleTemporariesGoAtTheNextBackup()
{
    QFETCH(QString, name);
    QFETCH(int, mode);
    QFETCH(bool, locked);
    QFETCH(bool, removed);
    QTemporaryDir directory;
    const QString source = directory.filePath("tvl.db");
    QVERIFY(makeDatabase(source));
    QTemporaryDir target;
    // The same leftover beside the target (a client killed) and beside the database (a
    // service killed during its snapshot): each end clears its own directory.
    QList<int> held;
    for (const QString &folder : { target.path(), directory.path() }) {
        const QString leftover = folder + u'/' + name;
        const int descriptor = ::open(QFile::encodeName(leftover).constData(),
            O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode_t(mode));
        QVERIFY(descriptor >= 0);
        QCOMPARE(::fchmod(descriptor, mode_t(mode)), 0);
        QCOMPARE(::write(descriptor, "SQLite format 3", 16), 16);
        if (locked) {
            QCOMPARE(::flock(descriptor, LOCK_EX), 0);
            held.append(descriptor);
        } else {
            ::close(descriptor);
        }
    }

    DatabaseBackup backup;
    QSignalSpy finished(&backup, &DatabaseBackup::finished);
    QString problem;
    Connection connection;
    std::future<QString> received = connection.receive(target.filePath("copy.db"));
    QVERIFY(backup.start(source, connection.service(), problem));
    QCOMPARE(outcome(received), QString());
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 30000);
    QCOMPARE(finished.first().first().toString(), QString());
    for (const int descriptor : held)
        ::close(descriptor);
    QCOMPARE(QFile::exists(target.filePath(name)), !removed);
    QCOMPARE(QFile::exists(directory.filePath(name)), !removed);
    QVERIFY(QFile::exists(target.filePath("copy.db")));
}

// A receive into the database's own directory clears it of stale copies while the service
// may be making its snapshot there: a file just made must not look stale before it is locked.
void tst_DatabaseBackup::aTemporaryBeingMadeIsNotStale()
{
    QTemporaryDir directory;
    const QString target = directory.filePath("tvl.db");
    std::atomic_bool done = false;
    std::future<int> lost = std::async(std::launch::async, [&] {
        int taken = 0;
        for (int i = 0; i < 5000; ++i) {
            QString path, problem;
            const int descriptor = DatabaseCopy::createTemporary(target, path, problem);
            if (descriptor < 0)
                return -1;
            struct stat status;
            if (::fstat(descriptor, &status) == 0 && status.st_nlink == 0)
                ++taken;
            ::unlink(QFile::encodeName(path).constData());
            ::close(descriptor);
        }
        done = true;
        return taken;
    });
    int sweeps = 0;
    while (!done) {
        DatabaseCopy::removeStaleTemporaries(directory.path());
        ++sweeps;
    }
    QVERIFY(sweeps > 0);
    QCOMPARE(lost.get(), 0);
}

QTEST_GUILESS_MAIN(tst_DatabaseBackup)
#include "tst_databasebackup.moc"
