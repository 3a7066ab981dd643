// tvl.db removed or replaced by an operator, while the service runs a stream of registrations
// or while it is down after a crash. The write-ahead log of one file must never be applied to
// another: every case ends with a sound file, and nothing the service acknowledged is lost.

#include "RegistrationStream.h"
#include "ServiceProcess.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace {

enum class Replacement {
    Removed,
    CopyInPlace,
    CopyMovedOver,
    HostileCopyMovedOver,
    GarbageInPlace,
    GarbageMovedOver
};

// What happens to tvl.db while the service is down after a kill.
enum class AfterKill {
    Nothing,
    Touched,
    ModeChanged,
    OwnerSet,
    // cp -p to another name and mv back: a new inode with the same content and times.
    CopiedBackPreservingTimes,
    CopyMovedOver,
    CopyWrittenInPlace,
};

// A radio the copy holds and the service has never heard of.
const QString copyOnlyEsn = QStringLiteral("C7000000000000AA");

// A consistent copy of the live file, as an operator would keep one, with a radio of its own.
bool makeCopy(ServiceProcess &service, const QString &copy)
{
    {
        DatabaseFile live(service.databasePath(), DatabaseFile::ReadOnly, "live");
        if (!live.exec(QString("VACUUM INTO '%1'").arg(copy)))
            return false;
    }
    DatabaseFile db(copy, DatabaseFile::ReadWrite, "copy");
    return db.exec(QString("INSERT INTO subscribers (esn, suid, ip_address, availability, "
                           "last_contact_time) VALUES (x'%1', x'00000000000000', 2130771967, "
                           "3, 1)")
                       .arg(copyOnlyEsn));
}

// The copy with triggers that undo every write the service makes into it.
bool makeHostile(const QString &copy)
{
    DatabaseFile db(copy, DatabaseFile::ReadWrite, "hostile");
    return db.exec("CREATE TRIGGER wipe AFTER INSERT ON subscribers BEGIN DELETE FROM "
                   "subscribers; END")
        && db.exec("CREATE TRIGGER undo AFTER UPDATE ON subscribers BEGIN DELETE FROM "
                   "subscribers WHERE id = new.id; END");
}

QByteArray garbage()
{
    QByteArray bytes(64 * 1024, '\0');
    QRandomGenerator::global()->fillRange(
        reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / qsizetype(sizeof(quint32)));
    return bytes;
}

// Puts content at the database's path: written into the file itself (cp), or a new file renamed
// over it (mv).
bool replace(const QString &path, const QByteArray &content, bool inPlace)
{
    const QString target = inPlace ? path : path + ".incoming";
    QFile file(target);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(content) != content.size())
        return false;
    file.close();
    return inPlace || std::rename(qPrintable(target), qPrintable(path)) == 0;
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList filesLike(const ServiceProcess &service, const QString &pattern)
{
    return QDir(service.directory()).entryList({ pattern }, QDir::Files);
}

} // namespace

