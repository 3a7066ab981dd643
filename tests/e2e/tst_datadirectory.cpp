// The data directory and its files against another user of the same host: folders others may
// change are refused, no file is opened through a link, and what the service writes is private
// whatever umask it was started with.

#include "DatabaseFile.h"
#include "ServiceProcess.h"
#include "TestRadio.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class Folder { Root, Organisation, Directory };

QString folderPath(const ServiceProcess &service, Folder folder)
{
    switch (folder) {
    case Folder::Root:
        return service.root.path();
    case Folder::Organisation:
        return service.root.path() + "/Kestrane";
    case Folder::Directory:
        break;
    }
    return service.directory();
}

mode_t modeOf(const QString &path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777
                                                                      : mode_t(-1);
}

// The service's umask while it runs: the test's own, set for the child to inherit.
class Umask
{
public:
    explicit Umask(mode_t mask) : previous(::umask(mask)) { }
    ~Umask() { ::umask(previous); }

private:
    const mode_t previous;
};

// Starts the binary and waits until it has started or refused.
bool startAndWait(ServiceProcess &service, const QString &text)
{
    service.process.start(TAVELLE_BINARY, { "-e" });
    return service.process.waitForStarted(10000) && service.waitForLog(text);
}

// A tvl.db with one stored radio and a version the service does not know: the next start
// copies it aside and rebuilds it.
bool makeFileToRebuild(ServiceProcess &service)
{
    if (!service.start() || service.terminate() != 0)
        return false;
    DatabaseFile db(service.databasePath(), DatabaseFile::ReadWrite, "fixture");
    return db.exec("INSERT INTO subscribers (esn, suid, ip_address, availability, "
                   "last_contact_time) VALUES (x'C100000000000001', x'00000000000000', "
                   "2130706434, 3, 1)")
        && db.exec("UPDATE config SET database_version = 7");
}

} // namespace

