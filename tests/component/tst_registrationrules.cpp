// The registration rules at the service-object level: a real database file, captured log
// messages, and the registry's outgoing signals in place of the sockets.

#include "ServiceFixture.h"

#include "base/IdentifierText.h"

#include <QSignalSpy>
#include <QSqlQuery>
#include <QTest>

using namespace TVL;

namespace {

// Turns hex text into a fixed-size array. The array starts zeroed and the copy takes the smaller
// of the two sizes, so short text leaves zero bytes at the end and long text is cut off instead of
// running past the array. Sixteen hex digits fill the eight bytes of an ESN.
template <typename Array> Array bytes(const char *hex)
{
    const QByteArray raw = QByteArray::fromHex(hex);
    Array out {};
    std::copy_n(
        raw.constData(), std::min<qsizetype>(raw.size(), qsizetype(out.size())), out.begin());
    return out;
}

// The SQL further down repeats these bytes as the literal x'0000000000000A01', so a new value here
// has to be changed there too.
const Esn esnA = bytes<Esn>("0000000000000A01");
const Esn esnB = bytes<Esn>("0000000000000B02");
const Suid suidA = bytes<Suid>("BEE00123000456");
const Suid suidS = bytes<Suid>("01020304050607");
const Suid zeroSuid {};
// The ip_address column holds the address as a plain integer: 0x7F000002 reads back as 2130706434
// and 0x7F000003 as 2130706435, the decimal forms used in the expected rows below.
const HostAddress addrX(0x7F000002); // 127.0.0.2
const HostAddress addrY(0x7F000003); // 127.0.0.3

// Builds the whole expected log line, so a change of wording in the registry fails the comparisons
// here. The three-argument arg() fills the places in one pass, so inserted text is not searched
// for place markers again.
QString registered(const Esn &esn, const Suid &suid, HostAddress address)
{
    return QString("Radio %1 with SUID %2 registered with address %3")
        .arg(esnToString(esn), suidToString(suid), address.toString());
}

// Differs from registered() in the preposition as well as the verb: "from address", not "with
// address".
QString deregistered(const Esn &esn, const Suid &suid, HostAddress address)
{
    return QString("Radio %1 with SUID %2 deregistered from address %3")
        .arg(esnToString(esn), suidToString(suid), address.toString());
}

// What the registry told the applications, in order: (ESN, secondary, availability, address).
struct Seen
{
    Esn esn;
    bool secondary;
    Availability availability;
    // A null address converts to 0, which is why the expected entries for a deregistered radio end
    // in 0.
    quint32 address;
    // The defaulted comparison goes member by member, which lets QCOMPARE take whole entries at
    // once.
    bool operator==(const Seen &) const = default;
};

} // namespace

