// The backup job by itself: one at a time, a cancel leaves no half-written file and no answer
// behind, and the next backup removes what one killed part-way left.

#include "storage/DatabaseBackup.h"

#include <QDir>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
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

} // namespace

class tst_DatabaseBackup : public QObject
{
    Q_OBJECT

private slots:
    void oneAtATime();
    void cancelLeavesNothing();
    void staleTemporariesGoAtTheNextBackup_data();
    void staleTemporariesGoAtTheNextBackup();
};

void tst_DatabaseBackup::oneAtATime()
{
    QTemporaryDir directory;
    const QString source = directory.filePath("tvl.db");
    QVERIFY(makeDatabase(source));
    DatabaseBackup backup;
    QSignalSpy finished(&backup, &DatabaseBackup::finished);
    QString problem;
    QVERIFY(backup.start(source, directory.filePath("first.db"), problem));
    // The first is running until its end has been handed over on the event loop.
    QVERIFY(!backup.start(source, directory.filePath("second.db"), problem));
    QCOMPARE(problem, QString("another backup is under way"));
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.first().first().toString(), QString());
    QVERIFY(!QFile::exists(directory.filePath("second.db")));

    // Once it has ended, the next may start.
    QVERIFY(backup.start(source, directory.filePath("second.db"), problem));
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.size(), 2);
    QCOMPARE(finished.last().first().toString(), QString());
    QCOMPARE(QFileInfo(directory.filePath("second.db")).size(),
        QFileInfo(directory.filePath("first.db")).size());
}

void tst_DatabaseBackup::cancelLeavesNothing()
{
    QTemporaryDir directory;
    const QString source = directory.filePath("tvl.db");
    QVERIFY(makeDatabase(source));
    QTemporaryDir target;
    {
        DatabaseBackup backup;
        QSignalSpy finished(&backup, &DatabaseBackup::finished);
        QString problem;
        QVERIFY(backup.start(source, target.filePath("copy.db"), problem));
        backup.cancel();
        QVERIFY(!backup.isRunning());
        QCoreApplication::processEvents();
        QCOMPARE(finished.size(), 0);
    }
    // Either the copy was in place before the cancel came, or nothing is: never a part.
    const QStringList left = QDir(target.path()).entryList(QDir::Files | QDir::Hidden);
    QVERIFY2(left.isEmpty() || left == QStringList { "copy.db" }, qPrintable(left.join(' ')));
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
    const QString leftover = target.filePath(name);
    const int descriptor = ::open(QFile::encodeName(leftover).constData(),
        O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode_t(mode));
    QVERIFY(descriptor >= 0);
    QCOMPARE(::fchmod(descriptor, mode_t(mode)), 0);
    QCOMPARE(::write(descriptor, "SQLite format 3", 16), 16);
    if (locked)
        QCOMPARE(::flock(descriptor, LOCK_EX), 0);
    else
        ::close(descriptor);

    DatabaseBackup backup;
    QSignalSpy finished(&backup, &DatabaseBackup::finished);
    QString problem;
    QVERIFY(backup.start(source, target.filePath("copy.db"), problem));
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.first().first().toString(), QString());
    if (locked)
        ::close(descriptor);
    QCOMPARE(QFile::exists(leftover), !removed);
    QVERIFY(QFile::exists(target.filePath("copy.db")));
}

QTEST_GUILESS_MAIN(tst_DatabaseBackup)
#include "tst_databasebackup.moc"
