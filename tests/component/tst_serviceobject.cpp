// The service object's life: configuration, the start message, the description, the data
// directory, stop and start again, and reloading on SIGHUP.

#include "ServiceFixture.h"

#include <QTest>

using namespace TVL;

// Drives the service object through start, reload and stop, and checks what it logs, which
// managers exist and what the registry and the database hold. Each test builds its own
// ServiceFixture and so shares nothing with the others. Whatever a test puts at the paths of
// tvl.cfg or tvl.db has to be there before start() or reloadConfiguration(), as those calls act on
// it. Log texts are mostly compared whole, so a changed word or an extra record of the same type
// fails a test.
class tst_ServiceObject : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The expected values are text because they are pasted into the start message. An empty config
    // stands for no file at all, while "missing keys" has a file that sets none of the keys; both
    // expect the defaults. Both ports can be 9361 since one is UDP and the other TCP.
    void configuration_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QString>("period");
        QTest::addColumn<QString>("radioPort");
        QTest::addColumn<QString>("applicationPort");
        QTest::newRow("no file") << QByteArray() << "30"
                                 << "9361"
                                 << "9361";
        QTest::newRow("missing keys") << QByteArray("[General]\nother=1\n") << "30"
                                      << "9361"
                                      << "9361";
        QTest::newRow("period") << QByteArray("minimumDiscoveryPeriod=5\n") << "5"
                                << "9361"
                                << "9361";
    }
    void configuration()
    {
        QFETCH(QByteArray, config);
        QFETCH(QString, period);
        QFETCH(QString, radioPort);
        QFETCH(QString, applicationPort);
        ServiceFixture fixture;
        // The fixture's own file picks free ports; this test wants the file as given, or none.
        QFile::remove(fixture.directory() + "/tvl.cfg");
        // The file object lives only in this block: its destructor closes it and so flushes the
        // bytes before start() reads them.
        if (!config.isEmpty()) {
            QFile file(fixture.directory() + "/tvl.cfg");
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(config);
        }
        fixture.service->start();
        const QString expected
            = QString("Tavelle 1.38.3.27\n Service started with the following configuration:\n"
                      "Minimum Discovery Period: %1 (seconds)\nRadio Registration Port: %2 (UDP)\n"
                      "Application Port: %3 (TCP)\nConfig Path: %4\n")
                  .arg(period, radioPort, applicationPort, fixture.directory());
        // The list must hold exactly this one text, so a second Success record during the start
        // would fail too.
        QCOMPARE(fixture.log.texts(QtServiceBase::Success), QStringList { expected });
        QCOMPARE(fixture.registry().minimumDiscoveryPeriod(), period.toUInt());
        // Reads as an implication: when no config was given, the start must not have created a
        // tvl.cfg of its own.
        QVERIFY(!QFile::exists(fixture.directory() + "/tvl.cfg") || !config.isEmpty());
        fixture.service->stop();
    }

    // Not in the foreground, a value the long-standing reading would bend stops the start
    // before a socket is opened (the foreground reading is the end-to-end tests'): the failure
    // names each such key, and none of them is logged as a value used.
    void refusedConfigurationOpensNothing()
    {
        ServiceFixture fixture;
        QFile file(fixture.directory() + "/tvl.cfg");
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // One value is no number and one is too large: cut to 16 bits, 74897 would become 74897 -
        // 65536 = 9361, the default port, and the mistake would go unnoticed. The 0 lies within 0
        // to 65535, so the failure text below must not name applicationPort.
        file.write("minimumDiscoveryPeriod=soon\nradioRegistrationPort=74897\napplicationPort=0\n");
        file.close();
        fixture.service->start();
        QCOMPARE(fixture.service->startFailure(),
            QString("Configuration key minimumDiscoveryPeriod: the value 'soon' is not a number; "
                    "Configuration key radioRegistrationPort: the value '74897' is out of range "
                    "(0 to 65535)"));
        // With neither manager created, there is nothing that could hold a port open.
        QVERIFY(!fixture.service->registrationManager());
        QVERIFY(!fixture.service->applicationManager());
        // Warnings on other subjects may appear; only those that begin with "Configuration" fail
        // the test.
        for (const QString &warning : fixture.log.texts(QtServiceBase::Warning))
            QVERIFY2(!warning.startsWith("Configuration"), qPrintable(warning));
        QCOMPARE(fixture.log.texts(QtServiceBase::Success), QStringList());
        fixture.service->stop();
    }

    void descriptionAndDataDirectory()
    {
        ServiceFixture fixture;
        // Asked before start(), so the description can't depend on a running service.
        QCOMPARE(fixture.service->serviceDescription(),
            QString("Tavelle 1.38.3 Build 27Maintains a list of radios on the P25 system and "
                    "their IP addresses"));
        fixture.service->start();
        QCOMPARE(fixture.service->dataDirectory(), fixture.root.path() + "/Kestrane/Tavelle");
        QVERIFY(QFile::exists(fixture.directory() + "/tvl.db"));
        fixture.service->stop();
    }

    void stopThenStartOpensAgainAndReloads()
    {
        ServiceFixture fixture;
        fixture.service->start();
        // A primary registration, so it gets a row in the database. No settle() follows: the row
        // counted after the restart must have reached the file by the time stop() returns.
        fixture.registry().registerRadio({ Esn { 0, 0, 0, 0, 0, 0, 0, 1 }, 2, Suid {},
            HostAddress(0x7F000002), 4000, RegistrationRequest::Primary, { 1 }, {} });
        fixture.service->stop();
        QCOMPARE(fixture.log.texts(QtServiceBase::Success).last(), QString("Service stopped"));
        QVERIFY(!fixture.service->registrationManager());
        // Memory is empty after the stop, which proves that the radio found after the second start
        // was loaded from the database.
        QVERIFY(fixture.registry().radios().empty());

        // The configuration is read afresh at the next start.
        QFile config(fixture.directory() + "/tvl.cfg");
        // Append keeps what the fixture wrote, including its free ports, and only adds the period.
        QVERIFY(config.open(QIODevice::Append));
        config.write("minimumDiscoveryPeriod=7\n");
        config.close();
        fixture.service->start();
        QVERIFY(fixture.service->registrationManager());
        QCOMPARE(fixture.registry().minimumDiscoveryPeriod(), 7u);
        QCOMPARE(fixture.registry().radios().size(), size_t(1));
        // The log was never cleared: first start, stop and second start make three.
        QCOMPARE(fixture.log.texts(QtServiceBase::Success).size(), 3);
    }

    void reloadChangesTheProbePaceAtOnce()
    {
        ServiceFixture fixture;
        fixture.service->start();
        Registry &registry = fixture.registry();
        const Esn a { 0, 0, 0, 0, 0, 0, 0, 1 }, b { 0, 0, 0, 0, 0, 0, 0, 2 };
        registry.registerRadio(
            { a, 2, Suid {}, HostAddress(0x7F000002), 4000, RegistrationRequest::Primary, {}, {} });
        registry.registerRadio(
            { b, 2, Suid {}, HostAddress(0x7F000003), 4000, RegistrationRequest::Primary, {}, {} });
        // Rediscovery puts both radios in doubt and on the discovery schedule, which the checks
        // after the reload rely on.
        registry.rediscoverRadio(a, HostAddress(0x7F000002));
        registry.rediscoverRadio(b, HostAddress(0x7F000003));
        // Calls the timer's slot by name rather than waiting for it to expire; invokeMethod
        // returns false if no such slot exists.
        QVERIFY(QMetaObject::invokeMethod(&registry, "eventDiscoveryTimerExpired"));
        QCOMPARE(registry.discoveryTimerInterval(), 30000);

        QFile config(fixture.directory() + "/tvl.cfg");
        QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Only the period can change while the service runs. The database value contains "="
        // itself, and the message expected below shows that it's kept whole after the first one.
        config.write("minimumDiscoveryPeriod=5\nradioRegistrationPort=1\napplicationPort=0\n"
                     "database=host=db1 dbname=tavelle\n");
        config.close();
        // Cleared so that the indexes below count from the reload's first record.
        fixture.log.clear();
        fixture.service->reloadConfiguration();
        QCOMPARE(registry.discoverySchedule().size(), size_t(2));
        // The interval falls from 30000 to 5000 ms with no further expiry in between, so the
        // reload itself must have set the timer again.
        QCOMPARE(registry.discoveryTimerInterval(), 5000);
        const QStringList texts = fixture.log.texts();
        // value() gives an empty string past the end, so a short log fails the comparison instead
        // of aborting the run.
        QCOMPARE(texts.value(0), "Configuration read from " + fixture.directory() + "/tvl.cfg");
        QCOMPARE(texts.value(1),
            QString("Configuration reloaded: Minimum Discovery Period: 5 (seconds)"));
        QVERIFY(texts.value(2).contains("takes effect at the next start"));
        // The store is opened at the start alone: the registry stays where it is kept.
        QVERIFY2(texts.contains("database host=db1 dbname=tavelle takes effect at the next "
                                "start; the service stays on tvl.db"),
            qPrintable(texts.join(u'\n')));
        QVERIFY(fixture.service->serviceStatus().startsWith("2 radios (2 in doubt)"));
    }

    void removedDatabaseFileIsWrittenAnewFromMemory()
    {
        ServiceFixture fixture;
        fixture.service->start();
        Registry &registry = fixture.registry();
        registry.registerRadio({ Esn { 0, 0, 0, 0, 0, 0, 0, 1 }, 2, Suid {},
            HostAddress(0x7F000002), 4000, RegistrationRequest::Primary, { 1, 2 }, {} });
        registry.registerRadio(
            { Esn { 0, 0, 0, 0, 0, 0, 0, 2 }, 3, Suid {}, HostAddress(0x7F000003), 4000,
                RegistrationRequest::Secondary, {}, {} }); // secondary: memory only
        fixture.settle();
        // The directory goes along with the file, so writing anew has to create the path again as
        // well. On Unix a file that is still open stays usable after its removal, so a write to it
        // need not fail.
        QVERIFY(QDir(fixture.root.path() + "/Kestrane").removeRecursively());
        fixture.clock.advanceSeconds(2);
        fixture.log.clear();
        registry.registerRadio({ Esn { 0, 0, 0, 0, 0, 0, 0, 3 }, 2, Suid {},
            HostAddress(0x7F000004), 4000, RegistrationRequest::Primary, { 3 }, {} });
        fixture.settle();

        QVERIFY(
            !fixture.log.texts(QtServiceBase::Error).filter("was removed or replaced").isEmpty());
        QVERIFY(QFile::exists(fixture.directory() + "/tvl.db"));
        // Radios 1 and 3. Radio 1 was not registered again, so its row can only have come from
        // memory; the secondary radio 2 gets none.
        QCOMPARE(fixture.rowCount("subscribers"), 2);
        // The inner SELECT sorts the services before they are joined: 1 and 2 belong to radio 1, 3
        // to radio 3.
        QCOMPARE(fixture
                     .scalar("SELECT group_concat(service) FROM (SELECT service FROM "
                             "supported_services ORDER BY service)")
                     .toString(),
            QString("1,2,3"));
        // Later writes go to the new file.
        registry.deregisterRadio(Esn { 0, 0, 0, 0, 0, 0, 0, 3 }, HostAddress(0x7F000004));
        QCOMPARE(fixture.rowCount("subscribers"), 1);
        fixture.service->stop();
    }

    void unopenableDatabaseLeavesTheServiceIdle()
    {
        ServiceFixture fixture;
        // A directory in the file's place makes the open fail whatever rights the test runs with.
        QVERIFY(QDir().mkpath(fixture.directory() + "/tvl.db"));
        fixture.service->start();
        // The long-standing text, then the real path and the system's reason.
        QCOMPARE(fixture.log.texts(QtServiceBase::Error),
            QStringList(
                { QString("Failed to open database ('%1\\tvl.db')").arg(fixture.directory()),
                    QString("Database file %1/tvl.db cannot be opened: it is a directory")
                        .arg(fixture.directory()) }));
        // The failure reported is the second Error, the one with the reason, and not the
        // long-standing text.
        QCOMPARE(fixture.service->startFailure(), fixture.log.texts(QtServiceBase::Error).value(1));
        QVERIFY(!fixture.service->registrationManager());
        QVERIFY(fixture.service->serviceStatus().startsWith("Idle"));
        // Stopping an idle service must still work and log its usual last record.
        fixture.service->stop();
        QCOMPARE(fixture.log.texts().last(), QString("Service stopped"));
    }
};

// Runs on a QCoreApplication, so the test has an event loop but needs no display.
QTEST_GUILESS_MAIN(tst_ServiceObject)
#include "tst_serviceobject.moc"
