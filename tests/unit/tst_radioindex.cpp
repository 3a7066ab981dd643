// The registry's index: ESN order, address holders and the lookups of deregistration by address.

#include "HexRecords.h"
#include "base/IdentifierText.h"
#include "registry/RadioIndex.h"

#include <QTest>

using namespace TVL;

class tst_RadioIndex : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void esnOrderIsByUnsignedBytesFirstByteFirst()
    {
        // Comparing signed bytes would put 0x80 before 0x7F, and comparing from the last byte
        // would turn the next pair round.
        QVERIFY(fromHex<Esn>("7FFFFFFFFFFFFFFF") < fromHex<Esn>("8000000000000000"));
        QVERIFY(fromHex<Esn>("0000000000000001") < fromHex<Esn>("0100000000000000"));
        QVERIFY(!(fromHex<Esn>("FF00000000000000") < fromHex<Esn>("0FFFFFFFFFFFFFFF")));

        RadioIndex index;
        // Added from largest to smallest, so the order found below can't come from the order of
        // insertion.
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

    void holderIsTheSmallestEsnHoldingTheAddressInEitherSlot()
    {
        RadioIndex index;
        RadioPointer a = radio("0000000000000002"), b = radio("0000000000000001");
        a->primary.ipAddress = HostAddress(0x0A000001);
        index.add(a);
        QCOMPARE(index.holderOf(0x0A000001), a.get());
        index.add(b);
        index.setSecondaryAddress(*b, HostAddress(0x0A000001));
        QCOMPARE(index.holderOf(0x0A000001), b.get());
        QCOMPARE(index.holderOf(0x0A000002), nullptr);

        // Moving and removing keep the index in step with the records.
        index.setSecondaryAddress(*b, HostAddress(0x0A000002));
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
        // The version 1 radio has the smaller ESN and comes first among the holders, so the answer
        // v2 shows that the lookup goes on past it.
        v1->primary.ipAddress = v2->secondary.ipAddress = HostAddress(0x0A000001);
        index.add(v1);
        index.add(v2);
        QCOMPARE(index.deregistrableAt(HostAddress(0x0A000001)), v2.get());
        // Set on the record without telling the index: the version has to be read at each lookup,
        // not when the radio is added.
        v2->protocolVersion = 1;
        QCOMPARE(index.deregistrableAt(HostAddress(0x0A000001)), nullptr);
    }

    void sameAddressInBothSlotsIsIndexedTwice()
    {
        RadioIndex index;
        RadioPointer a = radio("0000000000000001");
        a->primary.ipAddress = a->secondary.ipAddress = HostAddress(0x0A000001);
        index.add(a);
        // Clearing one slot may take out only that slot's entry; dropping both entries of the
        // radio at this address would lose the primary one.
        index.setSecondaryAddress(*a, HostAddress());
        QCOMPARE(index.holderOf(0x0A000001), a.get()); // still held by the primary slot
    }
};

QTEST_GUILESS_MAIN(tst_RadioIndex)
#include "tst_radioindex.moc"
