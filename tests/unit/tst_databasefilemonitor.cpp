#include "TemporaryDatabase.h"
#include "storage/sqlite/DatabaseFileMonitor.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlDriver>
#include <QTest>

#include <sqlite3.h>

#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utime.h>

using namespace Qt::StringLiterals;
using TVL::DatabaseFileMonitor;

namespace {

// A frame of the log: a page and its header.
constexpr qint64 FrameBytes = 4096 + 24;
// The frames at which the writer's commit checkpoints, here (unless a case sets others): about
// 4 MiB of log, so that the cases' files stay small.
constexpr int CheckpointFrames = 1000;
// The longest log the writer leaves: the frames that make a checkpoint and the commit that
// reaches them.
constexpr qint64 logLimitBytes(int frames)
{
    return (frames + 110) * FrameBytes + 32;
}

// What happens to the file between a crash and the next start.
enum class AfterCrash {
    Nothing,
    Touched,
    ModeChanged,
    OwnerSet,
    // cp -p to another name and mv back: a new inode with the same content and times.
    CopiedBackPreservingTimes,
    // The monitor's checkpoint wrote the file, and the crash came before its note.
    CheckpointedBehindTheNote,
    // A note of the first version, which noted metadata.
    NoteOfTheFirstVersion,
    // A note older than the log: its write after the log started afresh was lost.
    NoteOfEarlierSalts,
    // Another database's content, written into the file or moved over it.
    ForeignWrittenInPlace,
    ForeignMovedOver,
};

sqlite3 *handleOf(const QSqlDatabase &db)
{
    return *static_cast<sqlite3 *const *>(db.driver()->handle().constData());
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

// The checkpoints the monitor takes over from SQLite: they keep the log bounded while the writer
// never pauses, and never go into a file that changed under the service.
class tst_DatabaseFileMonitor : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void checkpointsKeepTheLogBounded_data();
    void checkpointsKeepTheLogBounded();
    void changedFileGetsNoCheckpoint();
    // Which changes of the live file are someone else's writes.
    void changeWhileRunning_data();
    void changeWhileRunning();
    void closeAfterDetachLeavesNoLog();
    // At the next start, a log is set aside only when the file beside it is positively not
    // the one it belongs to.
    void logAfterACrash_data();
    void logAfterACrash();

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
    monitor->setCheckpointFrames(CheckpointFrames);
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

void tst_DatabaseFileMonitor::checkpointsKeepTheLogBounded_data()
{
    QTest::addColumn<int>("frames");
    QTest::newRow("1,000 frames") << 1000;
    QTest::newRow("3,000 frames") << 3000;
}

void tst_DatabaseFileMonitor::checkpointsKeepTheLogBounded()
{
    QFETCH(int, frames);
    monitor->setCheckpointFrames(frames);
    const qint64 emptyFile = fileSize();
    const qint64 checkpointLogBytes = frames * FrameBytes;
    // Ten times the log that makes a checkpoint, in commits that never pause: without
    // checkpoints that let the log start afresh, it would hold it all. The log grows to the
    // frames set, not to a bound of its own.
    qint64 longest = 0;
    for (int round = 0; round < frames / 10; ++round) {
        QVERIFY(commitPages());
        longest = std::max(longest, logSize());
        QVERIFY2(longest <= logLimitBytes(frames), qPrintable(QString::number(longest)));
    }
    QVERIFY2(longest > checkpointLogBytes - 110 * FrameBytes, qPrintable(QString::number(longest)));
    QVERIFY(fileSize() > emptyFile + 8 * checkpointLogBytes);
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
    QVERIFY(logSize() > CheckpointFrames * FrameBytes);
    QVERIFY(!monitor->isUnchanged());
}

void tst_DatabaseFileMonitor::changeWhileRunning_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("unchanged");
    QTest::newRow("chmod") << u"chmod"_s << true;
    QTest::newRow("chown") << u"chown"_s << true;
    QTest::newRow("touch") << u"touch"_s << false;
    QTest::newRow("write in place") << u"write"_s << false;
    QTest::newRow("removed") << u"remove"_s << false;
}

void tst_DatabaseFileMonitor::changeWhileRunning()
{
    QFETCH(QString, change);
    QFETCH(bool, unchanged);
    for (int round = 0; round < 12; ++round)
        QVERIFY(commitPages());
    QVERIFY(monitor->isUnchanged());
    // Past the clock tick of the last checkpoint's writes, which the file's times are taken at.
    QTest::qSleep(20);
    const QByteArray name = QFile::encodeName(file());
    if (change == u"chmod"_s) {
        QCOMPARE(::chmod(name.constData(), 0640), 0);
    } else if (change == u"chown"_s) {
        QCOMPARE(::chown(name.constData(), ::getuid(), ::getgid()), 0);
    } else if (change == u"touch"_s) {
        QCOMPARE(::utime(name.constData(), nullptr), 0);
    } else if (change == u"write"_s) {
        // The bytes already there, written again: only the write itself tells.
        const int fd = ::open(name.constData(), O_RDWR);
        QVERIFY(fd >= 0);
        char byte = 0;
        QCOMPARE(::pread(fd, &byte, 1, 8192), ssize_t(1));
        QCOMPARE(::pwrite(fd, &byte, 1, 8192), ssize_t(1));
        ::close(fd);
    } else {
        QCOMPARE(::unlink(name.constData()), 0);
    }
    QCOMPARE(monitor->isUnchanged(), unchanged);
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

void tst_DatabaseFileMonitor::logAfterACrash_data()
{
    QTest::addColumn<AfterCrash>("event");
    QTest::addColumn<bool>("setAside");
    QTest::newRow("nothing") << AfterCrash::Nothing << false;
    QTest::newRow("touch") << AfterCrash::Touched << false;
    QTest::newRow("chmod") << AfterCrash::ModeChanged << false;
    QTest::newRow("chown") << AfterCrash::OwnerSet << false;
    QTest::newRow("cp -p and back") << AfterCrash::CopiedBackPreservingTimes << false;
    QTest::newRow("checkpoint before the note") << AfterCrash::CheckpointedBehindTheNote << false;
    QTest::newRow("note of the first version") << AfterCrash::NoteOfTheFirstVersion << false;
    QTest::newRow("note of earlier salts") << AfterCrash::NoteOfEarlierSalts << false;
    QTest::newRow("another database written in place") << AfterCrash::ForeignWrittenInPlace << true;
    QTest::newRow("another database moved over") << AfterCrash::ForeignMovedOver << true;
}

void tst_DatabaseFileMonitor::logAfterACrash()
{
    QFETCH(AfterCrash, event);
    QFETCH(bool, setAside);
    // A file that the monitor's own checkpoints wrote, with commits in the log since.
    for (int round = 0; round < 12; ++round)
        QVERIFY(commitPages());
    QVERIFY(fileSize() > 4096);
    QVERIFY(commitPages());
    const QString foreign = database->path() + u"/foreign.db"_s;
    QVERIFY(run({ u"VACUUM INTO '%1'"_s.arg(foreign) }));
    QVERIFY(commitPages());
    sqlite3 *handle = handleOf(QSqlDatabase::database());
    const QByteArray firstPage = contentOf(file()).left(4096);
    if (event == AfterCrash::CheckpointedBehindTheNote) {
        int frames = 0;
        int copied = 0;
        QCOMPARE(
            sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied),
            SQLITE_OK);
        QVERIFY(copied > 0);
    }
    // The crash: the connection goes without its closing checkpoint, and the log stays.
    sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    monitor.reset();
    QSqlDatabase::database().close();
    QVERIFY(logSize() > 0);
    // The file's first page is no longer the noted one: only the log's frames tell it.
    if (event == AfterCrash::CheckpointedBehindTheNote)
        QVERIFY(contentOf(file()).left(4096) != firstPage);

    const QByteArray name = QFile::encodeName(file());
    const QString note = file() + u"-identity"_s;
    switch (event) {
    case AfterCrash::Nothing:
    case AfterCrash::CheckpointedBehindTheNote:
        break;
    case AfterCrash::Touched:
        QCOMPARE(::utime(name.constData(), nullptr), 0);
        break;
    case AfterCrash::ModeChanged:
        QCOMPARE(::chmod(name.constData(), 0640), 0);
        break;
    case AfterCrash::OwnerSet:
        QCOMPARE(::chown(name.constData(), ::getuid(), ::getgid()), 0);
        break;
    case AfterCrash::CopiedBackPreservingTimes: {
        struct stat status;
        QCOMPARE(::stat(name.constData(), &status), 0);
        const QString copy = file() + u".copy"_s;
        QVERIFY(writeFile(copy, contentOf(file())));
        const struct timespec times[2] = { status.st_atim, status.st_mtim };
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(copy).constData(), times, 0), 0);
        QCOMPARE(::rename(QFile::encodeName(copy).constData(), name.constData()), 0);
        break;
    }
    case AfterCrash::NoteOfTheFirstVersion:
        QVERIFY(writeFile(note, "tavelle-database-identity 1 written 1 2 3 4 5\n"));
        break;
    case AfterCrash::NoteOfEarlierSalts: {
        QList<QByteArray> words = contentOf(note).trimmed().split(' ');
        QCOMPARE(words.size(), 4);
        words[3] = QByteArray(16, '0');
        QVERIFY(writeFile(note, words.join(' ') + '\n'));
        break;
    }
    case AfterCrash::ForeignWrittenInPlace:
        QVERIFY(writeFile(file(), contentOf(foreign)));
        break;
    case AfterCrash::ForeignMovedOver:
        QCOMPARE(::rename(QFile::encodeName(foreign).constData(), name.constData()), 0);
        break;
    }

    const QString aside = DatabaseFileMonitor(file()).setAsideForeignLog(u"stamp"_s);
    QCOMPARE(!aside.isEmpty(), setAside);
    QCOMPARE(QFileInfo::exists(file() + u"-wal"_s), !setAside);
    if (setAside)
        QVERIFY(QFileInfo(aside).size() > 0);
    else
        // The log applied: every commit is there.
        QCOMPARE(rowsInFile(file(), u"SELECT count(*) FROM filler"_s),
            QStringList { QString::number(written) });
}

QTEST_GUILESS_MAIN(tst_DatabaseFileMonitor)
#include "tst_databasefilemonitor.moc"