// Each test drives the registry through its public calls and then compares up to four results: the
// log lines, the database rows, the changes shown to applications and the acknowledgements due.
// The recordings are shared members filled by the connections made in init(), so a test that cares
// about one step clears them just before it.
class tst_RegistrationRules : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs before each test function and each data row, so no radio or row carries over from one
    // to the next.
    void init()
    {
        fixture = std::make_unique<ServiceFixture>();
        fixture->service->start();
        // A failed check returns from init() before the signals are connected, and QTest then
        // skips the test body.
        QVERIFY(fixture->service->registrationManager());
        // The test object is reused for all the tests, so its recordings have to be emptied by
        // hand.
        seen.clear();
        acks.clear();
        // Record what applications would see at the moment of each change.
        connect(&fixture->registry(), &Registry::radioChanged, this, [this](const RadioEntry &r) {
            // A non-null secondary address means that a secondary registration exists. It then
            // stands for the radio: the entry takes its address and counts as Registered, whatever
            // state the primary one is in.
            const bool secondary = !r.secondary.ipAddress.isNull();
            seen.push_back({ r.esn, secondary, secondary ? Registered : r.availability,
                r.registration(secondary).ipAddress.toIPv4Address() });
        });
        connect(&fixture->registry(), &Registry::acknowledgementDue, this,
            [this](const RadioEntry &r, quint16 port, bool secondary) {
                // The address comes from the registration being answered, primary or secondary,
                // while the port arrives with the signal.
                acks.push_back({ r.registration(secondary).ipAddress, port });
            });
        // Cleared last, so that messages from the start do not upset the tests that compare the
        // whole log.
        fixture->log.clear();
    }
    void cleanup() { fixture.reset(); }

    void newRadioIsStoredLoggedNotifiedAndAcknowledged()
    {
        // The request's fields are, in order: ESN, protocol version, SUID, address, port, kind,
        // services, and the local address the request was sent to.
        registry().registerRadio(
            { esnA, 2, suidA, addrX, 4000, RegistrationRequest::Primary, { 1, 2, 2 }, {} });

        QCOMPARE(fixture->log.texts(), QStringList { registered(esnA, suidA, addrX) });
        QCOMPARE(fixture->rowCount("subscribers"), 1);
        // The column holds the availability as a number; in these tests 3 goes with Registered, 2
        // with Unconfirmed and 1 with Lost.
        QCOMPARE(fixture->scalar("SELECT availability FROM subscribers").toInt(), 3);
        QCOMPARE(fixture->scalar("SELECT ip_address FROM subscribers").toLongLong(), 0x7F000002);
        // The clock counts milliseconds and the column whole seconds, hence the division.
        QCOMPARE(fixture->scalar("SELECT last_contact_time FROM subscribers").toLongLong(),
            fixture->clock.now / 1000);
        QCOMPARE(fixture->scalar("SELECT protocol_version FROM subscribers").toInt(), 2);
        QCOMPARE(fixture->scalar("SELECT suid FROM subscribers").toByteArray(),
            QByteArray::fromHex("BEE00123000456"));
        // The repeated 2 has to come back: services are stored as the radio sent them, not reduced
        // to a set.
        QCOMPARE(fixture->scalar("SELECT group_concat(service) FROM supported_services").toString(),
            QString("1,2,2"));
        QCOMPARE(seen.size(), size_t(1));
        // The extra parentheses keep the macro from splitting the braced list at its commas.
        QCOMPARE(seen[0], (Seen { esnA, false, Registered, addrX.toIPv4Address() }));
        QCOMPARE(acks.size(), size_t(1));
        QCOMPARE(acks[0].address, addrX);
        QCOMPARE(acks[0].port, quint16(4000));
    }

    void probesLeaveFromTheAddressTheLastPrimaryWasSentTo()
    {
        // Looks the radio up afresh on each call, so it reads the current record. The radio must
        // already be registered, because an unknown ESN gives a null pointer.
        const auto localAddress = [this] { return registry().findRadio(esnA)->localAddress; };
        registry().registerRadio({ esnA, 2, suidA, addrX, 4000, RegistrationRequest::Primary, {},
            HostAddress(0x7F000009) });
        QCOMPARE(localAddress(), 0x7F000009u);
        // A secondary registration is answered from where it came in, but the probes go to the
        // primary's address and leave from where the primary wrote to.
        registry().registerRadio({ esnA, 3, suidS, addrY, 4000, RegistrationRequest::Secondary, {},
            HostAddress(0x7F00000A) });
        QCOMPARE(localAddress(), 0x7F000009u);
        registry().registerRadio({ esnA, 2, suidA, addrX, 4000, RegistrationRequest::Primary, {},
            HostAddress(0x7F00000B) });
        // The three steps leave 0x7F000009, the same value again after the secondary request to
        // 0x7F00000A, and then 0x7F00000B from the second primary one.
        QCOMPARE(localAddress(), 0x7F00000Bu);
    }

    void newRadioWhoseEsnIsStoredTakesOverTheRow()
    {
        // A row left by something other than this registry: wrong address, Unconfirmed, no
        // services. The insert fails on the unique ESN; the row must still end as this
        // registration's, or the radio comes back at the wrong address after a restart.
        QSqlQuery query(QSqlDatabase::database());
        QVERIFY(query.exec("INSERT INTO subscribers (esn, suid, ip_address, availability, "
                           "last_contact_time, num_discovery_attempts, last_discovery_attempt, "
                           "protocol_version) VALUES (x'0000000000000A01', x'00000000000000', "
                           "2130706531, 2, 5, 2, 5, 1)"));
        registry().registerRadio(
            { esnA, 2, suidA, addrY, 4000, RegistrationRequest::Primary, { 1, 3 }, {} });
        // The insert runs after registerRadio() has returned. Waiting for the store brings its
        // error into the log, behind the registration message.
        fixture->settle();

        QCOMPARE(fixture->log.texts(),
            QStringList({ registered(esnA, suidA, addrY), "Database insert error (1)" }));
        QCOMPARE(fixture->rowCount("subscribers"), 1);
        // Joins five columns into one value: address Y, Registered, the new SUID, the probe count
        // reset from 2 to 0, and the version raised from 1 to 2.
        QCOMPARE(fixture
                     ->scalar("SELECT ip_address || '|' || availability || '|' || hex(suid) "
                              "|| '|' || num_discovery_attempts || '|' || protocol_version "
                              "FROM subscribers")
                     .toString(),
            QString("2130706435|3|BEE00123000456|0|2"));
        QCOMPARE(fixture->scalar("SELECT group_concat(service) FROM supported_services").toString(),
            QString("1,3"));
        QCOMPARE(acks.size(), size_t(1));

        // The row is now the radio's own: later writes find it without another failure.
        fixture->log.clear();
        registry().rediscoverRadio(esnA, addrY);
        // A successful rediscovery logs nothing, so any text here would come from a failed write.
        QCOMPARE(fixture->log.texts(), QStringList());
        QCOMPARE(fixture->scalar("SELECT availability FROM subscribers").toInt(), 2);
    }

    // An identical primary registration is still logged, signalled and acknowledged a second time,
    // and it renews the contact time. An unchanged secondary one, by contrast, is renewed without
    // a log line or a signal.
    void reRegistrationConfirmsAgain()
    {
        registry().registerRadio(
            { esnA, 1, zeroSuid, addrX, 4000, RegistrationRequest::Primary, {}, {} });
        fixture->clock.advanceSeconds(100);
        registry().registerRadio(
            { esnA, 1, zeroSuid, addrX, 4000, RegistrationRequest::Primary, {}, {} });

        QCOMPARE(fixture->log.count(registered(esnA, zeroSuid, addrX)), 2);
        QCOMPARE(fixture->rowCount("subscribers"), 1);
        QCOMPARE(fixture->scalar("SELECT last_contact_time FROM subscribers").toLongLong(),
            fixture->clock.now / 1000);
        QCOMPARE(seen.size(), size_t(2));
        QCOMPARE(acks.size(), size_t(2));
    }

    void moveUpdatesTheRowAndFreesTheOldAddress()
    {
        registry().registerRadio(
            { esnA, 2, suidA, addrX, 4000, RegistrationRequest::Primary, { 1 }, {} });
        // Kept to show that the move updates the row in place; deleting and inserting again could
        // give it another id.
        const qint64 id = fixture->scalar("SELECT id FROM subscribers").toLongLong();
        registry().registerRadio(
            { esnA, 2, suidA, addrY, 4000, RegistrationRequest::Primary, { 3 }, {} });

        QCOMPARE(fixture->log.texts().last(), registered(esnA, suidA, addrY));
        QCOMPARE(fixture->scalar("SELECT id FROM subscribers").toLongLong(), id);
        QCOMPARE(fixture->scalar("SELECT ip_address FROM subscribers").toLongLong(), 0x7F000003);
        // The new list replaces the old one: { 1 } followed by { 3 } leaves "3", not "1,3".
        QCOMPARE(fixture->scalar("SELECT group_concat(service) FROM supported_services").toString(),
            QString("3"));

        // The old address is no longer held: a newcomer there displaces nobody.
        fixture->log.clear();
        registry().registerRadio(
            { esnB, 2, suidS, addrX, 4001, RegistrationRequest::Primary, {}, {} });
        QCOMPARE(fixture->log.texts(), QStringList { registered(esnB, suidS, addrX) });
        // Both radios are present, A at address Y and B at address X.
        QCOMPARE(registry().radios().size(), size_t(2));
    }

    // An address belongs to one primary registration at a time. When B registers where A is, A is
    // deregistered first, with its row, its log line and its signal, and then B is registered.
    void newcomerDisplacesTheHolderOfItsAddress()
    {
        registry().registerRadio(
            { esnA, 2, suidA, addrX, 4000, RegistrationRequest::Primary, { 1 }, {} });
        seen.clear();
        fixture->log.clear();
        registry().registerRadio(
            { esnB, 2, suidS, addrX, 4001, RegistrationRequest::Primary, {}, {} });

        QCOMPARE(fixture->log.texts(),
            (QStringList { deregistered(esnA, suidA, addrX), registered(esnB, suidS, addrX) }));
        QVERIFY(!registry().findRadio(esnA));
        QCOMPARE(fixture->rowCount("subscribers"), 1);
        // The length is given explicitly because the ESN begins with zero bytes, which would
        // otherwise end the string at once.
        QCOMPARE(fixture->scalar("SELECT esn FROM subscribers").toByteArray(),
            QByteArray(reinterpret_cast<const char *>(esnB.data()), 8));
        // The cascade took A's services with its row.
        QCOMPARE(fixture->rowCount("supported_services"), 0);
        QCOMPARE(seen.size(), size_t(2));
        // A's address is already cleared when the signal goes out, so applications see 0 and not
        // address X.
        QCOMPARE(seen[0], (Seen { esnA, false, Deregistered, 0 }));
        QCOMPARE(seen[1], (Seen { esnB, false, Registered, addrX.toIPv4Address() }));
    }

    // Follows one radio with both registrations through a new secondary, an unchanged renewal, a
    // reordered service list and a primary renewal, counting log lines and signals after each
    // step.
    void secondaryRegistrationHidesAndRenews()
    {
        registry().registerRadio(
            { esnA, 3, suidA, addrX, 4000, RegistrationRequest::Primary, { 1 }, {} });
        seen.clear();
        fixture->log.clear();

        registry().registerRadio(
            { esnA, 3, suidS, addrY, 4002, RegistrationRequest::Secondary, { 2, 3 }, {} });
        QCOMPARE(fixture->log.texts(), QStringList { registered(esnA, suidS, addrY) });
        QCOMPARE(seen.size(), size_t(1));
        QCOMPARE(seen[0], (Seen { esnA, true, Registered, addrY.toIPv4Address() }));
        // The acknowledgement of the primary registration is still in the list, so the test looks
        // at the last entry.
        QCOMPARE(acks.back().address, addrY);
        QCOMPARE(acks.back().port, quint16(4002));
        QCOMPARE(registry().heartbeatSchedule().size(), size_t(1));
        // Saved so that the renewal can be measured against it.
        const qint64 firstExpiry = registry().findRadio(esnA)->heartbeatExpiry;

        // Unchanged renewal: silent, but the expiry moves.
        fixture->clock.advanceSeconds(10);
        registry().registerRadio(
            { esnA, 3, suidS, addrY, 4002, RegistrationRequest::Secondary, { 2, 3 }, {} });
        QCOMPARE(fixture->log.texts().size(), 1);
        QCOMPARE(seen.size(), size_t(1));
        // The expiry is in milliseconds, so a renewal 10 s later moves it by exactly 10000.
        QCOMPARE(registry().findRadio(esnA)->heartbeatExpiry, firstExpiry + 10000);

        // The same services in another order count as a change.
        registry().registerRadio(
            { esnA, 3, suidS, addrY, 4002, RegistrationRequest::Secondary, { 3, 2 }, {} });
        QCOMPARE(fixture->log.texts().size(), 2);
        QCOMPARE(seen.size(), size_t(2));

        // A primary registration while the secondary exists is stored but not shown.
        registry().registerRadio(
            { esnA, 3, suidA, addrX, 4000, RegistrationRequest::Primary, { 1 }, {} });
        // The log gains a line for the primary registration, but the count of signals stays at 2.
        QCOMPARE(seen.size(), size_t(2));
        QCOMPARE(fixture->log.texts().last(), registered(esnA, suidA, addrX));
    }

    // A radio with nothing but a secondary registration has a record in the registry and no row in
    // the database. That is also why it does not come back after a restart.
    void secondaryRegistrationsNeverTouchTheStore()
    {
        registry().registerRadio(
            { esnA, 3, suidS, addrY, 4002, RegistrationRequest::Secondary, { 2 }, {} });
        QCOMPARE(fixture->rowCount("subscribers"), 0);

        // Its first primary registration inserts the row; the secondary still hides it.
        seen.clear();
        registry().registerRadio(
            { esnA, 3, suidA, addrX, 4000, RegistrationRequest::Primary, { 1 }, {} });
        QCOMPARE(fixture->rowCount("subscribers"), 1);
        QCOMPARE(fixture->scalar("SELECT availability FROM subscribers").toInt(), 3);
        QVERIFY(seen.empty());
    }

    // Covers both ways to end a primary registration: by ESN together with the address, and by the
    // address alone, where the registry finds the holder itself.
    void deregistrationByEsnAndByAddress()
    {
        registry().registerRadio(
            { esnA, 2, suidA, addrX, 4000, RegistrationRequest::Primary, {}, {} });
        registry().registerRadio(
            { esnB, 2, suidS, addrY, 4000, RegistrationRequest::Primary, {}, {} });
        fixture->log.clear();

        registry().deregisterRadio(esnA, addrX);
        QCOMPARE(fixture->log.texts(), QStringList { deregistered(esnA, suidA, addrX) });
        QVERIFY(!registry().findRadio(esnA));

        registry().deregisterRadioAtAddress(addrY);
        QCOMPARE(fixture->log.texts().last(), deregistered(esnB, suidS, addrY));
        QVERIFY(registry().radios().empty());
        QCOMPARE(fixture->rowCount("subscribers"), 0);
        QCOMPARE(seen.back(), (Seen { esnB, false, Deregistered, 0 }));
    }

    // A version 1 radio at the given address is passed over without a log line, whereas the
    // version 2 radio in the test above is deregistered by the same call.
    void versionOneRadioIsNotDeregisteredByAddress()
    {
        registry().registerRadio(
            { esnA, 1, zeroSuid, addrX, 4000, RegistrationRequest::Primary, {}, {} });
        fixture->log.clear();
        registry().deregisterRadioAtAddress(addrX);
        QVERIFY(fixture->log.texts().isEmpty());
        QVERIFY(registry().findRadio(esnA));
        // By its ESN it can.
        registry().deregisterRadio(esnA, addrX);
        QVERIFY(!registry().findRadio(esnA));
    }

    void ignoredDeregistrations()
    {
        registry().registerRadio(
            { esnA, 2, suidA, addrX, 4000, RegistrationRequest::Primary, {}, {} });
        fixture->log.clear();
        // Address X is held by A, but the ESN decides: B is unknown, so A keeps its registration.
        registry().deregisterRadio(esnB, addrX);
        // A is known, but Y is the address of neither of its registrations, so this request is
        // refused as well, with a message of its own.
        registry().deregisterRadio(esnA, addrY);
        QCOMPARE(fixture->log.texts(),
            (QStringList {
                QString("Unknown Radio %1 deregistered [ignored]").arg(esnToString(esnB)),
                QString("Radio %1 deregistered from unexpected address %2 [ignored]")
                    .arg(esnToString(esnA), addrY.toString()) }));
        QVERIFY(registry().findRadio(esnA));
        QCOMPARE(fixture->rowCount("subscribers"), 1);
    }

    // With X in both slots, one deregistration could match either. The secondary goes first, as
    // the SUID in the log shows, and the second request ends the primary.
    void sameAddressInBothSlotsEndsOneRegistrationPerDeregistration()
    {
        registry().registerRadio(
            { esnA, 3, suidA, addrX, 4000, RegistrationRequest::Primary, {}, {} });
        registry().registerRadio(
            { esnA, 3, suidS, addrX, 4000, RegistrationRequest::Secondary, {}, {} });
        fixture->log.clear();
        seen.clear();

        registry().deregisterRadio(esnA, addrX);
        QCOMPARE(fixture->log.texts(), QStringList { deregistered(esnA, suidS, addrX) });
        QVERIFY(registry().findRadio(esnA));
        // With the secondary gone the primary registration shows again, still Registered, and
        // applications are told so.
        QCOMPARE(seen.back(), (Seen { esnA, false, Registered, addrX.toIPv4Address() }));

        registry().deregisterRadio(esnA, addrX);
        QCOMPARE(fixture->log.texts().last(), deregistered(esnA, suidA, addrX));
        QVERIFY(!registry().findRadio(esnA));
    }

    void primaryDeregisteredUnderASecondaryKeepsTheRecord()
    {
        registry().registerRadio(
            { esnA, 3, suidA, addrX, 4000, RegistrationRequest::Primary, {}, {} });
        registry().registerRadio(
            { esnA, 3, suidS, addrY, 4000, RegistrationRequest::Secondary, {}, {} });
        seen.clear();
        registry().deregisterRadio(esnA, addrX);
        QVERIFY(seen.empty()); // hidden by the secondary registration
        // The row goes with the primary registration even though the record stays in memory for
        // the secondary one.
        QCOMPARE(fixture->rowCount("subscribers"), 0);
        RadioPointer radio = registry().findRadio(esnA);
        QVERIFY(radio);
        QCOMPARE(radio->availability, Deregistered);
        QVERIFY(radio->primary.ipAddress.isNull());

        // When the secondary ends too, the record goes, and applications see it deregistered.
        registry().deregisterRadio(esnA, addrY);
        QVERIFY(!registry().findRadio(esnA));
        QCOMPARE(seen.back(), (Seen { esnA, false, Deregistered, 0 }));
    }

    // Of the three cases one changes anything: a Registered radio asked for at its own address. A
    // wrong address, or a radio already in doubt, leaves the state alone.
    void rediscovery_data()
    {
        QTest::addColumn<int>("availability");
        QTest::addColumn<bool>("sameAddress");
        QTest::addColumn<bool>("becomesUnconfirmed");
        QTest::newRow("registered at its address") << int(Registered) << true << true;
        QTest::newRow("registered, other address") << int(Registered) << false << false;
        QTest::newRow("unconfirmed") << int(Unconfirmed) << true << false;
    }
    void rediscovery()
    {
        QFETCH(int, availability);
        QFETCH(bool, sameAddress);
        QFETCH(bool, becomesUnconfirmed);
        registry().registerRadio(
            { esnA, 2, suidA, addrX, 4000, RegistrationRequest::Primary, {}, {} });
        RadioPointer radio = registry().findRadio(esnA);
        // A registration gives Registered, so the Unconfirmed case is reached by a first
        // rediscovery.
        if (availability == Unconfirmed)
            registry().rediscoverRadio(esnA, addrX);
        QCOMPARE(int(radio->availability), availability);
        fixture->log.clear();

        registry().rediscoverRadio(esnA, sameAddress ? addrX : addrY);
        // True if this call made the change. In the "unconfirmed" row the radio is Unconfirmed,
        // but it was so before, so the result is false as expected.
        QCOMPARE(
            radio->availability == Unconfirmed && availability == Registered, becomesUnconfirmed);
        QVERIFY(fixture->log.texts().isEmpty());
        QCOMPARE(fixture->scalar("SELECT availability FROM subscribers").toInt(),
            becomesUnconfirmed ? 2 : availability);
        // The schedule holds a radio at most once, so the condition as 0 or 1 is the expected
        // count: a Registered radio is not in it.
        QCOMPARE(registry().discoverySchedule().count(radio.get()),
            size_t(radio->availability == Unconfirmed));
        if (becomesUnconfirmed)
            QVERIFY(registry().discoveryTimerInterval() >= 0);
    }

    // Unlike a deregistration of an unknown radio, which logs an "[ignored]" message, this leaves
    // no trace.
    void rediscoveryOfAnUnknownRadioDoesNothing()
    {
        registry().rediscoverRadio(esnB, addrX);
        QVERIFY(fixture->log.texts().isEmpty());
        QVERIFY(registry().discoverySchedule().empty());
    }

    // The store commits beside the event loop: the changes made while a group commits go into
    // the next one, with the record's row id and services note not yet updated by the first.
    // Each sequence's first step is left with the store; the rest follow at once. Radio B's row,
    // stored after A's, keeps a new row of A from taking the id of A's deleted one.
    void changesWhileTheStoreCommits_data()
    {
        QTest::addColumn<bool>("storedFirst");
        // Steps are separated by commas and their words by blanks. "register Y 13" registers A at
        // address Y with services 1 and 3, one digit for each service.
        QTest::addColumn<QString>("steps");
        // Address, availability and services in ascending order: "2130706435|3|13" is address Y,
        // Registered, with services 1 and 3.
        QTest::addColumn<QString>("expectedRow");
        // A secondary registration keeps the record while the primary one's row is deleted:
        // an update that trusted the record's row id would miss the new row.
        QTest::newRow("deleted, registered again, rediscovered")
            << true << "deregister,register X 2,rediscover X"
            << "2130706434|2|2";
        QTest::newRow("deleted, registered again, moved")
            << true << "deregister,register X 2,register Y 3"
            << "2130706435|3|3";
        // The row does not exist yet when the move is asked for, so there is no row id to go by
        // until the insert is back.
        QTest::newRow("new, then moved") << false << "register X 1,register Y 13"
                                         << "2130706435|3|13";
        // The end state must be service 3 alone; a 2 left over from the first write would show as
        // "23".
        QTest::newRow("services changed twice") << true << "register X 2,register X 3"
                                                << "2130706434|3|3";
        QTest::newRow("rediscovered, then registered again") << true << "rediscover X,register X 1"
                                                             << "2130706434|3|1";
    }
    void changesWhileTheStoreCommits()
    {
        QFETCH(bool, storedFirst);
        QFETCH(QString, steps);
        QFETCH(QString, expectedRow);
        // Any name other than X means Y, so a misspelt address in the steps would not be noticed
        // here.
        const auto address = [](const QString &name) { return name == "X" ? addrX : addrY; };
        if (storedFirst) {
            registry().registerRadio(
                { esnA, 2, suidA, addrX, 4000, RegistrationRequest::Primary, { 1 }, {} });
            // This secondary registration keeps A's record alive across the "deregister" step, so
            // the next registration meets a record that still carries the deleted row's id.
            registry().registerRadio({ esnA, 3, suidS, HostAddress(0x7F000007), 4000,
                RegistrationRequest::Secondary, {}, {} });
        }
        registry().registerRadio({ esnB, 2, suidA, HostAddress(0x7F000009), 4000,
            RegistrationRequest::Primary, {}, {} });
        // Everything up to here is committed, so the first step below starts a group of its own.
        fixture->settle();
        fixture->log.clear();
        bool first = true;
        for (const QString &step : steps.split(',')) {
            const QStringList words = step.split(' ');
            if (words[0] == "deregister") {
                registry().deregisterRadio(esnA, addrX);
            } else if (words[0] == "rediscover") {
                registry().rediscoverRadio(esnA, address(words[1]));
            } else {
                ServiceList services;
                for (QChar c : words[2])
                    services.push_back(c.digitValue());
                registry().registerRadio({ esnA, 2, suidA, address(words[1]), 4000,
                    RegistrationRequest::Primary, services, {} });
            }
            // Nothing takes the group back but the event loop or a wait for it.
            if (std::exchange(first, false))
                QVERIFY(registry().storeBusy());
        }
        fixture->settle();

        // Registrations log ordinary messages, so the check is limited to errors.
        QCOMPARE(fixture->log.texts(QtServiceBase::Error), QStringList());
        // One row for A and one for B: neither a leftover nor a duplicate of A's.
        QCOMPARE(fixture->rowCount("subscribers"), 2);
        // The inner query sorts the services before they are joined without a separator, so the
        // result does not depend on the order they were written in.
        QCOMPARE(fixture
                     ->scalar("SELECT ip_address || '|' || availability || '|' || "
                              "(SELECT group_concat(service, '') FROM (SELECT service FROM "
                              "supported_services WHERE subscriber_id = subscribers.id ORDER "
                              "BY service)) FROM subscribers WHERE esn = x'0000000000000A01'")
                     .toString(),
            expectedRow);
    }

private:
    // Goes through the fixture on each call, because init() replaces the fixture for every test.
    Registry &registry() { return fixture->registry(); }

    std::unique_ptr<ServiceFixture> fixture;
    std::vector<Seen> seen;
    struct Ack
    {
        HostAddress address;
        quint16 port;
    };
    std::vector<Ack> acks;
};

// Runs the tests with an event loop but no GUI. The moc file is included below because the
// Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(tst_RegistrationRules)
#include "tst_registrationrules.moc"
