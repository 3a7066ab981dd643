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

// Where the data root is, and what is on the way to it or in its place.
enum class Layout {
    RootIsALink, // TAVELLE_DATA_ROOT names a link to a private folder
    ParentIsALink, // a folder above the root, like /var/lib on another disk, is a link
    StickyWorldWritableAbove, // a folder like /tmp above the root
    DatabaseIsALink, // tvl.db is a link to a file that does not exist yet
    LogIsALink, // tvl.db-wal is a link, and there is no tvl.db yet
    NoteIsALink, // tvl.db-identity is a link, and there is no tvl.db yet
    WorldWritableAbove, // a folder above the root that anyone may write, without the sticky bit
    LinkIntoWorldWritable, // the root is a link into such a folder
};

// Makes the folder with mode, its parents as mkpath makes them.
bool makeFolder(const QString &path, mode_t mode)
{
    return QDir().mkpath(path) && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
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

    // A link is refused only where it is a risk: in place of one of the service's own files,
    // or where a folder anyone may write could have it replaced.
    void linksAndFoldersOnTheWay_data()
    {
        QTest::addColumn<Layout>("layout");
        // Empty when the service starts; else the records of the refusal, in order, with <t>
        // the temporary folder and <d> the data directory.
        QTest::addColumn<QStringList>("refusal");
        const QString unsafe = "Error: The data directory <d> cannot be used safely: ";
        QTest::newRow("root is a link to a private folder") << Layout::RootIsALink << QStringList();
        QTest::newRow("folder above the root is a link") << Layout::ParentIsALink << QStringList();
        QTest::newRow("sticky world-writable folder above the root")
            << Layout::StickyWorldWritableAbove << QStringList();
        QTest::newRow("tvl.db is a link")
            << Layout::DatabaseIsALink
            << QStringList { "Error: Failed to open database ('<d>\\tvl.db')",
                   "Error: Database file <d>/tvl.db cannot be opened: <d>/tvl.db is a symbolic "
                   "link to <t>/victim, and the service opens none of its files through one" };
        QTest::newRow("tvl.db-wal is a link")
            << Layout::LogIsALink
            << QStringList { "Error: Failed to open database ('<d>\\tvl.db')",
                   "Error: Database file <d>/tvl.db cannot be opened: <d>/tvl.db-wal is a "
                   "symbolic link to <t>/victim, and the service opens none of its files through "
                   "one" };
        // Written through, it would not be; refused by its open, it would silently be missing,
        // and a foreign file's log applied at the next start.
        QTest::newRow("tvl.db-identity is a link")
            << Layout::NoteIsALink
            << QStringList { "Error: Failed to open database ('<d>\\tvl.db')",
                   "Error: Database file <d>/tvl.db cannot be opened: <d>/tvl.db-identity is a "
                   "symbolic link to <t>/victim, and the service opens none of its files through "
                   "one" };
        QTest::newRow("world-writable folder above the root")
            << Layout::WorldWritableAbove
            << QStringList { unsafe
                   + "<t>/open may be written by anyone and lacks the sticky bit, so anyone may "
                     "replace what is in it (mode 0777)" };
        QTest::newRow("root is a link into a world-writable folder")
            << Layout::LinkIntoWorldWritable
            << QStringList { unsafe
                   + "<t>/open may be written by anyone and lacks the sticky bit, so anyone may "
                     "replace what is in it (mode 0777), reached through the link <t>/link" };
    }
    void linksAndFoldersOnTheWay()
    {
        QFETCH(Layout, layout);
        QFETCH(QStringList, refusal);
        ServiceProcess service;
        const QString top = service.root.path();
        QString root = top + "/private";
        QString data = root + "/Kestrane/Tavelle";
        switch (layout) {
        case Layout::RootIsALink:
        case Layout::DatabaseIsALink:
        case Layout::LogIsALink:
        case Layout::NoteIsALink:
            QVERIFY(makeFolder(data, 0700));
            QVERIFY(QFile::link(root, top + "/link"));
            if (layout == Layout::RootIsALink)
                root = top + "/link";
            break;
        case Layout::ParentIsALink:
            QVERIFY(makeFolder(top + "/disk/lib/Kestrane/Tavelle", 0700));
            QVERIFY(QFile::link(top + "/disk", top + "/var"));
            root = top + "/var/lib";
            break;
        case Layout::StickyWorldWritableAbove:
        case Layout::WorldWritableAbove:
            root = top + "/open/data";
            QVERIFY(makeFolder(root + "/Kestrane/Tavelle", 0700));
            QVERIFY(makeFolder(top + "/open",
                layout == Layout::StickyWorldWritableAbove ? mode_t(01777) : mode_t(0777)));
            break;
        case Layout::LinkIntoWorldWritable:
            QVERIFY(makeFolder(top + "/open/private/Kestrane/Tavelle", 0700));
            QVERIFY(makeFolder(top + "/open", 0777));
            QVERIFY(QFile::link(top + "/open/private", top + "/link"));
            root = top + "/link";
            break;
        }
        data = root + "/Kestrane/Tavelle";
        if (layout == Layout::DatabaseIsALink)
            QVERIFY(QFile::link(top + "/victim", data + "/tvl.db"));
        if (layout == Layout::LogIsALink)
            QVERIFY(QFile::link(top + "/victim", data + "/tvl.db-wal"));
        if (layout == Layout::NoteIsALink)
            QVERIFY(QFile::link(top + "/victim", data + "/tvl.db-identity"));
        QFile config(data + "/tvl.cfg");
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write("radioRegistrationPort=" + QByteArray::number(service.port)
            + "\napplicationPort=" + QByteArray::number(service.port) + "\n");
        config.close();
        QProcessEnvironment environment = service.process.processEnvironment();
        environment.insert("TAVELLE_DATA_ROOT", root);
        service.process.setProcessEnvironment(environment);
        const QStringList before = QDir(data).entryList(QDir::AllEntries | QDir::System);

        if (refusal.isEmpty()) {
            QVERIFY(service.start());
            TestRadio radio("127.0.0.2", service.port);
            radio.send(TestRadio::registration("\x01\x02\x03\x04\x05\x06\x07\x08", { 1 }));
            QCOMPARE(radio.receive().data().size(), 17);
            QVERIFY(service.texts().filter("Error: ").isEmpty());
            QCOMPARE(service.terminate(), 0);
            DatabaseFile db(data + "/tvl.db", DatabaseFile::ReadOnly, "stored");
            QCOMPARE(db.scalar("SELECT COUNT(*) FROM subscribers").toInt(), 1);
            return;
        }
        for (QString &record : refusal)
            record.replace("<t>", top).replace("<d>", data);
        QVERIFY(startAndWait(service, refusal.last().section(": ", 1)));
        QTest::qWait(200); // anything it goes on to do
        QCOMPARE(service.terminate(), 0);
        QCOMPARE(service.texts().filter("Error: "), refusal);
        QVERIFY(!service.hasLogged("Service started"));
        // Nothing was made in the data directory or through the link but the lock.
        QStringList after = QDir(data).entryList(QDir::AllEntries | QDir::System);
        after.removeAll("tvl.lock");
        QCOMPARE(after, before);
        QVERIFY(!QFileInfo::exists(top + "/victim"));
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

    void foldersMadeArePrivateWhateverTheUmask_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("mask");
        for (const int mask : { 022, 0 }) {
            QTest::addRow("start, umask %03o", mask) << QStringList { "-e" } << mask;
            QTest::addRow("-i, umask %03o", mask) << QStringList { "-i" } << mask;
        }
    }
    // The folders a start or -i makes on a bare data root: the data directory's lock is taken
    // before anything else, and -i makes the directory for the unit to find.
    void foldersMadeArePrivateWhateverTheUmask()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, mask);
        QTemporaryDir root;
        QTemporaryDir units;
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : { "NOTIFY_SOCKET", "JOURNAL_STREAM", "TAVELLE_PACKAGE_UNIT_DIR" })
            environment.remove(name);
        environment.insert("TAVELLE_DATA_ROOT", root.path());
        environment.insert("TAVELLE_UNIT_DIR", units.path());
        process.setProcessEnvironment(environment);
        {
            const Umask inherited { mode_t(mask) };
            process.start(TAVELLE_BINARY, arguments);
            QVERIFY(process.waitForStarted(10000));
        }
        const QString directory = root.path() + "/Kestrane/Tavelle";
        if (arguments.first() == "-i") {
            QVERIFY(process.waitForFinished(30000));
            QCOMPARE(process.exitCode(), 0);
        } else {
            // With no tvl.cfg the ports are the defaults, which another process may hold: the
            // service runs on without them, and the folders are what is looked at.
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(directory + "/tvl.db"), 20000);
        }
        QCOMPARE(modeOf(root.path() + "/Kestrane"), mode_t(0700));
        QCOMPARE(modeOf(directory), mode_t(0700));
        if (process.state() != QProcess::NotRunning) {
            ::kill(pid_t(process.processId()), SIGTERM);
            QVERIFY(process.waitForFinished(20000));
            QCOMPARE(process.exitCode(), 0);
        }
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
