// The service killed outright in the middle of a stream of registrations, again and again: every
// registration it acknowledged is in tvl.db after the restart, with its address, SUID and
// services, the file is sound, and the restarted service serves at once.
//
// The service acknowledges a registration only after the transaction holding it has committed,
// so an acknowledgement is a promise that the row survives a crash. The test holds it to that:
// whatever it saw acknowledged before a SIGKILL must be stored exactly so afterwards. A
// registration that was sent but not acknowledged may or may not have been stored; that is
// the radio's business (it registers again).
//
// A kill during one of the long steps of a start (the schema's upgrade or rebuild, the check
// and the loading of a large file) must find the records that say what was under way already
// written, not waiting for the end of the step.

#include "DatabaseFile.h"
#include "RegistrationStream.h"
#include "ServiceProcess.h"

#include <QRandomGenerator>

#include <csignal>

namespace {

constexpr int Kills = 5;

// Radios in the database of the long steps: enough that each step takes a moment.
constexpr int LargeFleet = 1000000;

// The subscribers table of a schema version; version 3 has the protocol version.
QString subscribersTable(int version)
{
    return QString("CREATE TABLE subscribers (id INTEGER PRIMARY KEY, esn BLOB UNIQUE NOT NULL, "
                   "suid BLOB NOT NULL, ip_address INTEGER NOT NULL, availability INTEGER NOT "
                   "NULL, last_contact_time INTEGER NOT NULL, num_discovery_attempts INTEGER NOT "
                   "NULL DEFAULT 0, last_discovery_attempt INTEGER NOT NULL DEFAULT 0%1)")
        .arg(version >= 3 ? ", protocol_version INTEGER NOT NULL DEFAULT 0" : "");
}

} // namespace

class tst_CrashSafety : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void recordsBeforeALongStepSurviveSigkill_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("record");

        const QString opened = "Information: Database ";
        QTest::newRow("check and load") << 3 << opened;
        QTest::newRow("upgrade in place") << 2 << opened;
        QTest::newRow("copy and rebuild")
            << 9 << QString("Warning: Unable to update database.  Replacing database...");
    }

    void recordsBeforeALongStepSurviveSigkill()
    {
        QFETCH(int, version);
        QFETCH(QString, record);
        ServiceProcess service;
        service.configure();
        {
            DatabaseFile db(service.databasePath(), DatabaseFile::ReadWrite, "fixture");
            const qint64 now = QDateTime::currentSecsSinceEpoch();
            for (const QString &statement : { subscribersTable(version),
                     QString("CREATE TABLE supported_services (subscriber_id INTEGER NOT NULL, "
                             "service INTEGER NOT NULL)"),
                     QString("CREATE TABLE config (database_version INTEGER NOT NULL)"),
                     QString("INSERT INTO config VALUES (%1)").arg(version),
                     QString("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
                             "WHERE i < %1) INSERT INTO subscribers (esn, suid, ip_address, "
                             "availability, last_contact_time) SELECT CAST(printf('%08d', i) AS "
                             "BLOB), x'00000000000000', %2 + i, 3, %3 FROM n")
                         .arg(LargeFleet - 1)
                         .arg(0x7F000000 + 0x10000)
                         .arg(now) })
                QVERIFY(db.exec(statement));
        }

        service.process.start(TAVELLE_BINARY, { "-e" });
        QVERIFY(service.process.waitForStarted(10000));
        // Killed as soon as the record is seen: the step it announces is still under way.
        QVERIFY2(service.waitForLog(record, 60000), qPrintable(service.records.join('\n')));
        ::kill(pid_t(service.process.processId()), SIGKILL);
        QVERIFY(service.process.waitForFinished(10000));
        service.waitForLog(record);
        QVERIFY2(!service.hasLogged("Service started"),
            qPrintable(
                "the record came only with the end of the start:\n" + service.records.join('\n')));
        QVERIFY(service.hasLogged("Information: Database " + service.databasePath()
            + " opened: checking its schema and loading the radios stored in it"));
    }

    void acknowledgedRegistrationsSurviveSigkill_data()
    {
        QTest::addColumn<bool>("randomOrder");
        QTest::newRow("new radios in ESN order") << false;
        // Rewrites and inserts all over the file: many pages a commit, longer logs between
        // checkpoints.
        QTest::newRow("known and new radios in random order") << true;
    }

    void acknowledgedRegistrationsSurviveSigkill()
    {
        QFETCH(bool, randomOrder);
        ServiceProcess service;
        Fleet fleet(service.port);
        fleet.randomOrder = randomOrder;
        QVERIFY(fleet.socket.isOpen());
        QStringList delays;
        int kills = 0;

        for (int run = 0; run <= Kills; ++run) {
            QVERIFY2(service.start(), qPrintable(service.records.join('\n')));
            {
                DatabaseFile db(service.databasePath());
                QCOMPARE(db.scalar("PRAGMA integrity_check").toString(), QString("ok"));
                const QStringList missing = missingRegistrations(fleet, db);
                QVERIFY2(missing.isEmpty(),
                    qPrintable(QString("%1 acknowledged registrations lost after %2 kills, "
                                       "first: %3")
                                   .arg(missing.size())
                                   .arg(kills)
                                   .arg(missing.mid(0, 5).join(", "))));
            }
            if (run == Kills)
                break;

            const int delay = QRandomGenerator::global()->bounded(100, 701);
            delays.append(QString::number(delay));
            QVERIFY2(streamThenKill(fleet, service.process, delay),
                qPrintable(QString("run %1 acknowledged nothing in %2 ms, or did not die of the "
                                   "kill")
                               .arg(run)
                               .arg(delay)));
            ++kills;
        }

        // Serving after the last kill: one more radio registers and is answered.
        TestRadio radio("127.0.0.2", service.port);
        radio.send(TestRadio::registration(QByteArray::fromHex("C600000000000001"), { 1 }));
        QCOMPARE(radio.receive().data().size(), 17);
        QVERIFY(!service.hasLogged("Error: "));
        QCOMPARE(service.terminate(), 0);

        int acknowledged = 0;
        for (const Radio &r : fleet.radios)
            acknowledged += r.acknowledged ? 1 : 0;
        qInfo("%d kills after %s ms; %d radios with an acknowledged registration (%d "
              "acknowledgements), 0 lost",
            kills, qPrintable(delays.join('/')), acknowledged, fleet.acknowledgements);
    }
};

QTEST_GUILESS_MAIN(tst_CrashSafety)
#include "tst_crashsafety.moc"
