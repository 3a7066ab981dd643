/*
 * Checks how datagrams from radios are decoded and how the header of an outgoing message is
 * encoded, byte by byte. Small builders put together magic, version, ESN, opcode, length and
 * payload, and the data functions pair the results with the expected outcome. Each decode goes
 * through the local helper, which hands decodeRadioDatagram a block of the exact size. A refused
 * datagram must give its text and leave the caller's ESN and services alone; an accepted one must
 * set the fields of the RadioDatagram, also when the same object is used again.
 */
#include "radio/RadioMessage.h"

#include <QtTest>

#include <vector>

using namespace TVL;

namespace {

const QByteArray SomeEsn = QByteArray::fromHex("0102030405060708");
// A zero ESN is a case of its own: a deregistration then goes by address, and an extended
// registration builds the ESN from its SUID.
const QByteArray ZeroEsn(8, '\0');
const QByteArray SomeSuid = QByteArray::fromHex("0123456789abcd");

// A datagram as a radio would send it; the length field says the payload size unless given.
QByteArray datagram(
    int version, const QByteArray &esn, int opcode, const QByteArray &payload, int lengthField = -1)
{
    // The length field is two bytes, low byte first: 265 is 0x0109 and goes out as 09 01. It can
    // differ from the payload on purpose, to show which of the two the decoder goes by.
    const int length = lengthField < 0 ? int(payload.size()) : lengthField;
    QByteArray bytes("TVLS");
    bytes += char(version);
    bytes += esn;
    bytes += char(opcode);
    bytes += char(length & 0xff);
    bytes += char(length >> 8);
    return bytes + payload;
}

QByteArray registration(int version, const QByteArray &esn, const QByteArray &services)
{
    // A count byte, then the codes: services 1, 2 and 3 become 03 01 02 03. Codes given as a
    // string literal end at the first zero byte, so rows with a code 0 pass fromHex instead.
    return datagram(version, esn, Registration, char(services.size()) + services);
}

QByteArray extendedRegistration(int version, const QByteArray &esn, const QByteArray &suid,
    char secondary, const QByteArray &services)
{
    // Seven bytes of SUID, the secondary byte and the count come before the codes, so n services
    // make a payload of 9 + n bytes and a datagram of 25 + n.
    return datagram(
        version, esn, ExtendedRegistration, suid + secondary + char(services.size()) + services);
}

QByteArray deregistration(int version, const QByteArray &esn)
{
    return datagram(version, esn, Deregistration, {});
}

// Decodes from a heap block of exactly size bytes, so a sanitizer build catches a read past what
// the socket delivered.
RadioRefusal decode(const QByteArray &bytes, qsizetype size, RadioDatagram &out)
{
    // A size of -1 stands for a failed read: the block is then empty, but the decoder still gets
    // the -1. The size must not be larger than that of bytes, or the copy would read past its end.
    const std::vector<quint8> exact(bytes.begin(), bytes.begin() + qMax<qsizetype>(size, 0));
    return decodeRadioDatagram(exact.data(), size, out);
}

template <std::size_t N> QByteArray toBytes(const std::array<quint8, N> &array)
{
    return QByteArray(reinterpret_cast<const char *>(array.data()), N);
}

} // namespace

class tst_RadioMessage : public QObject
{
    Q_OBJECT

private slots:
    void refused_data();
    void refused();
    void accepted_data();
    void accepted();
    void reusedDatagramKeepsItsServiceStorage();
    void encodeHeader_data();
    void encodeHeader();
};

