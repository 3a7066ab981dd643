// The registry's containers and the identifier text forms: orders, ties, address lookups and
// the texts operators read.

#include "IdentifierText.h"
#include "RadioIndex.h"
#include "Schedules.h"

#include <QTest>

using namespace TVL;

namespace {

// Decodes hex into a fixed-size byte array such as Esn or Suid. The array starts zeroed and the
// copy stops at the shorter length, so short text leaves trailing zero bytes and long text is cut
// off.
template <typename Array> Array fromHex(const char *hex)
{
    const QByteArray raw = QByteArray::fromHex(hex);
    Array out {};
    std::copy_n(
        raw.constData(), std::min<qsizetype>(raw.size(), qsizetype(out.size())), out.begin());
    return out;
}

RadioPointer radio(const char *esnHex)
{
    auto r = std::make_shared<RadioEntry>();
    r->esn = fromHex<Esn>(esnHex);
    return r;
}

} // namespace

// Each test builds its own index and records, but the memoised ESN texts outlive a single test, so
// the cache test may start with entries left by earlier ones.
class tst_Registry : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void esnOrderIsByUnsignedBytesFirstByteFirst()
    {
        // Signed bytes would fail here, as 0x80 would read as -128 and sort before 0x7F. The next
        // check fails if the eight bytes are compared as one little-endian integer.
        QVERIFY(fromHex<Esn>("7FFFFFFFFFFFFFFF") < fromHex<Esn>("8000000000000000"));
        QVERIFY(fromHex<Esn>("0000000000000001") < fromHex<Esn>("0100000000000000"));
        QVERIFY(!(fromHex<Esn>("FF00000000000000") < fromHex<Esn>("0FFFFFFFFFFFFFFF")));

        // Added in descending order, so the ascending result can only come from the comparison,
        // not from insertion.
        RadioIndex index;
        index.add(radio("8000000000000000"));
        index.add(radio("7FFFFFFFFFFFFFFF"));
        index.add(radio("0000000000000001"));
        QStringList order;
        for (const auto &entry : index.map())
            order.append(esnToString(entry.first));
        QCOMPARE(
            order, (QStringList { "0000000000000001", "7FFFFFFFFFFFFFFF", "8000000000000000" }));
        QVERIFY(!index.add(radio("8000000000000000"))); // the first one stays
    }

    void schedulesBreakEqualTimesByEsn()
    {
        RadioPointer high = radio("8000000000000000"), low = radio("7F00000000000000");
        // All times must be equal before the schedules are filled, so that only the ESN can decide
        // the order.
        for (const RadioPointer &r : { high, low }) {
            r->availability = Unconfirmed;
            r->lastDiscoveryAttempt = 5000;
            r->heartbeatExpiry = 9000;
        }
        DiscoverySchedule discovery { high, low };
        // An ordering by time alone would treat the two radios as the same key and keep just one.
        QCOMPARE(discovery.size(), size_t(2));
        QCOMPARE(*discovery.begin(), low);
        HeartbeatSchedule heartbeat { high, low };
        QCOMPARE(*heartbeat.begin(), low);

        // Lost waits 1800 s from its last probe, Unconfirmed 300 s.
        QCOMPARE(nextDiscoveryTime(*low), 5000 + 300000);
        low->availability = Lost;
        QCOMPARE(nextDiscoveryTime(*low), 5000 + 1800000);
        // Equals a last probe at 0 plus the 1800 s wait, in milliseconds.
        QCOMPARE(nextDiscoveryTime(RadioEntry()), 1800000); // never probed: due long ago
    }

    void holderIsTheSmallestEsnHoldingTheAddressInEitherSlot()
    {
        RadioIndex index;
        RadioPointer a = radio("0000000000000002"), b = radio("0000000000000001");
        // Set directly only because the radio is not in the index yet; after add, address changes
        // go through the index's setters.
        a->ipAddress = HostAddress(0x0A000001);
        index.add(a);
        QCOMPARE(index.holderOf(0x0A000001), a.get());
        index.add(b);
        index.setSecondaryAddress(*b, HostAddress(0x0A000001));
        // The smaller ESN wins although it came later and holds the address in its secondary slot.
        QCOMPARE(index.holderOf(0x0A000001), b.get());
        QCOMPARE(index.holderOf(0x0A000002), nullptr);

        // Moving and removing keep the index in step with the records.
        index.setSecondaryAddress(*b, HostAddress(0x0A000002));
        // The address falls back to the other radio, so the index must remember every holder, not
        // just the winning one.
        QCOMPARE(index.holderOf(0x0A000001), a.get());
        QCOMPARE(index.holderOf(0x0A000002), b.get());
        index.remove(b->esn);
        QCOMPARE(index.holderOf(0x0A000002), nullptr);
        index.setPrimaryAddress(*a, HostAddress());
        QCOMPARE(index.holderOf(0x0A000001), nullptr);
    }

    void deregistrationByAddressSkipsVersionOneRadios()
    {
        RadioIndex index;
        RadioPointer v1 = radio("0000000000000001"), v2 = radio("0000000000000002");
        v1->protocolVersion = 1;
        v2->protocolVersion = 2;
        // The version 1 radio has the smaller ESN, so picking the smallest holder without checking
        // versions would return the wrong one.
        v1->ipAddress = v2->secondaryIpAddress = HostAddress(0x0A000001);
        index.add(v1);
        index.add(v2);
        QCOMPARE(index.deregistrableAt(HostAddress(0x0A000001)), v2.get());
        // Changed without telling the index, so the lookup has to read the version at the time of
        // the call.
        v2->protocolVersion = 1;
        QCOMPARE(index.deregistrableAt(HostAddress(0x0A000001)), nullptr);
    }

    void sameAddressInBothSlotsIsIndexedTwice()
    {
        RadioIndex index;
        RadioPointer a = radio("0000000000000001");
        a->ipAddress = a->secondaryIpAddress = HostAddress(0x0A000001);
        index.add(a);
        // Clearing one slot must drop one index entry; a single entry shared by both slots would
        // vanish here.
        index.setSecondaryAddress(*a, HostAddress());
        QCOMPARE(index.holderOf(0x0A000001), a.get()); // still held by the primary slot
    }

    void esnText_data()
    {
        QTest::addColumn<QString>("hex");
        QTest::addColumn<QString>("text");
        QTest::newRow("mixed") << "F10123456789ABCD"
                               << "F10123456789ABCD";
        QTest::newRow("zero") << "0000000000000000"
                              << "0000000000000000";
        QTest::newRow("leading zeros") << "000A000000000001"
                                       << "000A000000000001";
        QTest::newRow("lower-case input") << "abcdef0102030405"
                                          << "ABCDEF0102030405";
    }
    void esnText()
    {
        QFETCH(QString, hex);
        QFETCH(QString, text);
        const Esn esn = fromHex<Esn>(hex.toLatin1().constData());
        QCOMPARE(esnToString(esn), text);
        QCOMPARE(esnToString(esn), text); // the memoised copy reads the same
    }

    void esnTextCacheIsBounded()
    {
        Esn esn {};
        for (quint32 i = 0; i < 4 * EsnTextCacheLimit; ++i) {
            // Fills only the first four bytes, in the host's byte order, giving a different ESN
            // each pass. The last i is 4 * EsnTextCacheLimit - 1; the text FFFF0300 expected below
            // is 0x3FFFF on a little-endian host, which fits a limit of 65536, so changing the
            // limit means changing that text.
            std::memcpy(esn.data(), &i, sizeof i);
            QCOMPARE(esnToString(esn).size(), 16);
        }
        QVERIFY(esnTextCacheSize() <= EsnTextCacheLimit);
        // Texts that replaced others in the cache read right, and so do the replaced ones.
        QCOMPARE(esnToString(esn), QString("FFFF030000000000"));
        // The loop leaves the last four bytes zero and so never forms this ESN.
        esn = Esn { 0, 0, 0, 0, 0, 0, 0, 1 };
        QCOMPARE(esnToString(esn), QString("0000000000000001"));
        QCOMPARE(esnToString(esn), QString("0000000000000001"));
    }

    void suidText_data()
    {
        QTest::addColumn<QString>("hex");
        QTest::addColumn<QString>("text");
        // The seven bytes split into 5, 3 and 6 hex digits: BEE00, 123, 000456. Leading zeros are
        // dropped in the text, unlike in an ESN's.
        QTest::newRow("fields") << "BEE00123000456"
                                << "{WACN: 0xBEE00, System: 0x123, Unit: 0x456}";
        QTest::newRow("zero") << "00000000000000"
                              << "{WACN: 0x0, System: 0x0, Unit: 0x0}";
        QTest::newRow("all ones") << "FFFFFFFFFFFFFF"
                                  << "{WACN: 0xFFFFF, System: 0xFFF, Unit: 0xFFFFFF}";
        // The third byte, F0, is shared: its high nibble is the last digit of WACN. In the next
        // row its low nibble is the first digit of System, giving 0xF00.
        QTest::newRow("nibble split") << "0000F000000001"
                                      << "{WACN: 0xF, System: 0x0, Unit: 0x1}";
        QTest::newRow("system low nibble") << "00000F00000000"
                                           << "{WACN: 0x0, System: 0xF00, Unit: 0x0}";
    }
    void suidText()
    {
        QFETCH(QString, hex);
        QFETCH(QString, text);
        QCOMPARE(suidToString(fromHex<Suid>(hex.toLatin1().constData())), text);
    }
};

QTEST_GUILESS_MAIN(tst_Registry)
#include "tst_registry.moc"