class tst_DataDirectory : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void foldersOthersMayChangeAreRefused_data()
    {
        QTest::addColumn<Folder>("folder");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("foreignOwner");
        QTest::addColumn<QString>("reason");
        QTest::newRow("world-writable root") << Folder::Root << 0777 << false << "mode 0777";
        QTest::newRow("root like /tmp") << Folder::Root << 01777 << false << "mode 1777";
        QTest::newRow("group-writable organisation folder")
            << Folder::Organisation << 0770 << false << "mode 0770";
        QTest::newRow("world-writable data directory")
            << Folder::Directory << 0757 << false << "mode 0757";
        QTest::newRow("organisation folder of another user")
            << Folder::Organisation << 0755 << true << "belongs to another user";
        QTest::newRow("data directory of another user")
            << Folder::Directory << 0700 << true << "belongs to another user";
    }
    void foldersOthersMayChangeAreRefused()
    {
        QFETCH(Folder, folder);
        QFETCH(int, mode);
        QFETCH(bool, foreignOwner);
        QFETCH(QString, reason);
        ServiceProcess service;
        // What the other user planted: a configuration the service must not obey.
        service.configure("minimumDiscoveryPeriod=1\n");
        const QString path = folderPath(service, folder);
        if (foreignOwner) {
            if (::geteuid() != 0)
                QSKIP("giving a folder to another user needs root");
            const passwd *nobody = ::getpwnam("nobody");
            if (!nobody)
                QSKIP("there is no user nobody to give the folder to");
            QCOMPARE(
                ::chown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);

        QVERIFY(startAndWait(service, "cannot be used safely"));
        const QStringList errors = service.texts().filter("Error: ");
        QCOMPARE(errors.size(), 1);
        QVERIFY2(
            errors[0].contains(path + ' ') && errors[0].contains(reason), qPrintable(errors[0]));
        QVERIFY(!service.hasLogged("Service started"));
        // Nothing was created in the folders: no database, no control socket.
        QVERIFY(!QFile::exists(service.databasePath()));
        QVERIFY(!QFile::exists(service.directory() + "/tvl.ctl"));
        QCOMPARE(service.terminate(), 0);
    }

    void databaseIsNeverOpenedThroughALink_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::newRow("tvl.db") << "";
        // Written through, it would not be; refused by its open, it would silently be missing,
        // and a foreign file's log applied at the next start.
        QTest::newRow("tvl.db-identity") << "-identity";
    }
    void databaseIsNeverOpenedThroughALink()
    {
        QFETCH(QString, suffix);
        ServiceProcess service;
        service.configure();
        QTemporaryDir elsewhere;
        const QString target = elsewhere.path() + "/victim";
        QFile victim(target);
        QVERIFY(victim.open(QIODevice::WriteOnly));
        victim.write("not a database, and must stay as it is");
        victim.close();
        const QString link = service.databasePath() + suffix;
        QVERIFY(QFile::link(target, link));

        QVERIFY(startAndWait(service, "Failed to open database"));
        QVERIFY(!service.hasLogged("Service started"));
        const QStringList refusal = service.texts().filter("Database file not usable: " + link);
        QVERIFY2(refusal.size() == 1, qPrintable(service.texts().join('\n')));
        QFile after(target);
        QVERIFY(after.open(QIODevice::ReadOnly));
        QCOMPARE(after.readAll(), QByteArray("not a database, and must stay as it is"));
        QVERIFY(!QFile::exists(target + "-wal"));
        QCOMPARE(service.terminate(), 0);
    }

    void backupIsNeverWrittenThroughALink()
    {
        ServiceProcess service;
        QVERIFY(makeFileToRebuild(service));
        // Every name the copy could get within the next minute, planted as links.
        QTemporaryDir elsewhere;
        const QDateTime now = QDateTime::currentDateTime();
        for (int s = 0; s < 60; ++s)
            QVERIFY(QFile::link(elsewhere.path() + QString("/victim%1").arg(s),
                service.databasePath() + '.' + now.addSecs(s).toString("yyyyMMdd-HHmmss")
                    + ".bak"));

        QVERIFY(startAndWait(service, "Database backup failed"));
        QVERIFY(QDir(elsewhere.path()).isEmpty());
        QVERIFY(QDir(service.directory()).entryList({ "*.partial" }).isEmpty());
        DatabaseFile db(service.databasePath(), DatabaseFile::ReadOnly, "kept");
        QCOMPARE(db.scalar("SELECT COUNT(*) FROM subscribers").toInt(), 1);
        QCOMPARE(service.terminate(), 0);
    }

    void filesArePrivateWhateverTheUmask()
    {
        const Umask mask(022);
        ServiceProcess service;
        QVERIFY(service.start());
        TestRadio radio("127.0.0.2", service.port);
        radio.send(TestRadio::registration("\x01\x02\x03\x04\x05\x06\x07\x08", { 1 }));
        QCOMPARE(radio.receive().data().size(), 17);
        for (const char *suffix : { "", "-wal", "-shm" })
            QCOMPARE(modeOf(service.databasePath() + suffix), mode_t(0600));
        // The folders the test made are gone; the service makes them again, and its own.
        QVERIFY(QDir(service.root.path() + "/Kestrane").removeRecursively());
        // The file is checked at most once a second, after a commit.
        for (int i = 0; i < 30 && !QFile::exists(service.databasePath()); ++i) {
            QTest::qWait(200);
            radio.send(TestRadio::registration("\x01\x02\x03\x04\x05\x06\x07\x09", { 1 }));
            QCOMPARE(radio.receive().data().size(), 17);
        }
        QVERIFY(QFile::exists(service.databasePath()));
        QCOMPARE(modeOf(service.root.path() + "/Kestrane"), mode_t(0700));
        QCOMPARE(modeOf(service.directory()), mode_t(0700));
        for (const char *suffix : { "", "-wal", "-shm" })
            QCOMPARE(modeOf(service.databasePath() + suffix), mode_t(0600));
        QCOMPARE(service.terminate(), 0);
    }

    void databaseLeftReadableByOthersIsMadePrivate()
    {
        ServiceProcess service;
        QVERIFY(service.start());
        QCOMPARE(service.terminate(), 0);
        QCOMPARE(::chmod(QFile::encodeName(service.databasePath()).constData(), 0644), 0);
        QVERIFY(service.start());
        QCOMPARE(modeOf(service.databasePath()), mode_t(0600));
        QCOMPARE(service.terminate(), 0);
    }

    void backupCopyIsCompleteWithTheDatabaseMode()
    {
        ServiceProcess service;
        QVERIFY(makeFileToRebuild(service));
        const Umask mask(0);
        QVERIFY(service.start());
        const QStringList copies = QDir(service.directory()).entryList({ "tvl.db.*" });
        QCOMPARE(copies.size(), 1);
        QVERIFY(copies[0].endsWith(".bak"));
        QCOMPARE(modeOf(service.directory() + '/' + copies[0]), mode_t(0600));
        DatabaseFile copy(service.directory() + '/' + copies[0], DatabaseFile::ReadOnly, "copy");
        QCOMPARE(copy.scalar("SELECT COUNT(*) FROM subscribers").toInt(), 1);
        QCOMPARE(service.terminate(), 0);
    }
};

QTEST_GUILESS_MAIN(tst_DataDirectory)
#include "tst_datadirectory.moc"