void tst_RadioMessage::refused_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("text");

    const QString message1 = QStringLiteral("TVLS Protocol error: invalid message received (1)");
    const QString opcodeForVersion
        = QStringLiteral("TVLS Protocol error: invalid opcode for protocol version");
    const QString length = QStringLiteral("Protocol error: invalid length");
    const QString message2 = QStringLiteral("TVLS Protocol error: invalid message (2)");
    const auto row = [](const char *name, const QByteArray &bytes, const QString &text) {
        QTest::newRow(name) << bytes << int(bytes.size()) << text;
    };

    // One byte short of the 16-byte header.
    row("15 bytes", deregistration(1, SomeEsn).left(15), message1);
    row("empty", QByteArray(), message1);
    QTest::newRow("failed read") << deregistration(1, SomeEsn) << -1 << message1;
    row("magic in lower case", "tvls" + deregistration(1, SomeEsn).mid(4), message1);
    row("other magic", "TVLA" + deregistration(1, SomeEsn).mid(4), message1);
    row("version 0", deregistration(0, SomeEsn), message1);
    row("version 4", deregistration(4, SomeEsn), message1);
    row("version 255", registration(255, SomeEsn, "\x01"), message1);
    // 265 is one more than the largest payload, so the field alone refuses the datagram, though
    // its payload is a good one: count 1, service 2.
    row("length field 265, valid payload",
        datagram(1, SomeEsn, Registration, QByteArray::fromHex("0102"), 265), message1);
    // Read as a signed 16-bit number, 65535 would be -1 and pass the upper bound.
    row("length field 65535, valid payload", datagram(3, SomeEsn, Deregistration, {}, 0xffff),
        message1);
    // The version is looked at before the length: this payload has the wrong size as well.
    row("opcode 5 in version 1", extendedRegistration(1, SomeEsn, SomeSuid, 0, "\x01") + "x",
        opcodeForVersion);
    row("opcode 5 in version 1, valid length", extendedRegistration(1, SomeEsn, SomeSuid, 0, {}),
        opcodeForVersion);
    row("opcode 1 without payload", datagram(1, SomeEsn, Registration, {}), length);
    row("opcode 1, fewer services than counted",
        datagram(1, SomeEsn, Registration, QByteArray::fromHex("0201")), length);
    row("opcode 1, more services than counted",
        datagram(2, SomeEsn, Registration, QByteArray::fromHex("010102")), length);
    row("opcode 5 without payload", datagram(2, SomeEsn, ExtendedRegistration, {}), length);
    row("opcode 5 cut in its SUID", extendedRegistration(3, SomeEsn, SomeSuid, 0, {}).left(20),
        length);
    row("opcode 5, fewer services than counted",
        extendedRegistration(2, SomeEsn, SomeSuid, 0, "\x01\x02").chopped(1), length);
    row("opcode 5, more services than counted",
        extendedRegistration(3, SomeEsn, SomeSuid, 0, "\x01") + '\x02', length);
    // The field says 0, which would suit opcode 3, but one payload byte has arrived: the real size
    // decides.
    row("opcode 3 with payload", datagram(1, SomeEsn, Deregistration, QByteArray(1, '\0'), 0),
        length);
    row("opcode 3 with payload, zero ESN", datagram(2, ZeroEsn, Deregistration, "abc"), length);
    row("opcode 2 with its payload", datagram(3, SomeEsn, RegistrationAck, QByteArray(1, '\0')),
        message2);
    // The 253 opcodes that are not taken from a radio, each with an empty payload and spread over
    // versions 1 to 3: opcode 0 goes with version 1, opcode 4 with version 2.
    for (int opcode = 0; opcode <= 255; ++opcode) {
        if (opcode == Registration || opcode == Deregistration || opcode == ExtendedRegistration)
            continue;
        const QByteArray name = "opcode " + QByteArray::number(opcode);
        row(name.constData(), datagram(1 + opcode % 3, SomeEsn, opcode, {}), message2);
    }
}

void tst_RadioMessage::refused()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, size);
    QFETCH(QString, text);

    RadioDatagram out;
    // Marks that must survive: a refusal may not touch the ESN or the services the caller already
    // has.
    out.esn = { 9, 9, 9, 9, 9, 9, 9, 9 };
    out.services = { 2 };
    QCOMPARE(radioRefusalText(decode(bytes, size, out)), text);
    QCOMPARE(out.esn, (Esn { 9, 9, 9, 9, 9, 9, 9, 9 }));
    QCOMPARE(out.services, ServiceList { 2 });
}

