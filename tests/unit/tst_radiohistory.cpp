// The ring of recent changes behind the console's page of one radio: what each change is read
// as, that nothing shows before its group commits, and the bound with each radio's order.

#include "HexRecords.h"
#include "ManualClock.h"
#include "console/RadioHistory.h"
#include "registry/Outbox.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

using namespace TVL;
using namespace Qt::StringLiterals;

namespace {

// The group being filled goes to the store and commits.
void commit(Outbox &outbox)
{
    // The hand-over has to come first: releaseCommitted lets out only a group that was handed over
    // before, so in the other order the changes just made would stay hidden.
    outbox.handOver();
    outbox.releaseCommitted();
}

// Joins each event's kind name and text into one string, so a single comparison covers kind,
// wording and order, and a failure prints readable text.
QStringList kindsAndTexts(const std::vector<RadioHistory::Event> &events)
{
    QStringList out;
    for (const RadioHistory::Event &event : events)
        out.append(RadioHistory::kindName(event.kind) + u": "_s + event.text);
    return out;
}

} // namespace

class tst_RadioHistory : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readsEachChangeAgainstTheRadiosLastEntry()
    {
        Outbox outbox;
        ManualClock clock;
        RadioHistory history(outbox, clock);
        RadioEntry radio;
        radio.esn = fromHex<Esn>("0a0b0c0d0e0f1011");
        // Changes the one shared entry and reports it. An address of 0 becomes a null HostAddress,
        // meaning no registration in that slot. The clock moves on after the report, so the first
        // change is stamped with start itself.
        const auto change = [&](Availability availability, quint32 primary, quint32 secondary = 0) {
            radio.availability = availability;
            radio.primary.ipAddress = primary ? HostAddress(primary) : HostAddress();
            radio.secondary.ipAddress = secondary ? HostAddress(secondary) : HostAddress();
            history.radioChanged(radio);
            clock.advance(1000);
        };
        const qint64 start = clock.now;
        change(Registered, 0x0A000001);
        change(Registered, 0x0A000001); // a renewal
        // The same registration at another address is read as moved, while the renewal above, with
        // nothing changed, is read as registered again.
        change(Registered, 0x0A000002);
        change(Unconfirmed, 0x0A000002);
        // One attempt is already counted, so the probe now due is the second and its text says
        // probe 2.
        radio.numDiscoveryAttempts = 1;
        history.probeDue(radio);
        clock.advance(1000);
        change(Lost, 0x0A000002);
        change(Lost, 0x0A000002, 0xC0A80001);
        change(Lost, 0x0A000002, 0xC0A80002);
        change(Lost, 0x0A000002);
        change(Deregistered, 0);
        QVERIFY2(history.of(radio.esn).empty(), "shown before its group committed");
        commit(outbox);

        const std::vector<RadioHistory::Event> events = history.of(radio.esn);
        QCOMPARE(kindsAndTexts(events),
            (QStringList { u"deregistered: Registration from address 10.0.0.2 ended"_s,
                u"deregistered: Secondary registration from address 192.168.0.2 ended"_s,
                u"moved: Secondary registration moved from address 192.168.0.1 to 192.168.0.2"_s,
                u"registered: Secondary registration with address 192.168.0.1"_s,
                u"state: Lost at address 10.0.0.2"_s,
                u"probed: Discovery probe 2 sent to 10.0.0.2"_s,
                u"state: Unconfirmed at address 10.0.0.2"_s,
                u"moved: Registration moved from address 10.0.0.1 to 10.0.0.2"_s,
                u"registered: Registration with address 10.0.0.1"_s,
                u"registered: Registration with address 10.0.0.1"_s }));
        // The newest event stands first, so the oldest is at the back. Nine steps of 1000 lie
        // between the two: eight changes and the probe.
        QCOMPARE(events.back().time, start);
        QCOMPARE(events.front().time, start + 9000);
        QVERIFY(history.of(fromHex<Esn>("0a0b0c0d0e0f1012")).empty());

        const QJsonObject first = RadioHistory::toJson(events).first().toObject();
        QCOMPARE(first.value(u"kind"_s).toString(), u"deregistered"_s);
        QCOMPARE(first.value(u"time"_s).toInteger(), start + 9000);
    }

    void waitsForEachGroupsCommit()
    {
        Outbox outbox;
        ManualClock clock;
        RadioHistory history(outbox, clock);
        RadioEntry radio;
        radio.esn = fromHex<Esn>("0000000000000001");
        radio.availability = Registered;
        radio.primary.ipAddress = HostAddress(0x0A000001);
        history.radioChanged(radio);
        // The hand-over closes the group with the first change. The move below falls into the next
        // one, so the first release may show one event and only the later commit the other.
        outbox.handOver();
        radio.primary.ipAddress = HostAddress(0x0A000002);
        history.radioChanged(radio); // the next group, still filling
        QCOMPARE(history.size(), 0);
        outbox.releaseCommitted();
        QCOMPARE(history.of(radio.esn).size(), size_t(1));
        commit(outbox);
        QCOMPARE(history.of(radio.esn).size(), size_t(2));
        QCOMPARE(history.of(radio.esn).front().kind, RadioHistory::Kind::Moved);
    }

    // Radios whose changes interleave in a ring much smaller than them: each radio's entries
    // are those of its changes among the last capacity, newest first.
    void keepsTheLastEntriesAndEachRadiosOrder_data()
    {
        QTest::addColumn<int>("capacity");
        QTest::addColumn<int>("changes");
        QTest::newRow("not yet full") << 16 << 10;
        QTest::newRow("just full") << 16 << 16;
        // 200 changes in 7 places go round the ring more than 28 times.
        QTest::newRow("wrapped many times") << 7 << 200;
        QTest::newRow("one entry") << 1 << 5;
    }

    void keepsTheLastEntriesAndEachRadiosOrder()
    {
        QFETCH(int, capacity);
        QFETCH(int, changes);
        Outbox outbox;
        ManualClock clock;
        RadioHistory history(outbox, clock, capacity);
        std::vector<std::pair<Esn, qint64>> made;
        for (int i = 0; i < changes; ++i) {
            RadioEntry radio;
            // Five radios in an uneven rhythm, so that some leave the ring entirely.
            radio.esn = Esn { 0, 0, 0, 0, 0, 0, 0, quint8((i * i + i / 3) % 5) };
            radio.availability = Registered;
            radio.primary.ipAddress = HostAddress(0x0A000000 + quint32(i));
            history.radioChanged(radio);
            made.emplace_back(radio.esn, clock.now);
            clock.advance(10);
            // Commits after changes 0, 3, 6 and so on, so groups of one and of three reach the
            // ring. With 5 changes the last of these commits is after change 3, and change 4 waits
            // for the one behind the loop.
            if (i % 3 == 0)
                commit(outbox);
        }
        commit(outbox);
        QCOMPARE(history.size(), std::min(capacity, changes));
        QCOMPARE(history.capacity(), capacity);
        for (quint8 n = 0; n < 5; ++n) {
            const Esn esn { 0, 0, 0, 0, 0, 0, 0, n };
            std::vector<qint64> expected;
            // Walks back over the last size() changes. The condition reads i before it is lowered:
            // with 200 changes and 7 kept, the body sees 199 down to 193. A radio with none of
            // these expects an empty list.
            for (size_t i = made.size(); i-- > made.size() - size_t(history.size());)
                if (made[i].first == esn)
                    expected.push_back(made[i].second);
            std::vector<qint64> times;
            for (const RadioHistory::Event &event : history.of(esn))
                times.push_back(event.time);
            QCOMPARE(times, expected);
        }
    }
};

QTEST_GUILESS_MAIN(tst_RadioHistory)
#include "tst_radiohistory.moc"
