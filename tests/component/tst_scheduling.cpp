// Probing, timeouts, secondary lapses and the start-up adjustments, with a clock the test moves
// and the timer slots fired by hand: 300 s, 1800 s, 12 h and 17 s without waiting for them.

#include "ServiceFixture.h"

#include "base/IdentifierText.h"

#include <QSqlError>
#include <QTest>

using namespace TVL;

namespace {

// Sets the first and last of eight bytes and leaves the rest zero. esn(1, 0x80) is 80 00 ... 01
// and sorts after esn(2), although its last byte is smaller.
Esn esn(quint8 last, quint8 first = 0)
{
    Esn e {};
    e[0] = first;
    e[7] = last;
    return e;
}

// Shared by all radios here; these tests tell radios apart by ESN.
const Suid suid {};
const HostAddress addrX(0x7F000002);
const HostAddress addrY(0x7F000003);
// In seconds, as advanceSeconds() takes them; clock.now counts milliseconds.
constexpr qint64 Hour = 3600;

} // namespace

// A test first calls start() or seedAndStart(), since there is no fixture before that. It then
// moves the clock and calls the timer slots itself. The timer intervals, read back after each
// step, tell when the registry would have woken on its own; -1 means that the timer is not
// running.
class tst_Scheduling : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { fixture.reset(); }

    // Takes a radio from Registered to Unconfirmed, through three unanswered probes 300 s apart,
    // to Lost. The probe count and time are compared in the record and in the row after each
    // probe.
    void unconfirmedRadioIsProbedThenLost()
    {
        // A period of 0 drops the minimum gap between probes, so the radio's own intervals alone
        // decide when the next one is due.
        start("minimumDiscoveryPeriod=0\n");
        registry().registerRadio(
            { esn(1), 2, suid, addrX, 4000, RegistrationRequest::Primary, {}, {} });
        registry().rediscoverRadio(esn(1), addrX);
        RadioPointer radio = registry().findRadio(esn(1));
        QCOMPARE(radio->availability, Unconfirmed);
        // Never probed: its last probe is at the epoch, so it is due at once.
        QCOMPARE(registry().discoveryTimerInterval(), 0);

        const qint64 t = fixture->clock.now;
        for (int probe = 1; probe <= 3; ++probe) {
            fireDiscovery();
            QCOMPARE(probes.size(), size_t(probe));
            QCOMPARE(radio->numDiscoveryAttempts, quint16(probe));
            QCOMPARE(radio->lastDiscoveryAttempt, fixture->clock.now);
            // The next probe is due 300 s after this one, given in milliseconds.
            QCOMPARE(registry().discoveryTimerInterval(), 300000);
            QCOMPARE(row("num_discovery_attempts"), probe);
            // The record keeps the time in milliseconds and the row in whole seconds.
            QCOMPARE(row("last_discovery_attempt"), fixture->clock.now / 1000);
            fixture->clock.advanceSeconds(300);
        }
        // At t + 900 s it becomes Lost and gets its first Lost probe in the same expiry.
        QCOMPARE(fixture->clock.now, t + 900000);
        fireDiscovery();
        QCOMPARE(radio->availability, Lost);
        QCOMPARE(probes.size(), size_t(4));
        // The count starts again with the new state: it was 3 while Unconfirmed, and 1 is the
        // first Lost probe.
        QCOMPARE(radio->numDiscoveryAttempts, quint16(1));
        QCOMPARE(row("availability"), 1);
        // A Lost radio is probed every 1800 s instead of every 300 s.
        QCOMPARE(registry().discoveryTimerInterval(), 1800000);
    }

    void lostRadioWithStaleContactIsGivenUpWithoutAProbe()
    {
        start("minimumDiscoveryPeriod=0\n");
        registry().registerRadio(
            { esn(1), 2, suid, addrX, 4000, RegistrationRequest::Primary, {}, {} });
        RadioPointer radio = registry().findRadio(esn(1));
        // One second over the limit, because a contact exactly 12 h old does not time out yet.
        fixture->clock.advanceSeconds(12 * Hour + 1);
        fireTimeoutCheck();
        QCOMPARE(radio->availability, Lost);
        // The radio was never probed, so its first Lost probe is due at once.
        QCOMPARE(registry().discoveryTimerInterval(), 0);

        for (int probe = 1; probe <= 3; ++probe) {
            fireDiscovery();
            QCOMPARE(radio->numDiscoveryAttempts, quint16(probe));
            fixture->clock.advanceSeconds(1800);
        }
        fixture->log.clear();
        // Three Lost probes are out and the contact is stale, so this expiry gives the radio up
        // instead of sending a fourth.
        fireDiscovery();
        QCOMPARE(probes.size(), size_t(3));
        // The pointer taken at the beginning still reads the record after the registry has let go
        // of it.
        QCOMPARE(radio->availability, Deregistered);
        QVERIFY(!registry().findRadio(esn(1)));
        QCOMPARE(fixture->rowCount("subscribers"), 0);
        QCOMPARE(fixture->log.texts(),
            QStringList { QString("Radio %1 with SUID %2 deregistered from address %3")
                              .arg(esnToString(esn(1)), suidToString(suid), addrX.toString()) });
        // No radio is left to probe, so the timer is off.
        QCOMPARE(registry().discoveryTimerInterval(), -1);
    }

    // Planned network work: for a day no radio can answer. Paused, none is probed or given up
    // for it, while registrations and secondary lapses go on; resumed, the schedule runs on as
    // it stands.
    void pauseHoldsProbingAndGivingUpUntilResumed()
    {
        // One radio is Registered and one Unconfirmed when the pause begins, so the test can tell
        // the hold on timeouts from the hold on probes.
        start("minimumDiscoveryPeriod=0\n");
        int acknowledgements = 0;
        connect(&registry(), &Registry::acknowledgementDue, this, [&] { ++acknowledgements; });
        registry().registerRadio(
            { esn(1), 2, suid, addrX, 4000, RegistrationRequest::Primary, {}, {} });
        registry().registerRadio(
            { esn(2), 2, suid, addrY, 4000, RegistrationRequest::Primary, {}, {} });
        registry().rediscoverRadio(esn(2), addrY);
        RadioPointer registered = registry().findRadio(esn(1));
        RadioPointer inDoubt = registry().findRadio(esn(2));
        // Cleared before the pause, so that the messages about pausing and resuming are both in
        // the log at the end.
        fixture->log.clear();

        fixture->service->pause();
        QCOMPARE(registry().discoveryTimerInterval(), -1);
        QVERIFY(fixture->service->serviceStatus().endsWith("; probing paused"));
        // A day in steps of 300 s makes 288 rounds. Each calls both slots, so the hold has to work
        // inside them and not merely by stopped timers.
        for (qint64 waited = 0; waited < 24 * Hour; waited += 300) {
            fixture->clock.advanceSeconds(300);
            fireDiscovery();
            fireTimeoutCheck();
        }
        QCOMPARE(probes.size(), size_t(0));
        QCOMPARE(inDoubt->availability, Unconfirmed);
        // The count has not moved, so after the pause the radio still has all its probes ahead of
        // it.
        QCOMPARE(inDoubt->numDiscoveryAttempts, quint16(0));
        QCOMPARE(registered->availability, Registered);
        QCOMPARE(registry().discoveryTimerInterval(), -1);

        registry().registerRadio({ esn(3), 3, suid, HostAddress(0x7F000004), 4000,
            RegistrationRequest::Secondary, {}, {} });
        // Two primary registrations and one secondary: the one made during the pause is
        // acknowledged as well.
        QCOMPARE(acknowledgements, 3);
        // One second more than the 17 s after which a secondary registration lapses.
        fixture->clock.advanceSeconds(18);
        fireHeartbeat();
        QVERIFY(!registry().findRadio(esn(3)));

        fixture->service->resume();
        // The radio in doubt was never probed, so it is due as soon as probing goes on.
        QCOMPARE(registry().discoveryTimerInterval(), 0);
        QVERIFY(!fixture->service->serviceStatus().contains("paused"));
        fireDiscovery();
        // The other radio is still Registered at this point and not in the schedule, so it gets no
        // probe.
        QCOMPARE(probes, std::vector<Esn> { esn(2) });
        fireTimeoutCheck();
        // Its last contact is more than a day old, so the first timeout check after the pause
        // makes it Lost.
        QCOMPARE(registered->availability, Lost);

        const QStringList texts = fixture->log.texts(QtServiceBase::Information);
        QCOMPARE(texts.filter("Probing paused: ").size(), 1);
        // The message counts the radio that was Unconfirmed when probing resumed; the other became
        // Lost after that.
        QCOMPARE(texts.filter("Probing resumed: 1 radios in doubt").size(), 1);
    }

    void radiosDueTogetherAreProbedAPeriodApartSmallerEsnFirst()
    {
        start(); // the default period of 30 s
        registry().registerRadio(
            { esn(2), 2, suid, addrY, 4000, RegistrationRequest::Primary, {}, {} });
        registry().registerRadio(
            { esn(1, 0x80), 2, suid, addrX, 4000, RegistrationRequest::Primary, {}, {} });
        // The larger ESN is put in doubt first, so the probe order below cannot come from the
        // order of the calls.
        registry().rediscoverRadio(esn(1, 0x80), addrX);
        registry().rediscoverRadio(esn(2), addrY);

        fireDiscovery();
        QCOMPARE(probes.size(), size_t(1));
        QCOMPARE(probes[0], esn(2)); // 00..02 sorts before 80..01
        // The second radio is due too, but the 30 s period since the last probe holds it back.
        QCOMPARE(registry().discoveryTimerInterval(), 30000);
        fixture->clock.advanceSeconds(30);
        fireDiscovery();
        QCOMPARE(probes.size(), size_t(2));
        QCOMPARE(probes[1], esn(1, 0x80));
    }

    // The two rules differ at the limit of 43200 s: the timeout check does not yet count the
    // contact as stale, while the probe timer already does.
    void contactExactlyTwelveHoursOld()
    {
        start("minimumDiscoveryPeriod=0\n");
        registry().registerRadio(
            { esn(1), 2, suid, addrX, 4000, RegistrationRequest::Primary, {}, {} });
        RadioPointer radio = registry().findRadio(esn(1));
        fixture->clock.advanceSeconds(12 * Hour);
        // The timeout needs strictly more than 43200 s.
        fireTimeoutCheck();
        QCOMPARE(radio->availability, Registered);

        // Discovery already counts it stale: an Unconfirmed radio with three probes out is
        // not demoted to Lost by the probe timer then.
        registry().rediscoverRadio(esn(1), addrX);
        // The clock stands still here. Calling the slot by hand sends a probe each time, although
        // the radio's 300 s have not passed.
        for (int probe = 0; probe < 3; ++probe)
            fireDiscovery();
        fireDiscovery();
        QCOMPARE(radio->availability, Unconfirmed);
        // The fourth probe raises the count to 4. With a fresh contact the radio would have become
        // Lost here with its count back at 1, as in unconfirmedRadioIsProbedThenLost().
        QCOMPARE(radio->numDiscoveryAttempts, quint16(4));
    }

    void renewedSecondaryRegistrationNeverLapses()
    {
        start();
        // Six renewals 10 s apart cover 60 s, far more than the 17 s that one registration lasts.
        for (int renewal = 0; renewal < 6; ++renewal) {
            registry().registerRadio(
                { esn(1), 3, suid, addrX, 4000, RegistrationRequest::Secondary, {}, {} });
            // Each renewal sets the timer to the full 17 s again, not to what was left of the last
            // one.
            QCOMPARE(registry().heartbeatTimerInterval(), 17000);
            fixture->clock.advanceSeconds(10);
            fireHeartbeat();
            QVERIFY(registry().findRadio(esn(1)));
        }
        // Left alone, it lapses at the first expiry at or after 17 s.
        fixture->clock.advanceSeconds(6);
        fireHeartbeat();
        // 10 s from the last round and 6 s more make 16 s since the last renewal, one short of the
        // lapse.
        QVERIFY(registry().findRadio(esn(1)));
        QCOMPARE(registry().heartbeatTimerInterval(), 1000); // woken early: re-armed for the rest
        fixture->clock.advanceSeconds(1);
        fireHeartbeat();
        QVERIFY(!registry().findRadio(esn(1)));
        // With no secondary registration left the timer stops.
        QCOMPARE(registry().heartbeatTimerInterval(), -1);
    }

    // Two entries with the same expiry must both stay in the schedule, and one expiry of the timer
    // ends both.
    void secondaryRegistrationsWithOneExpiryLapseTogether()
    {
        start();
        registry().registerRadio(
            { esn(2), 3, suid, addrY, 4000, RegistrationRequest::Secondary, {}, {} });
        registry().registerRadio(
            { esn(1), 3, suid, addrX, 4000, RegistrationRequest::Secondary, {}, {} });
        fixture->clock.advanceSeconds(17);
        fixture->log.clear();
        fireHeartbeat();
        QVERIFY(registry().radios().empty());
        const QStringList texts = fixture->log.texts();
        QCOMPARE(texts.size(), 2);
        // esn(1) registered second but lapses first: with equal expiry the smaller ESN goes first.
        QVERIFY(texts[0].startsWith("Radio " + esnToString(esn(1))));
        QVERIFY(texts[1].startsWith("Radio " + esnToString(esn(2))));
    }

    // The columns are the stored state, the age of the last contact in seconds, the stored probe
    // count, and the state and count expected after the start. From 12 h on a radio becomes Lost
    // with its count at 0. Below that a Registered one becomes Unconfirmed, and Lost and
    // Unconfirmed ones keep state and count.
    void startUpAdjustsStoredRadios_data()
    {
        QTest::addColumn<int>("stored");
        // Must be qint64, because QTest wants the data of a row to have exactly the column's type
        // and Hour makes the products qint64.
        QTest::addColumn<qint64>("contactAge");
        QTest::addColumn<int>("storedAttempts");
        QTest::addColumn<int>("availability");
        QTest::addColumn<int>("attempts");
        QTest::newRow("registered 1 h")
            << int(Registered) << 1 * Hour << 0 << int(Unconfirmed) << 0;
        QTest::newRow("registered 12 h less a second")
            << int(Registered) << 12 * Hour - 1 << 0 << int(Unconfirmed) << 0;
        // Exactly 12 h already counts as stale at the start, unlike in the running timeout check,
        // which needs more.
        QTest::newRow("registered 12 h") << int(Registered) << 12 * Hour << 0 << int(Lost) << 0;
        QTest::newRow("registered 13 h") << int(Registered) << 13 * Hour << 0 << int(Lost) << 0;
        QTest::newRow("lost 2 h keeps its count") << int(Lost) << 2 * Hour << 2 << int(Lost) << 2;
        // The state does not change, but the stale contact sets the count from 2 back to 0.
        QTest::newRow("lost 13 h") << int(Lost) << 13 * Hour << 2 << int(Lost) << 0;
        QTest::newRow("unconfirmed 1 h")
            << int(Unconfirmed) << 1 * Hour << 1 << int(Unconfirmed) << 1;
        QTest::newRow("unconfirmed 13 h") << int(Unconfirmed) << 13 * Hour << 1 << int(Lost) << 0;
    }
    void startUpAdjustsStoredRadios()
    {
        QFETCH(int, stored);
        QFETCH(qint64, contactAge);
        QFETCH(int, storedAttempts);
        QFETCH(int, availability);
        QFETCH(int, attempts);
        seedAndStart(stored, contactAge, storedAttempts);
        RadioPointer radio = registry().findRadio(esn(1));
        QVERIFY(radio);
        QCOMPARE(int(radio->availability), availability);
        QCOMPARE(int(radio->numDiscoveryAttempts), attempts);
        // The adjustment has to reach the row as well, or the next start would begin from the old
        // state.
        QCOMPARE(row("availability"), availability);
        QCOMPARE(row("num_discovery_attempts"), attempts);
        // After a start no radio is Registered any more, so each loaded one is waiting for a
        // probe.
        QCOMPARE(registry().discoverySchedule().count(radio.get()), size_t(1));
        QCOMPARE(radio->primary.services, (ServiceList { 1, 3 }));
        QCOMPARE(radio->primary.ipAddress, addrX);
        // Loading logs no radio one by one: the start's summary counts them.
        QVERIFY(fixture->log.texts(QtServiceBase::Information).filter("registered").isEmpty());
    }

    // Puts radios under different rules into one database, so that an adjustment meant for some
    // rows but applied to others would show.
    void startUpAdjustsEachRowOfAMixedRegistry()
    {
        seedAndStart({ { esnBytes(esn(1)), int(Registered), Hour, 0 },
            { esnBytes(esn(2)), int(Registered), 13 * Hour, 0 },
            { esnBytes(esn(3)), int(Lost), 13 * Hour, 2 },
            { esnBytes(esn(4)), int(Unconfirmed), Hour, 1 },
            { esnBytes(esn(5)), int(Deregistered), Hour, 0 },
            { esnBytes(esn(6)), int(Registered), Hour, 2 } });
        // Six rows are seeded and five radios loaded, because the Deregistered one, esn(5), is
        // dropped.
        QCOMPARE(registry().radios().size(), size_t(5));
        // Read in ESN order: esn(4) keeps its probe count of 1, while esn(6), stored as Registered
        // with a count of 2, becomes Unconfirmed with 0.
        QCOMPARE(fixture
                     ->scalar("SELECT group_concat(availability || '/' || "
                              "num_discovery_attempts, ' ') FROM (SELECT * FROM subscribers "
                              "ORDER BY esn)")
                     .toString(),
            QString("2/0 1/0 1/0 2/1 2/0"));
        for (quint8 i : { 1, 6 })
            QCOMPARE(registry().findRadio(esn(i))->availability, Unconfirmed);
    }

    void startUpLeavesRowsWithoutAnEsnAsTheyAre()
    {
        // Neither stored ESN has 8 bytes, so neither names a radio: both rows are left out of
        // the registry, and the start-up's rewrite of the Registered rows leaves them alone.
        seedAndStart({ { QByteArray(7, '\x01'), int(Registered), Hour, 0 },
            { QByteArray(9, '\x02'), int(Registered), Hour, 0 } });
        QVERIFY(registry().radios().empty());
        // Both rows still hold 3, the number of Registered.
        QCOMPARE(fixture
                     ->scalar("SELECT group_concat(availability, ' ') FROM (SELECT * FROM "
                              "subscribers ORDER BY id)")
                     .toString(),
            QString("3 3"));
    }

    void startUpDropsDeregisteredRows()
    {
        seedAndStart(Deregistered, Hour, 0);
        QVERIFY(registry().radios().empty());
        QCOMPARE(fixture->rowCount("subscribers"), 0);
        // The seeding gave the radio two services, and they must go with its row.
        QCOMPARE(fixture->rowCount("supported_services"), 0);
        QCOMPARE(registry().discoveryTimerInterval(), -1);
    }

    void restartRestoresTheRegistryButNoSecondaryRegistration()
    {
        start();
        registry().registerRadio(
            { esn(1), 3, suid, addrX, 4000, RegistrationRequest::Primary, { 2 }, {} });
        registry().registerRadio(
            { esn(2), 3, suid, addrY, 4000, RegistrationRequest::Secondary, {}, {} });
        fixture->service->stop();
        // Stopping empties the registry in memory; what comes back below is read from the
        // database.
        QVERIFY(registry().radios().empty());
        fixture->service->start();
        // esn(2) had a secondary registration and nothing else, so it has no row to come back
        // from.
        QCOMPARE(registry().radios().size(), size_t(1));
        RadioPointer radio = registry().findRadio(esn(1));
        // It was Registered a moment ago, but after a restart the registry has to hear from the
        // radio again before it counts as Registered.
        QCOMPARE(radio->availability, Unconfirmed);
        QVERIFY(radio->secondary.ipAddress.isNull());
        QCOMPARE(radio->primary.services, ServiceList { 2 });
        QVERIFY(registry().timeoutCheckRunning());
    }

    void firstProbeAfterRestartWaitsForThePeriod()
    {
        start();
        registry().registerRadio(
            { esn(1), 2, suid, addrX, 4000, RegistrationRequest::Primary, {}, {} });
        registry().rediscoverRadio(esn(1), addrX);
        fireDiscovery();
        fixture->service->stop();
        // From here 10 of the 30 s between probes and 10 of the radio's own 300 s have passed.
        fixture->clock.advanceSeconds(10);
        fixture->service->start();
        // The last probe of the previous run still holds the next one back 30 s; the radio
        // itself is due 300 s after its probe.
        QCOMPARE(registry().discoveryTimerInterval(), 290000);
        registry().registerRadio(
            { esn(2), 2, suid, addrY, 4000, RegistrationRequest::Primary, {}, {} });
        registry().rediscoverRadio(esn(2), addrY); // due at once, but the period holds it
        // 30 s less the 10 s passed leaves 20000 ms. Had the last probe time been lost in the
        // restart, this would be 0.
        QCOMPARE(registry().discoveryTimerInterval(), 20000);
    }

    // The metrics' radios by availability are counted as they change, not walked: after every
    // kind of change the counts are what a walk of the registry finds.
    void radioCountsFollowEveryChange()
    {
        seedAndStart(Registered, 60, 0); // loaded as Unconfirmed
        // The expected counts are in the order Registered, Unconfirmed, Lost.
        QVERIFY(countsMatchAWalk({ 0, 1, 0 }));
        const HostAddress addrZ(0x7F000004);
        registry().registerRadio(
            { esn(2), 2, suid, addrY, 4000, RegistrationRequest::Primary, {}, {} });
        registry().registerRadio(
            { esn(3), 2, suid, addrZ, 4000, RegistrationRequest::Primary, { 1 }, {} });
        QVERIFY(countsMatchAWalk({ 2, 1, 0 }));
        // Registered again, then with other services, stays one Registered radio.
        registry().registerRadio(
            { esn(3), 2, suid, addrZ, 4000, RegistrationRequest::Primary, { 1 }, {} });
        registry().registerRadio(
            { esn(3), 2, suid, addrZ, 4000, RegistrationRequest::Primary, { 2 }, {} });
        QVERIFY(countsMatchAWalk({ 2, 1, 0 }));
        // Another radio takes address Y: the one there is displaced.
        registry().registerRadio(
            { esn(4), 2, suid, addrY, 4000, RegistrationRequest::Primary, {}, {} });
        QVERIFY(!registry().findRadio(esn(2)));
        // One Registered radio left and another came, so the counts must end where they were. A
        // displacement that forgot to subtract the old radio would give 3.
        QVERIFY(countsMatchAWalk({ 2, 1, 0 }));
        registry().deregisterRadio(esn(4), addrY);
        QVERIFY(countsMatchAWalk({ 1, 1, 0 }));
        // A secondary registration alone is no primary registration.
        registry().registerRadio(
            { esn(5), 3, suid, addrY, 4000, RegistrationRequest::Secondary, {}, {} });
        QVERIFY(countsMatchAWalk({ 1, 1, 0 }));
        registry().rediscoverRadio(esn(3), addrZ);
        QVERIFY(countsMatchAWalk({ 0, 2, 0 }));
        // A day of silence: both become Lost and, their probes unanswered, are given up.
        fixture->clock.advanceSeconds(12 * Hour + 1);
        fireTimeoutCheck();
        // Both contacts are now over 12 h old, so one check moves both radios from Unconfirmed to
        // Lost.
        QVERIFY(countsMatchAWalk({ 0, 0, 2 }));
        // esn(5) keeps its secondary registration, as this test never calls the heartbeat slot, so
        // the registry does not become empty. The limit of 12 rounds ends the loop, with room for
        // the three unanswered probes that each of the two Lost radios gets.
        for (int round = 0; round < 12 && !registry().radios().empty(); ++round) {
            fireDiscovery();
            QVERIFY(countsMatchAWalk());
            fixture->clock.advanceSeconds(1800);
        }
        // Asks for the two radios by ESN because esn(5) is still in the registry.
        QVERIFY(!registry().findRadio(esn(1)) && !registry().findRadio(esn(3)));
        QVERIFY(countsMatchAWalk({ 0, 0, 0 }));

        // A restart counts what it loads, and a stop counts nothing.
        registry().registerRadio(
            { esn(6), 2, suid, addrZ, 4000, RegistrationRequest::Primary, {}, {} });
        fixture->service->stop();
        // The counts must be reset together with the radios, or the start below would add to old
        // numbers.
        QVERIFY(countsMatchAWalk({ 0, 0, 0 }));
        fixture->service->start();
        QVERIFY(countsMatchAWalk({ 0, 1, 0 }));
    }