void tst_RadioMessage::accepted_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArray>("esn");
    QTest::addColumn<int>("version");
    QTest::addColumn<QByteArray>("suid");
    QTest::addColumn<bool>("secondary");
    QTest::addColumn<QList<int>>("services");

    const QByteArray zeroSuid(7, '\0');
    const int reg = RadioDatagram::Register;

    QTest::newRow("registration") << registration(1, SomeEsn, "\x01\x02\x03") << reg << SomeEsn << 1
                                  << zeroSuid << false << QList<int> { 1, 2, 3 };
    // A plain registration comes out as version 1 whichever valid version it was sent with; an
    // extended one keeps its version 2 or 3.
    QTest::newRow("registration in version 2") << registration(2, SomeEsn, "\x03") << reg << SomeEsn
                                               << 1 << zeroSuid << false << QList<int> { 3 };
    QTest::newRow("registration in version 3") << registration(3, SomeEsn, "\x01") << reg << SomeEsn
                                               << 1 << zeroSuid << false << QList<int> { 1 };
    QTest::newRow("registration without services") << registration(1, SomeEsn, {}) << reg << SomeEsn
                                                   << 1 << zeroSuid << false << QList<int> {};
    QTest::newRow("registration keeps a zero ESN")
        << registration(2, ZeroEsn, "\x02") << reg << ZeroEsn << 1 << zeroSuid << false
        << QList<int> { 2 };
    // Codes 0 and 7 are dropped and the rest keep their order, repeats included: 0, 2, 7, 2, 3
    // gives 2, 2, 3.
    QTest::newRow("registration skips other codes")
        << registration(1, SomeEsn, QByteArray::fromHex("0002070203")) << reg << SomeEsn << 1
        << zeroSuid << false << QList<int> { 2, 2, 3 };
    QTest::newRow("length field 0 disagrees")
        << datagram(1, SomeEsn, Registration, QByteArray::fromHex("020103"), 0) << reg << SomeEsn
        << 1 << zeroSuid << false << QList<int> { 1, 3 };
    // 264 is the largest value let through, although the payload here is one byte.
    QTest::newRow("length field 264 disagrees")
        << datagram(3, SomeEsn, Registration, QByteArray::fromHex("00"), 264) << reg << SomeEsn << 1
        << zeroSuid << false << QList<int> {};

    QTest::newRow("extended, version 2")
        << extendedRegistration(2, SomeEsn, SomeSuid, 0, "\x01\x03") << reg << SomeEsn << 2
        << SomeSuid << false << QList<int> { 1, 3 };
    // The same byte makes the registration secondary in version 3.
    QTest::newRow("extended, version 2, secondary byte ignored")
        << extendedRegistration(2, SomeEsn, SomeSuid, 1, "\x01") << reg << SomeEsn << 2 << SomeSuid
        << false << QList<int> { 1 };
    QTest::newRow("extended, version 3, primary")
        << extendedRegistration(3, SomeEsn, SomeSuid, 0, "\x02") << reg << SomeEsn << 3 << SomeSuid
        << false << QList<int> { 2 };
    QTest::newRow("extended, version 3, secondary")
        << extendedRegistration(3, SomeEsn, SomeSuid, 1, "\x02") << reg << SomeEsn << 3 << SomeSuid
        << true << QList<int> { 2 };
    // 0x80 is not 1 and has its low bit clear, yet it means secondary just as 1 does.
    QTest::newRow("extended, version 3, secondary byte 0x80")
        << extendedRegistration(3, SomeEsn, SomeSuid, char(0x80), {}) << reg << SomeEsn << 3
        << SomeSuid << true << QList<int> {};
    QTest::newRow("extended without services")
        << extendedRegistration(2, SomeEsn, SomeSuid, 0, {}) << reg << SomeEsn << 2 << SomeSuid
        << false << QList<int> {};
    QTest::newRow("extended skips other codes")
        << extendedRegistration(3, SomeEsn, SomeSuid, 0, QByteArray::fromHex("0002070203")) << reg
        << SomeEsn << 3 << SomeSuid << false << QList<int> { 2, 2, 3 };
    QTest::newRow("extended, zero ESN takes F1 and the SUID")
        << extendedRegistration(2, ZeroEsn, SomeSuid, 0, {}) << reg
        << QByteArray::fromHex("f10123456789abcd") << 2 << SomeSuid << false << QList<int> {};
    // One set byte is enough to keep the ESN, so the zero test has to cover all eight bytes.
    QTest::newRow("extended, ESN with only its last byte set")
        << extendedRegistration(3, QByteArray::fromHex("0000000000000001"), SomeSuid, 0, {}) << reg
        << QByteArray::fromHex("0000000000000001") << 3 << SomeSuid << false << QList<int> {};

    QByteArray all255;
    QList<int> taken;
    for (int i = 0; i < 255; ++i) {
        // Codes 0 to 4 in turn, 51 of each; 1 to 3 are kept, so 153 services are expected.
        all255 += char(i % 5);
        if (i % 5 >= 1 && i % 5 <= 3)
            taken << i % 5;
    }
    const QByteArray largest = extendedRegistration(3, SomeEsn, SomeSuid, 1, all255);
    // 16 header bytes, 7 of SUID, the secondary byte, the count and 255 codes add up to 280.
    Q_ASSERT(largest.size() == RadioMaxDatagram);
    QTest::newRow("extended with 255 services fills 280 bytes")
        << largest << reg << SomeEsn << 3 << SomeSuid << true << taken;
    // The read takes 280 bytes, which is all the codec is given.
    QTest::newRow("bytes beyond 280 are lost in the read")
        << largest + "trailing" << reg << SomeEsn << 3 << SomeSuid << true << taken;

    QTest::newRow("deregistration by ESN")
        << deregistration(1, SomeEsn) << int(RadioDatagram::DeregisterByEsn) << SomeEsn << 1
        << zeroSuid << false << QList<int> {};
    // The ESN stays zero and the version stays 3, where a plain registration would report version
    // 1.
    QTest::newRow("deregistration by address")
        << deregistration(3, ZeroEsn) << int(RadioDatagram::DeregisterByAddress) << ZeroEsn << 3
        << zeroSuid << false << QList<int> {};
    QTest::newRow("deregistration, length field disagrees")
        << datagram(2, SomeEsn, Deregistration, {}, 12) << int(RadioDatagram::DeregisterByEsn)
        << SomeEsn << 2 << zeroSuid << false << QList<int> {};
}

