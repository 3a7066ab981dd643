#include "TemporaryDatabase.h"
#include "storage/DatabaseFileMonitor.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <optional>

#include <sys/stat.h>
#include <utime.h>

using namespace Qt::StringLiterals;
using TVL::DatabaseFileMonitor;

namespace {

// A frame of the log: a page and its header.
constexpr qint64 FrameBytes = 4096 + 24;
// The log length at which the writer's commit checkpoints: about 4 MiB.
constexpr qint64 CheckpointLogBytes = 1000 * FrameBytes;
// The longest log the writer leaves: that and the commit that reaches it.
constexpr qint64 LogLimitBytes = CheckpointLogBytes + 110 * FrameBytes + 32;

} // namespace

// The checkpoints the monitor takes over from SQLite: they keep the log bounded while the writer
// never pauses, and never go into a file that changed under the service.
class tst_DatabaseFileMonitor : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void checkpointsKeepTheLogBounded();
    void changedFileGetsNoCheckpoint();
    void closeAfterDetachLeavesNoLog();

private:
    QString file() const { return QDir(database->path()).filePath(u"tvl.db"_s); }
    qint64 logSize() const { return QFileInfo(file() + u"-wal"_s).size(); }
    qint64 fileSize() const { return QFileInfo(file()).size(); }
    // One commit of about 100 pages of new rows.
    bool commitPages();

    std::optional<TemporaryDatabase> database;
    std::optional<DatabaseFileMonitor> monitor;
    int written = 0;
};

void tst_DatabaseFileMonitor::init()
{
    database.emplace();
    QVERIFY(database->isOpen());
    QVERIFY(run({ u"CREATE TABLE filler (id INTEGER PRIMARY KEY, payload BLOB)"_s }));
    monitor.emplace(file());
    monitor->attach(QSqlDatabase::database());
    written = 0;
}

void tst_DatabaseFileMonitor::cleanup()
{
    monitor.reset();
    database.reset();
}

bool tst_DatabaseFileMonitor::commitPages()
{
    QStringList statements { u"BEGIN"_s };
    for (int i = 0; i < 100; ++i)
        statements << u"INSERT INTO filler (payload) VALUES (zeroblob(3900))"_s;
    statements << u"COMMIT"_s;
    written += 100;
    return run(statements);
}

void tst_DatabaseFileMonitor::checkpointsKeepTheLogBounded()
{
    const qint64 emptyFile = fileSize();
    // Ten times the log that makes a checkpoint, in commits that never pause: without
    // checkpoints that let the log start afresh, it would hold it all.
    for (int round = 0; round < 100; ++round) {
        QVERIFY(commitPages());
        QVERIFY2(logSize() <= LogLimitBytes, qPrintable(QString::number(logSize())));
    }
    QVERIFY(fileSize() > emptyFile + 8 * CheckpointLogBytes);
    // The note names the file as the checkpoints left it.
    QVERIFY(monitor->isUnchanged());
    QCOMPARE(rows(u"SELECT count(*) FROM filler"_s), QStringList { QString::number(written) });
}

void tst_DatabaseFileMonitor::changedFileGetsNoCheckpoint()
{
    QVERIFY(commitPages());
    // Someone else's change of the file: a new modification time is enough to tell.
    struct utimbuf times
    {
        1'000'000, 1'000'000
    };
    QCOMPARE(::utime(QFile::encodeName(file()).constData(), &times), 0);
    QVERIFY(!monitor->isUnchanged());
    const qint64 changedFile = fileSize();
    for (int round = 0; round < 15; ++round)
        QVERIFY(commitPages());
    QCOMPARE(fileSize(), changedFile);
    QVERIFY(logSize() > CheckpointLogBytes);
    QVERIFY(!monitor->isUnchanged());
}

void tst_DatabaseFileMonitor::closeAfterDetachLeavesNoLog()
{
    for (int round = 0; round < 15; ++round)
        QVERIFY(commitPages());
    // The close checkpoints the whole log and removes it.
    monitor->detach();
    QSqlDatabase::database().close();
    QVERIFY(!QFileInfo::exists(file() + u"-wal"_s));
    QCOMPARE(rowsInFile(file(), u"SELECT count(*) FROM filler"_s),
        QStringList { QString::number(written) });
}

QTEST_GUILESS_MAIN(tst_DatabaseFileMonitor)
#include "tst_databasefilemonitor.moc"