private:
    Registry &registry() { return fixture->registry(); }

    // Whether the registry's counts of Registered, Unconfirmed and Lost radios are what a walk
    // of its radios finds, and (when given) the counts expected.
    bool countsMatchAWalk(const QList<qsizetype> &expected = {})
    {
        std::array<qsizetype, 3> walked {};
        // Fixes the order shared by walked, counted and the expected list; all three are compared
        // by position.
        const std::array<Availability, 3> kinds { Registered, Unconfirmed, Lost };
        for (const auto &[key, radio] : registry().radios())
            for (size_t i = 0; i < kinds.size(); ++i)
                walked[i] += radio->availability == kinds[i] ? 1 : 0;
        const std::array<qsizetype, 3> counted { registry().radioCount(Registered),
            registry().radioCount(Unconfirmed), registry().radioCount(Lost) };
        // An empty expected list leaves out the second comparison, so a caller in a loop can ask
        // for agreement alone. A list that is given needs all three counts.
        if (counted != walked
            || (!expected.isEmpty()
                && QList<qsizetype>(counted.cbegin(), counted.cend()) != expected)) {
            // QVERIFY would report no more than a false result, so the numbers are printed here.
            // The casts make the arguments fit %lld whatever the width of qsizetype.
            qWarning(
                "counted %lld registered, %lld unconfirmed, %lld lost; walked %lld, %lld, %lld",
                qint64(counted[0]), qint64(counted[1]), qint64(counted[2]), qint64(walked[0]),
                qint64(walked[1]), qint64(walked[2]));
            return false;
        }
        return true;
    }

    // Builds a new fixture with the given configuration text and starts the service. It must come
    // before any use of registry() in a test that does not seed rows.
    void start(const QByteArray &config = QByteArray())
    {
        fixture = std::make_unique<ServiceFixture>(config);
        fixture->service->start();
        // On failure this returns from the helper and not from the test function that called it.
        QVERIFY(fixture->service->registrationManager());
        probes.clear();
        // Connected after the start, so probes holds what is sent from here on, in the order sent.
        connect(&registry(), &Registry::probeDue, this,
            [this](const RadioEntry &r) { probes.push_back(r.esn); });
    }

    struct StoredRow
    {
        // Raw bytes instead of an Esn, so that a test can store an ESN of the wrong length.
        QByteArray esn;
        int availability;
        qint64 contactAge; // seconds before the start
        int attempts;
    };

    // Copies the bytes with an explicit length, because the zero bytes in an ESN would otherwise
    // cut it short.
    static QByteArray esnBytes(const Esn &e)
    {
        return QByteArray(reinterpret_cast<const char *>(e.data()), qsizetype(e.size()));
    }

    // Writes stored radios, each with services 1 and 3 and the address X, before the first
    // start.
    void seedAndStart(const QList<StoredRow> &rows)
    {
        fixture = std::make_unique<ServiceFixture>();
        // One start and stop creates the tables, so the rows can be inserted while the service is
        // not running.
        fixture->service->start();
        fixture->service->stop();
        QSqlDatabase db = QSqlDatabase::database();
        QVERIFY(db.open());
        QSqlQuery q(db);
        for (const StoredRow &row : rows) {
            // The last probe time is 0, so a seeded radio counts as never probed.
            q.prepare(
                "INSERT INTO subscribers (esn, suid, ip_address, availability, last_contact_time, "
                "num_discovery_attempts, last_discovery_attempt, protocol_version) "
                "VALUES (?, ?, ?, ?, ?, ?, 0, 2)");
            q.addBindValue(row.esn);
            q.addBindValue(QByteArray(7, '\0'));
            q.addBindValue(qint64(addrX.toIPv4Address()));
            q.addBindValue(row.availability);
            // The clock is brought to seconds before the age is taken off. The clock does not move
            // before the start below, so the age the service sees is exact, which the cases at the
            // 12 h limit depend on.
            q.addBindValue(fixture->clock.now / 1000 - row.contactAge);
            q.addBindValue(row.attempts);
            QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
            // The new row's id ties the two services to their radio.
            const qint64 id = q.lastInsertId().toLongLong();
            QVERIFY(
                q.exec(QString("INSERT INTO supported_services VALUES (%1, 1), (%1, 3)").arg(id)));
        }
        // Closed before the service starts again and opens the database for itself.
        db.close();
        // Drops what the first start and stop logged, so the tests see the messages of the second
        // start alone.
        fixture->log.clear();
        fixture->service->start();
    }
    // Short form for a single stored radio, which gets the ESN esn(1).
    void seedAndStart(int availability, qint64 contactAge, int attempts)
    {
        seedAndStart({ { esnBytes(esn(1)), availability, contactAge, attempts } });
    }

    // Reads one column as a number. The name goes into the SQL text because a bound value cannot
    // stand for a column. It names no radio, so it suits tests with a single row.
    qint64 row(const char *column)
    {
        return fixture->scalar(QString("SELECT %1 FROM subscribers").arg(column)).toLongLong();
    }

    // Calls the slot by name, as the timer's expiry would. In the registry's own thread the call
    // runs at once, so the results can be checked on the next line. A renamed slot would still
    // compile, but the call would return false and fail here.
    void fireDiscovery()
    {
        QVERIFY(QMetaObject::invokeMethod(&registry(), "eventDiscoveryTimerExpired"));
    }
    void fireTimeoutCheck()
    {
        QVERIFY(QMetaObject::invokeMethod(&registry(), "eventTimeoutCheckTimerExpired"));
    }
    // Handles the secondary registrations: those whose 17 s are over lapse, and for the rest the
    // timer is set to the time left.
    void fireHeartbeat()
    {
        QVERIFY(QMetaObject::invokeMethod(&registry(), "eventHeartbeatTimerExpired"));
    }

    std::unique_ptr<ServiceFixture> fixture;
    // The ESNs probed since start(), in order. seedAndStart() neither clears nor fills it, so
    // tests that seed rows cannot count probes with it.
    std::vector<Esn> probes;
};

QTEST_GUILESS_MAIN(tst_Scheduling)
#include "tst_scheduling.moc"