void tst_RadioMessage::accepted()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, command);
    QFETCH(QByteArray, esn);
    QFETCH(int, version);
    QFETCH(QByteArray, suid);
    QFETCH(bool, secondary);
    QFETCH(QList<int>, services);

    RadioDatagram out;
    const RadioRefusal refusal
        = decode(bytes, qMin<qsizetype>(bytes.size(), RadioMaxDatagram), out);
    // Comparing texts and not the enumerators lets a failure show why the datagram was refused.
    QCOMPARE(radioRefusalText(refusal), QString());
    QCOMPARE(int(out.command), command);
    QCOMPARE(toBytes(out.esn), esn);
    QCOMPARE(out.protocolVersion, version);
    QCOMPARE(toBytes(out.suid), suid);
    QCOMPARE(out.secondary, secondary);
    QCOMPARE(QList<int>(out.services.begin(), out.services.end()), services);
}

// A manager keeps one RadioDatagram for all datagrams; each decode must replace, not add to,
// the fields and reuse the service storage.
void tst_RadioMessage::reusedDatagramKeepsItsServiceStorage()
{
    RadioDatagram out;
    // 29 bytes: 25 and four services. The ESN is zero here, so the next datagram has a value to
    // replace in each field: a derived ESN, a SUID, the secondary flag and four services.
    QCOMPARE(decode(extendedRegistration(3, ZeroEsn, SomeSuid, 1, "\x01\x02\x03\x01"), 29, out),
        RadioRefusal::None);
    const qint32 *storage = out.services.data();

    const QByteArray second = registration(2, SomeEsn, "\x03");
    QCOMPARE(decode(second, second.size(), out), RadioRefusal::None);
    QCOMPARE(out.services, ServiceList { 3 });
    // The same address shows that the shorter list went into the storage already there.
    QVERIFY(out.services.data() == storage);
    QCOMPARE(toBytes(out.esn), SomeEsn);
    // A plain registration carries no SUID and no secondary byte, so both have to be cleared.
    QCOMPARE(out.suid, Suid {});
    QVERIFY(!out.secondary);

    QCOMPARE(decode(deregistration(3, SomeEsn), 16, out), RadioRefusal::None);
    QVERIFY(out.services.empty());
    QCOMPARE(out.command, RadioDatagram::DeregisterByEsn);
}

void tst_RadioMessage::encodeHeader_data()
{
    QTest::addColumn<int>("opcode");
    QTest::addColumn<int>("payloadLength");
    QTest::addColumn<int>("version");
    QTest::addColumn<QByteArray>("header");

    QTest::newRow("discovery") << int(Discovery) << 0 << 2
                               << QByteArray::fromHex("54564c53 02 0102030405060708 04 0000");
    QTest::newRow("registration ack") << int(
        RegistrationAck) << 1 << 1 << QByteArray::fromHex("54564c53 01 0102030405060708 02 0100");
    // 0x0103 doesn't fit the one version byte, and 03 is what is left.
    QTest::newRow("version's low byte") << int(
        Discovery) << 0 << 0x0103 << QByteArray::fromHex("54564c53 03 0102030405060708 04 0000");
    // 264 is 0x0108, so the low byte 08 comes before 01.
    QTest::newRow("largest payload, little-endian length")
        << int(RegistrationAck) << RadioMaxPayload << 3
        << QByteArray::fromHex("54564c53 03 0102030405060708 02 0801");
}

void tst_RadioMessage::encodeHeader()
{
    QFETCH(int, opcode);
    QFETCH(int, payloadLength);
    QFETCH(int, version);
    QFETCH(QByteArray, header);

    RadioMessage message;
    // Fills the payload with a known byte, so the last comparison shows that the encoder wrote the
    // header only.
    std::fill(message.data.begin() + RadioHeaderSize, message.data.end(), 0xa5);
    Esn esn;
    std::copy(SomeEsn.begin(), SomeEsn.end(), esn.begin());

    // The returned size covers header and payload, although the encoder is given only the
    // payload's length and not its bytes.
    QCOMPARE(encodeRadioHeader(message, quint8(opcode), quint16(payloadLength), version, esn),
        RadioHeaderSize + payloadLength);
    QCOMPARE(toBytes(message.data).left(RadioHeaderSize), header);
    QCOMPARE(toBytes(message.data).mid(RadioHeaderSize), QByteArray(RadioMaxPayload, char(0xa5)));
}

QTEST_GUILESS_MAIN(tst_RadioMessage)
#include "tst_radiomessage.moc"
