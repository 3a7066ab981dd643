// The backup job by itself: one at a time, and a cancel leaves no half-written file and no
// answer behind.

#include "storage/DatabaseBackup.h"

#include <QDir>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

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

QTEST_GUILESS_MAIN(tst_DatabaseBackup)
#include "tst_databasebackup.moc"
