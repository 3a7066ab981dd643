// The text forms of ESNs and SUIDs that operators read in the log.

#include "HexRecords.h"
#include "base/IdentifierText.h"

#include <QTest>

#include <cstring>

using namespace TVL;

// Checks esnToString() and suidToString() against fixed texts. Rows give an identifier as hex
// digits, which fromHex() turns into the binary value before it is formatted. ESN texts go through
// a cache that outlives a single call, so the ESN tests repeat lookups and one of them offers far
// more values than the cache may hold.
class tst_IdentifierText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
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
        // The temporary from toLatin1() lives to the end of this statement, so the pointer is good
        // for the call but must not be kept.
        const Esn esn = fromHex<Esn>(hex.toLatin1().constData());
        QCOMPARE(esnToString(esn), text);
        QCOMPARE(esnToString(esn), text); // the memoised copy reads the same
    }

    void esnTextCacheIsBounded()
    {
        Esn esn {};
        for (quint32 i = 0; i < 4 * EsnTextCacheLimit; ++i) {
            // Only the first four bytes change, in the machine's byte order. The text
            // FFFF030000000000 expected below needs a last i of 0x0003FFFF, which ties the test to
            // a limit of 65536 and a little-endian host.
            std::memcpy(esn.data(), &i, sizeof i);
            QCOMPARE(esnToString(esn).size(), 16);
        }
        QVERIFY(esnTextCacheSize() <= EsnTextCacheLimit);
        // Texts that replaced others in the cache read right, and so do the replaced ones.
        QCOMPARE(esnToString(esn), QString("FFFF030000000000"));
        // The loop left the last byte at 0, so this value has not been asked for there; the second
        // call repeats it.
        esn = Esn { 0, 0, 0, 0, 0, 0, 0, 1 };
        QCOMPARE(esnToString(esn), QString("0000000000000001"));
        QCOMPARE(esnToString(esn), QString("0000000000000001"));
    }

    void suidText_data()
    {
        QTest::addColumn<QString>("hex");
        QTest::addColumn<QString>("text");
        QTest::newRow("fields") << "BEE00123000456"
                                << "{WACN: 0xBEE00, System: 0x123, Unit: 0x456}";
        QTest::newRow("zero") << "00000000000000"
                              << "{WACN: 0x0, System: 0x0, Unit: 0x0}";
        QTest::newRow("all ones") << "FFFFFFFFFFFFFF"
                                  << "{WACN: 0xFFFFF, System: 0xFFF, Unit: 0xFFFFFF}";
        // The 14 digits split 5, 3 and 6, so the third byte is shared: here F0 gives its high half
        // to WACN as the last digit, and in the next row 0F gives its low half to System as the
        // first, hence 0xF00.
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

QTEST_GUILESS_MAIN(tst_IdentifierText)
#include "tst_identifiertext.moc"