class tst_DatabaseReplacement : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void replacedDuringAStream_data()
    {
        QTest::addColumn<Replacement>("replacement");
        QTest::newRow("removed") << Replacement::Removed;
        QTest::newRow("valid copy written in place") << Replacement::CopyInPlace;
        QTest::newRow("valid copy moved over") << Replacement::CopyMovedOver;
        QTest::newRow("copy with triggers moved over") << Replacement::HostileCopyMovedOver;
        QTest::newRow("garbage written in place") << Replacement::GarbageInPlace;
        QTest::newRow("garbage moved over") << Replacement::GarbageMovedOver;
    }
    void replacedDuringAStream()
    {
        QFETCH(Replacement, replacement);
        ServiceProcess service;
        QVERIFY(service.start());
        Fleet fleet(service.port);
        QVERIFY(fleet.socket.isOpen());
        streamFor(fleet, 400);

        const QString copy = service.root.path() + "/copy.db";
        QVERIFY(makeCopy(service, copy));
        const bool hostile = replacement == Replacement::HostileCopyMovedOver;
        if (hostile)
            QVERIFY(makeHostile(copy));
        // The live file moves on past the copy, and its log holds what the copy lacks.
        streamFor(fleet, 400);
        QVERIFY(QFileInfo(service.databasePath() + "-wal").size() > 0);

        const QString path = service.databasePath();
        const bool valid
            = replacement == Replacement::CopyInPlace || replacement == Replacement::CopyMovedOver;
        const QByteArray content = valid || hostile ? contentOf(copy) : garbage();
        switch (replacement) {
        case Replacement::Removed:
            QVERIFY(QFile::remove(path));
            break;
        case Replacement::CopyInPlace:
        case Replacement::GarbageInPlace:
            // Overwriting the live file is a write the service cannot lock out: one that falls
            // wholly inside a checkpoint of its own is indistinguishable from that checkpoint.
            // Between groups, with no commit and so no checkpoint under way, it is noticed.
            drain(fleet);
            QVERIFY(replace(path, content, true));
            break;
        case Replacement::CopyMovedOver:
        case Replacement::HostileCopyMovedOver:
        case Replacement::GarbageMovedOver:
            QVERIFY(replace(path, content, false));
            break;
        }
        const int acknowledgedBefore = fleet.acknowledgements;
        streamFor(fleet, 1500);
        drain(fleet);
        QVERIFY(fleet.acknowledgements > acknowledgedBefore);
        QCOMPARE(service.terminate(), 0);

        {
            DatabaseFile db(path);
            const QString integrity = db.scalar("PRAGMA integrity_check").toString();
            QVERIFY2(integrity == "ok",
                qPrintable(integrity.left(300) + "\n"
                    + service.texts().filter(QRegularExpression("^(Error|Warning)")).join("\n")));
            const QStringList missing = missingRegistrations(fleet, db);
            QVERIFY2(missing.isEmpty(),
                qPrintable(QString("%1 acknowledged registrations not stored, first: %2")
                               .arg(missing.size())
                               .arg(missing.mid(0, 5).join(", "))));
            // A valid replacement keeps what it holds beyond the registry.
            QCOMPARE(db.availability(copyOnlyEsn), valid ? 3 : -1);
        }
        const QString expected = replacement == Replacement::Removed
            ? "was removed or replaced while in use: writing the registry to a new one"
            : valid ? "was replaced while in use: keeping its rows and writing the registry over "
                      "them"
                    : "was replaced while in use by a file that is not a usable database: set "
                      "aside as ";
        QVERIFY2(service.hasLogged(expected), qPrintable(service.texts().join('\n')));
        const QStringList setAside = filesLike(service, "tvl.db.*.unusable");
        if (valid || replacement == Replacement::Removed) {
            QCOMPARE(setAside, QStringList());
        } else {
            QCOMPARE(setAside.size(), 1);
            QCOMPARE(contentOf(service.directory() + '/' + setAside.first()), content);
        }

        // The restarted service knows every radio again, from the file alone.
        QVERIFY(service.start());
        QVERIFY(!service.hasLogged("does not belong"));
        QCOMPARE(service.terminate(), 0);
    }

    void removedLogIsNoticedBeforeAKillLosesIt_data()
    {
        QTest::addColumn<bool>("checkpointed");
        // How long the stream goes on after the removal before the kill; 0: until the service
        // has said it noticed, and every registration in flight is answered.
        QTest::addColumn<int>("killAfterMs");
        // Until the first checkpoint even the tables are only in the log, which the service
        // still has open: they go into the file from there.
        QTest::newRow("before the first checkpoint") << false << 0;
        QTest::newRow("after a checkpoint") << true << 0;
        // Mid-stream, before a check made at most once a second could have run: every
        // acknowledgement since the removal was for a commit into the removed log.
        QTest::newRow("after a checkpoint, killed 100 ms later") << true << 100;
        QTest::newRow("after a checkpoint, killed 400 ms later") << true << 400;
    }
    void removedLogIsNoticedBeforeAKillLosesIt()
    {
        QFETCH(bool, checkpointed);
        QFETCH(int, killAfterMs);
        ServiceProcess service;
        QVERIFY(service.start());
        Fleet fleet(service.port);
        QVERIFY(fleet.socket.isOpen());
        const QString path = service.databasePath();
        // The file holds pages beyond its header once the service has checkpointed into it.
        const auto hasCheckpointed = [&] { return QFileInfo(path).size() > 4096; };
        // A short stream stays well below the frames that make a checkpoint.
        streamFor(fleet, 30);
        for (int i = 0; checkpointed && !hasCheckpointed() && i < 150; ++i)
            streamFor(fleet, 200);
        QCOMPARE(hasCheckpointed(), checkpointed);
        QVERIFY(QFileInfo(path + "-wal").size() > 0);
        QVERIFY(QFile::remove(path + "-wal"));
        const int acknowledgedBefore = fleet.acknowledgements;
        // The kill is timed from the first answer after the removal: the commit that finds the
        // log gone writes the registry anew before it answers, which can take longer than the
        // interval itself on a loaded machine or under a sanitizer, and a kill before any answer
        // would test nothing.
        for (int waited = 0;
             killAfterMs > 0 && fleet.acknowledgements == acknowledgedBefore && waited < 20000;
             waited += 20)
            streamFor(fleet, 20);
        streamFor(fleet, killAfterMs > 0 ? killAfterMs : 1500);
        if (killAfterMs == 0)
            drain(fleet);
        QVERIFY(fleet.acknowledgements > acknowledgedBefore);
        const auto reports = [&] {
            return service.texts().filter(QRegularExpression("^(Error|Warning): ")).join('\n');
        };
        if (killAfterMs == 0) {
            QVERIFY2(service.waitForLog("-wal was removed while in use: its commits were written "
                                        "into",
                         10000),
                qPrintable(reports()));
            QCOMPARE(filesLike(service, "tvl.db.*.unusable"), QStringList());
        }
        // No orderly stop: what only the removed log held would be gone.
        service.process.kill();
        QVERIFY(service.process.waitForFinished(10000));

        DatabaseFile db(path);
        QCOMPARE(db.scalar("PRAGMA integrity_check").toString(), QString("ok"));
        const QStringList missing = missingRegistrations(fleet, db);
        QVERIFY2(missing.isEmpty(),
            qPrintable(QString("%1 of %2 acknowledged registrations not stored, first: %3")
                           .arg(missing.size())
                           .arg(fleet.acknowledgements)
                           .arg(missing.mid(0, 5).join(", "))));
    }

    // A write in place that a checkpoint of the service's own adopted leaves the file's
    // identity as the service noted it: the damage is found where the store reads the file.
    void damageFoundByTheStoreSetsTheFileAside()
    {
        ServiceProcess service;
        QVERIFY(service.start());
        Fleet fleet(service.port);
        QVERIFY(fleet.socket.isOpen());
        streamFor(fleet, 600);
        drain(fleet);
        // In order: every commit in the file; then a start whose load leaves no page cached.
        QCOMPARE(service.terminate(), 0);
        QVERIFY(service.start());
        fleet.forgetInFlight();

        const QByteArray path = QFile::encodeName(service.databasePath());
        struct stat status;
        QCOMPARE(::stat(path.constData(), &status), 0);
        QVERIFY(status.st_size > 16 * 4096);
        {
            // Every page but the first, whose schema the statements are prepared from.
            QFile file(service.databasePath());
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.seek(4096));
            QCOMPARE(file.write(QByteArray(file.size() - 4096, '\x5a')), file.size() - 4096);
        }
        const struct timespec times[2] = { status.st_atim, status.st_mtim };
        QCOMPARE(::utimensat(AT_FDCWD, path.constData(), times, 0), 0);

        const int acknowledgedBefore = fleet.acknowledgements;
        streamFor(fleet, 500);
        drain(fleet);
        QVERIFY(fleet.acknowledgements > acknowledgedBefore);
        QVERIFY2(service.waitForLog("is damaged (a write of the store found it so", 5000),
            qPrintable(service.texts().filter(QRegularExpression("^(Error|Warning)")).join('\n')));
        QCOMPARE(filesLike(service, "tvl.db.*.unusable").size(), 1);
        service.process.kill();
        QVERIFY(service.process.waitForFinished(10000));

        DatabaseFile db(service.databasePath());
        QCOMPARE(db.scalar("PRAGMA integrity_check").toString(), QString("ok"));
        QCOMPARE(missingRegistrations(fleet, db), QStringList());
    }

    void removedWhileIdleIsNoticed_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("expected");
        QTest::newRow("tvl.db") << ""
                                << "was removed or replaced while in use: writing the registry "
                                   "to a new one";
        QTest::newRow("tvl.db-wal") << "-wal"
                                    << "-wal was removed while in use: its commits";
    }
    // With no traffic nothing commits, and the check must not wait for a commit: the file is
    // looked at once a second all the same.
    void removedWhileIdleIsNoticed()
    {
        QFETCH(QString, suffix);
        QFETCH(QString, expected);
        ServiceProcess service;
        QVERIFY(service.start());
        Fleet fleet(service.port);
        QVERIFY(fleet.socket.isOpen());
        streamFor(fleet, 300);
        drain(fleet);
        // Well past the last commit and the checks that followed it.
        QTest::qWait(1500);
        QVERIFY(QFile::remove(service.databasePath() + suffix));
        QVERIFY2(service.waitForLog(expected, 2500), qPrintable(service.texts().join('\n')));
        // Answered once the registry is written again, on the same loop.
        streamFor(fleet, 100);
        drain(fleet);
        service.process.kill();
        QVERIFY(service.process.waitForFinished(10000));
        DatabaseFile db(service.databasePath());
        QCOMPARE(missingRegistrations(fleet, db), QStringList());
    }

    void logOfAnotherFileIsSetAsideAtStart_data()
    {
        QTest::addColumn<AfterKill>("event");
        QTest::newRow("own log after a kill") << AfterKill::Nothing;
        // What operators and their tools do to a file's metadata: never a reason to set the
        // log aside.
        QTest::newRow("touch after a kill") << AfterKill::Touched;
        QTest::newRow("chmod after a kill") << AfterKill::ModeChanged;
        QTest::newRow("chown after a kill") << AfterKill::OwnerSet;
        QTest::newRow("cp -p and back after a kill") << AfterKill::CopiedBackPreservingTimes;
        QTest::newRow("copy moved over after a kill") << AfterKill::CopyMovedOver;
        QTest::newRow("copy written in place after a kill") << AfterKill::CopyWrittenInPlace;
    }
    void logOfAnotherFileIsSetAsideAtStart()
    {
        QFETCH(AfterKill, event);
        ServiceProcess service;
        QVERIFY(service.start());
        Fleet fleet(service.port);
        QVERIFY(fleet.socket.isOpen());
        streamFor(fleet, 300);
        const QString copy = service.root.path() + "/copy.db";
        QVERIFY(makeCopy(service, copy));
        streamFor(fleet, 300);
        drain(fleet);

        ::kill(pid_t(service.process.processId()), SIGKILL);
        QVERIFY(service.process.waitForFinished(10000));
        const QString log = service.databasePath() + "-wal";
        QVERIFY(QFileInfo(log).size() > 0);
        const QByteArray path = QFile::encodeName(service.databasePath());
        const bool replaced
            = event == AfterKill::CopyMovedOver || event == AfterKill::CopyWrittenInPlace;
        switch (event) {
        case AfterKill::Nothing:
            break;
        case AfterKill::Touched:
            QCOMPARE(::utime(path.constData(), nullptr), 0);
            break;
        case AfterKill::ModeChanged:
            QCOMPARE(::chmod(path.constData(), 0640), 0);
            break;
        case AfterKill::OwnerSet:
            QCOMPARE(::chown(path.constData(), ::getuid(), ::getgid()), 0);
            break;
        case AfterKill::CopiedBackPreservingTimes: {
            struct stat status;
            QCOMPARE(::stat(path.constData(), &status), 0);
            const QByteArray kept = path + ".kept";
            QVERIFY(replace(QFile::decodeName(kept), contentOf(service.databasePath()), true));
            const struct timespec times[2] = { status.st_atim, status.st_mtim };
            QCOMPARE(::utimensat(AT_FDCWD, kept.constData(), times, 0), 0);
            QCOMPARE(std::rename(kept.constData(), path.constData()), 0);
            break;
        }
        case AfterKill::CopyMovedOver:
        case AfterKill::CopyWrittenInPlace:
            QVERIFY(replace(
                service.databasePath(), contentOf(copy), event == AfterKill::CopyWrittenInPlace));
            break;
        }

        QVERIFY2(service.start(), qPrintable(service.texts().join('\n')));
        QCOMPARE(service.terminate(), 0);
        DatabaseFile db(service.databasePath());
        QCOMPARE(db.scalar("PRAGMA integrity_check").toString(), QString("ok"));
        const QStringList orphans = filesLike(service, "tvl.db-wal.*.orphan");
        if (replaced) {
            // The copy as it was, and the log kept beside it for whoever wants it.
            QVERIFY(service.hasLogged("does not belong to it"));
            QCOMPARE(orphans.size(), 1);
            QVERIFY(db.availability(copyOnlyEsn) >= 0);
            DatabaseFile original(copy, DatabaseFile::ReadOnly, "original");
            QCOMPARE(db.scalar("SELECT count(*) FROM subscribers").toInt(),
                original.scalar("SELECT count(*) FROM subscribers").toInt());
        } else {
            // A crash is what the log is for: everything acknowledged is back.
            const QStringList missing = missingRegistrations(fleet, db);
            QVERIFY2(missing.isEmpty(),
                qPrintable(QString("%1 of %2 acknowledged registrations not stored")
                               .arg(missing.size())
                               .arg(fleet.acknowledgements)));
            QVERIFY(!service.hasLogged("does not belong"));
            QCOMPARE(orphans, QStringList());
        }
    }
};

QTEST_GUILESS_MAIN(tst_DatabaseReplacement)
#include "tst_databasereplacement.moc"
