/*
 * Checks both directions of the TVLA byte stream: the RadioStatus messages written for
 * applications, and the events ApplicationStreamReader makes of the bytes they send. The reader
 * tests assemble messages with header() and message(), pass them in chunks through feed(), and
 * compare the events as text, so that a mismatch is readable. Because the reader carries
 * unfinished messages from one chunk to the next, they also look at what stays buffered. The last
 * test fixes the log severity and wording of each error event.
 */
#include "application/ApplicationMessage.h"
#include "application/ApplicationStreamReader.h"
#include "qtservice/QtService.h"

#include <QtTest>

using namespace TVL;
using Event = ApplicationStreamReader::Event;

Q_DECLARE_METATYPE(TVL::RadioEntry)

namespace {

// Takes each part separately, so a test can write a header that must be refused, or one whose
// length promises a payload that does not follow.
QByteArray header(const QByteArray &magic, int version, int type, int length)
{
    QByteArray bytes = magic;
    bytes += char(version);
    bytes += char(type);
    // Low byte first: 278 is written as 16 01.
    bytes += char(length & 0xff);
    bytes += char(length >> 8);
    return bytes;
}

QByteArray message(int version, int type, const QByteArray &payload)
{
    return header("TVLA", version, type, int(payload.size())) + payload;
}

// Rediscovery requests for two radios; their addresses travel little-endian.
const QByteArray RequestA
    = message(4, RediscoveryRequest, QByteArray::fromHex("0102030405060708 0201a8c0"));
// The bytes 02 01 a8 c0 of the request read as the number c0a80102, that is 192.168.1.2.
const QString RediscoveredA = QStringLiteral("Rediscovery 0102030405060708 c0a80102");
const QByteArray RequestB
    = message(4, RediscoveryRequest, QByteArray::fromHex("f1a0b0c0d0e0f000 04030201"));
// The number is printed without leading zeros, so 01020304 appears as 1020304.
const QString RediscoveredB = QStringLiteral("Rediscovery f1a0b0c0d0e0f000 1020304");

QString describe(const ApplicationStreamReader &reader, Event event)
{
    switch (event) {
    case Event::None:
        return QStringLiteral("None");
    case Event::Rediscovery: {
        // ESN and address are kept in the reader, not in the event, so feed() describes each event
        // before it takes the next one.
        const Esn esn = reader.rediscoveryEsn();
        return QStringLiteral("Rediscovery %1 %2")
            .arg(QByteArray(reinterpret_cast<const char *>(esn.data()), esn.size()).toHex(),
                QString::number(reader.rediscoveryAddress(), 16));
    }
    case Event::InvalidHeader:
        return QStringLiteral("InvalidHeader");
    case Event::VersionNotSupported:
        return QStringLiteral("VersionNotSupported");
    case Event::InvalidPayloadLength:
        return QStringLiteral("InvalidPayloadLength");
    case Event::InvalidType:
        return QStringLiteral("InvalidType");
    }
    // Reached only by a value outside the enumeration. With no default label above, a compiler can
    // warn when a new event is not handled.
    return QString();
}

// Feeds the chunks one by one and takes every whole item after each, as the manager does.
QStringList feed(ApplicationStreamReader &reader, const QList<QByteArray> &chunks)
{
    QStringList events;
    for (const QByteArray &chunk : chunks) {
        reader.append(chunk.constData(), chunk.size());
        // None ends the round whether the buffer is empty or holds an unfinished message; the
        // tests tell the two apart with bufferedBytes().
        for (Event event = reader.next(); event != Event::None; event = reader.next())
            events << describe(reader, event);
    }
    return events;
}

RadioEntry primaryRadio()
{
    // The plain case the rows start from: no services and no secondary registration. Each row
    // changes only what it is about, and the bytes of ESN and SUID differ from each other, so a
    // field in the wrong place or order shows.
    RadioEntry radio;
    radio.esn = { 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08 };
    radio.protocolVersion = 3;
    radio.primary.suid = { 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd };
    radio.primary.ipAddress = HostAddress(0x0a000001);
    radio.availability = Registered;
    return radio;
}

} // namespace

class tst_ApplicationMessage : public QObject
{
    Q_OBJECT

private slots:
    void radioStatus_data();
    void radioStatus();
    void appendKeepsWhatIsThere();

    void stream_data();
    void stream();
    void streamSplitAnywhere();
    void validMessagesAreCounted();
    void partialMessageSurvivesCompaction();
    void timeOutOncePerIncompleteMessage();
    void eventLogging_data();
    void eventLogging();
};

void tst_ApplicationMessage::radioStatus_data()
{
    QTest::addColumn<RadioEntry>("radio");
    QTest::addColumn<QByteArray>("expected");

    // The shortest payload is 22 bytes, hence 16 00: ESN 8, SUID 7, secondary flag 1, address 4,
    // state 1, service count 1.
    QTest::newRow("primary without services")
        << primaryRadio()
        << QByteArray::fromHex("54564c41 04 01 1600 0102030405060708 0123456789abcd 00 "
                               "0100000a 03 00");

    RadioEntry withServices = primaryRadio();
    withServices.availability = Unconfirmed;
    // Unsorted and with a duplicate on purpose: the codes must go out as stored, and the count is
    // 4, not 3. The length grows to 26, or 1a.
    withServices.primary.services = { 1, 3, 3, 2 };
    QTest::newRow("primary with services")
        << withServices
        << QByteArray::fromHex("54564c41 04 01 1a00 0102030405060708 0123456789abcd 00 "
                               "0100000a 02 04 01030302");

    RadioEntry secondary = primaryRadio();
    // The entry is Lost, yet the expected state byte is 03, the same as for a Registered radio:
    // while there is a secondary registration, it decides the state as well as the SUID, address
    // and services.
    secondary.availability = Lost;
    secondary.primary.services = { 1 };
    secondary.secondary.suid = { 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10 };
    secondary.secondary.ipAddress = HostAddress(0x0a000009);
    secondary.secondary.services = { 2, 3 };
    QTest::newRow("secondary hides primary")
        << secondary
        << QByteArray::fromHex("54564c41 04 01 1800 0102030405060708 0a0b0c0d0e0f10 01 "
                               "0900000a 03 02 0203");

    RadioEntry deregistered = primaryRadio();
    // Only the address and the state become zero; the SUID is still sent.
    deregistered.primary.ipAddress = HostAddress();
    deregistered.availability = Deregistered;
    QTest::newRow("deregistered") << deregistered
                                  << QByteArray::fromHex(
                                         "54564c41 04 01 1600 0102030405060708 0123456789abcd 00 "
                                         "00000000 00 00");

    RadioEntry dotted = primaryRadio();
    dotted.primary.ipAddress = HostAddress(0xc0a80102); // 192.168.1.2
    QTest::newRow("address byte order")
        << dotted
        << QByteArray::fromHex("54564c41 04 01 1600 0102030405060708 0123456789abcd 00 "
                               "0201a8c0 03 00");

    // The service count is a single byte, so 255 is the most it can express. The payload is then
    // 22 + 255 = 277 bytes, written 15 01, which is also the longest the stream tests expect the
    // reader to accept.
    RadioEntry largest = primaryRadio();
    largest.primary.services.assign(255, 1);
    QTest::newRow("255 services") << largest
                                  << QByteArray::fromHex(
                                         "54564c41 04 01 1501 0102030405060708 0123456789abcd 00 "
                                         "0100000a 03 ff")
            + QByteArray(255, '\x01');
}

void tst_ApplicationMessage::radioStatus()
{
    QFETCH(RadioEntry, radio);
    QFETCH(QByteArray, expected);

    QByteArray message;
    appendRadioStatus(message, radio);
    // Compared as spaced hex, so that a failure shows which byte differs.
    QCOMPARE(message.toHex(' '), expected.toHex(' '));
}

void tst_ApplicationMessage::appendKeepsWhatIsThere()
{
    // Differs in ESN and in length from the first radio, so swapped or overlapping messages cannot
    // compare equal.
    RadioEntry other = primaryRadio();
    other.esn[0] = 0xff;
    other.primary.services = { 3 };

    QByteArray alone, otherAlone;
    appendRadioStatus(alone, primaryRadio());
    appendRadioStatus(otherAlone, other);
    QByteArray out("queued");
    appendRadioStatus(out, primaryRadio());
    appendRadioStatus(out, other);
    // The bytes already queued must stay in front, and each message must come out as it does when
    // written alone.
    QCOMPARE(out, "queued" + alone + otherAlone);
}

void tst_ApplicationMessage::stream_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<QStringList>("events");
    // The bytes still held once all chunks are fed and all events taken.
    QTest::addColumn<int>("buffered");
    QTest::addColumn<bool>("incomplete");

    const QByteArray twelve(12, 'x');
    const QString invalidHeader = QStringLiteral("InvalidHeader");
    const QString invalidType = QStringLiteral("InvalidType");
    const QString invalidLength = QStringLiteral("InvalidPayloadLength");
    const QString version = QStringLiteral("VersionNotSupported");
    using Chunks = QList<QByteArray>;

    QTest::newRow("two messages in one chunk")
        << Chunks { RequestA + RequestB } << QStringList { RediscoveredA, RediscoveredB } << 0
        << false;
    QTest::newRow("header split in two") << Chunks { RequestA.left(5), RequestA.mid(5) }
                                         << QStringList { RediscoveredA } << 0 << false;
    QTest::newRow("header incomplete")
        << Chunks { RequestA.left(7) } << QStringList {} << 7 << true;
    // A request is 20 bytes long, so the second one lacks just its last byte and nothing may be
    // reported for it.
    QTest::newRow("payload incomplete")
        << Chunks { RequestA + RequestB.left(19) } << QStringList { RediscoveredA } << 19 << true;

    // A refused header gives up its 8 bytes only; what follows is read as the next header.
    QTest::newRow("wrong magic") << Chunks { header("TVLS", 4, 2, 12) + RequestA }
                                 << QStringList { invalidHeader, RediscoveredA } << 0 << false;
    QTest::newRow("magic in lower case")
        << Chunks { header("tvla", 4, 3, 0) + RequestA }
        << QStringList { invalidHeader, RediscoveredA } << 0 << false;
    // The refused header announces 12 bytes, but the 11 byte message after it must still be
    // recognised. Skipping the announced payload would swallow it and leave the reader waiting.
    QTest::newRow("version 5 drops only the header")
        << Chunks { header("TVLA", 5, 2, 12) + message(4, 4, "abc") }
        << QStringList { invalidHeader, invalidType } << 0 << false;
    // The error comes at once, though only 3 of the 12 announced bytes are there; those 3 count as
    // the start of a new header.
    QTest::newRow("version 5 waits for no payload")
        << Chunks { header("TVLA", 5, 2, 12) + RequestA.left(3) } << QStringList { invalidHeader }
        << 3 << true;
    // One past the longest accepted payload, so it is treated like a wrong header: 8 bytes go, and
    // the request right behind them is read.
    QTest::newRow("length 278 rejected")
        << Chunks { header("TVLA", 4, 3, 278) + RequestA }
        << QStringList { invalidHeader, RediscoveredA } << 0 << false;
    // The longest accepted payload. An application may not send this type, but the message is well
    // formed, so all of it is consumed before the next one is read.
    QTest::newRow("length 277 accepted")
        << Chunks { message(4, RadioStatus, QByteArray(277, 'x')) + RequestA }
        << QStringList { invalidType, RediscoveredA } << 0 << false;

    // An older version is refused only after its payload has been taken, unlike version 5 above.
    // If the payload stayed, its first 8 bytes would show up as an invalid header.
    QTest::newRow("version 3 takes its payload")
        << Chunks { message(3, RediscoveryRequest, twelve) + RequestB }
        << QStringList { version, RediscoveredB } << 0 << false;
    QTest::newRow("version 0") << Chunks { message(0, NoOperation, {}) } << QStringList { version }
                               << 0 << false;
    // The error waits until the message is whole; with 2 of its 12 payload bytes there is no event
    // yet.
    QTest::newRow("version 3 waits for its payload")
        << Chunks { message(3, RediscoveryRequest, twelve).left(10) } << QStringList {} << 10
        << true;

    // The length must be exactly 12. Whether one byte short, one byte long or empty, the message
    // is consumed as a whole, so the request behind it is still found.
    QTest::newRow("rediscovery with 11 bytes")
        << Chunks { message(4, RediscoveryRequest, twelve.left(11)) + RequestB }
        << QStringList { invalidLength, RediscoveredB } << 0 << false;
    QTest::newRow("rediscovery with 13 bytes")
        << Chunks { message(4, RediscoveryRequest, twelve + 'y') + RequestB }
        << QStringList { invalidLength, RediscoveredB } << 0 << false;
    QTest::newRow("rediscovery without payload")
        << Chunks { message(4, RediscoveryRequest, {}) + RequestA }
        << QStringList { invalidLength, RediscoveredA } << 0 << false;

    // The values next to the two accepted types and the largest a byte can hold. Type 1 is
    // RadioStatus, which is sent to applications and not taken from them.
    for (int type : { 0, 1, 4, 255 }) {
        const QByteArray name = "type " + QByteArray::number(type);
        QTest::newRow(name.constData()) << Chunks { message(4, type, "xy") + RequestA }
                                        << QStringList { invalidType, RediscoveredA } << 0 << false;
    }
    // feed() stops at the first None, so the request is only seen if next() itself goes past the
    // NoOperation instead of returning None for it.
    QTest::newRow("no operation, empty") << Chunks { message(4, NoOperation, {}) + RequestA }
                                         << QStringList { RediscoveredA } << 0 << false;
    QTest::newRow("no operation, 277 bytes")
        << Chunks { message(4, NoOperation, QByteArray(277, 'z')) + RequestA }
        << QStringList { RediscoveredA } << 0 << false;
    // Even a message that causes no event is held until its payload is complete: 12 of 20 bytes
    // are here.
    QTest::newRow("no operation waits for its payload")
        << Chunks { message(4, NoOperation, twelve).left(12) } << QStringList {} << 12 << true;
}

void tst_ApplicationMessage::stream()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QStringList, events);
    QFETCH(int, buffered);
    QFETCH(bool, incomplete);

    ApplicationStreamReader reader;
    QCOMPARE(feed(reader, chunks), events);
    QCOMPARE(reader.bufferedBytes(), buffered);
    QCOMPARE(reader.hasIncompleteMessage(), incomplete);
}

// What tells a connection that errs now and then from one that sends nothing else: NoOperations
// count, though they are no event, and so do requests; errors and unfinished messages do not.
void tst_ApplicationMessage::validMessagesAreCounted()
{
    ApplicationStreamReader reader;
    // Everything comes in one chunk: three good messages, three faulty ones and the first 10 bytes
    // of a request.
    const QStringList events = feed(reader,
        { message(4, NoOperation, {}) + header("XVLA", 4, 3, 0) + RequestA
            + message(3, NoOperation, {}) + message(4, NoOperation, QByteArray(277, 'z'))
            + message(4, 7, {}) + RequestB.left(10) });
    QCOMPARE(events,
        QStringList({ QStringLiteral("InvalidHeader"), RediscoveredA,
            QStringLiteral("VersionNotSupported"), QStringLiteral("InvalidType") }));
    // The empty NoOperation, the request and the NoOperation of 277 bytes. The one with version 3
    // does not count, although its type is the same.
    QCOMPARE(reader.validMessages(), quint64(3));
}

// TCP delivers the same bytes in whatever pieces it likes; the events may not depend on them.
void tst_ApplicationMessage::streamSplitAnywhere()
{
    // Holds each kind of event and a silent NoOperation, 101 bytes in all. The refused header
    // carries no payload, so a split next to it also tests that only 8 bytes are dropped.
    const QByteArray stream = RequestA + message(4, NoOperation, "abcde") + message(4, 4, "xyz")
        + message(4, RediscoveryRequest, QByteArray(11, 'q')) + header("TVLA", 5, 2, 12)
        + message(3, NoOperation, "v3") + RequestB;
    const QStringList expected { RediscoveredA, QStringLiteral("InvalidType"),
        QStringLiteral("InvalidPayloadLength"), QStringLiteral("InvalidHeader"),
        QStringLiteral("VersionNotSupported"), RediscoveredB };

    // Runs from 0 up to and including the size, so an empty chunk also comes first once and last
    // once. Each split gets a fresh reader, so nothing carries over.
    for (qsizetype at = 0; at <= stream.size(); ++at) {
        ApplicationStreamReader reader;
        QCOMPARE(feed(reader, { stream.left(at), stream.mid(at) }), expected);
        QCOMPARE(reader.bufferedBytes(), 0);
    }

    // The finest split there is: each header and payload has to be put together byte by byte.
    QList<QByteArray> bytes;
    for (char c : stream)
        bytes << QByteArray(1, c);
    ApplicationStreamReader reader;
    QCOMPARE(feed(reader, bytes), expected);
    QCOMPARE(reader.bufferedBytes(), 0);
}

void tst_ApplicationMessage::partialMessageSurvivesCompaction()
{
    QByteArray chunk;
    for (int i = 0; i < 1000; ++i)
        chunk += RequestA;
    // Makes 20005 bytes at once, of which the last 5 must outlast the removal of the 1000 requests
    // before them.
    chunk += RequestB.left(5);

    ApplicationStreamReader reader;
    const QStringList events = feed(reader, { chunk });
    QCOMPARE(events.size(), 1000);
    QCOMPARE(events.last(), RediscoveredA);
    QCOMPARE(reader.bufferedBytes(), 5);

    // Completes the kept request in two steps, at 15 and then 20 bytes. If its first 5 bytes had
    // been lost or shifted, its header would no longer match; the request behind it shows that the
    // reader is still in step.
    QCOMPARE(feed(reader, { RequestB.mid(5, 10), RequestB.mid(15) + RequestA }),
        (QStringList { RediscoveredB, RediscoveredA }));
    QCOMPARE(reader.bufferedBytes(), 0);
}

void tst_ApplicationMessage::timeOutOncePerIncompleteMessage()
{
    // timeOut() answers true once for an unfinished message and again only after more of it has
    // arrived, so a stalled sender is reported once and not at each check.
    ApplicationStreamReader reader;
    QVERIFY(!reader.timeOut()); // nothing buffered

    reader.append(RequestA.constData(), RequestA.size());
    QVERIFY(!reader.timeOut()); // whole, just not taken yet
    QCOMPARE(reader.next(), Event::Rediscovery);

    QCOMPARE(feed(reader, { RequestB.left(6) }), QStringList {});
    QVERIFY(reader.timeOut());
    QVERIFY(!reader.timeOut());
    reader.append(nullptr, 0); // no new byte, no new time-out
    QVERIFY(!reader.timeOut());

    // Eight new bytes, 14 of 20 in all: still unfinished, but the progress allows one more
    // time-out.
    QCOMPARE(feed(reader, { RequestB.mid(6, 8) }), QStringList {});
    QVERIFY(reader.timeOut());
    QVERIFY(!reader.timeOut());

    // The last 6 bytes complete the request. The earlier time-outs discarded nothing, so it is
    // delivered whole.
    QCOMPARE(feed(reader, { RequestB.mid(14) }), QStringList { RediscoveredB });
    QVERIFY(!reader.hasIncompleteMessage());
    QVERIFY(!reader.timeOut());
}

void tst_ApplicationMessage::eventLogging_data()
{
    QTest::addColumn<Event>("event");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");

    // The texts are compared in full, including the capital letter here and the double space in
    // the next row, so a change of wording must be made in both places. Only the unsupported
    // version is logged as an error; the others are warnings.
    QTest::newRow("invalid header") << Event::InvalidHeader << int(QtServiceBase::Warning)
                                    << QStringLiteral("TVLA Protocol error: invalid message (2)");
    QTest::newRow("version not supported")
        << Event::VersionNotSupported << int(QtServiceBase::Error)
        << QStringLiteral("TVLA protocol version not supported.  Update connected applications");
    QTest::newRow("invalid payload length")
        << Event::InvalidPayloadLength << int(QtServiceBase::Warning)
        << QStringLiteral("TVLA protocol error detected: invalid payload length");
    QTest::newRow("invalid type") << Event::InvalidType << int(QtServiceBase::Warning)
                                  << QStringLiteral(
                                         "TVLA protocol error detected: invalid message (1)");
}

void tst_ApplicationMessage::eventLogging()
{
    QFETCH(Event, event);
    QFETCH(int, type);
    QFETCH(QString, text);

    QCOMPARE(int(ApplicationStreamReader::eventType(event)), type);
    QCOMPARE(ApplicationStreamReader::eventText(event), text);
}

QTEST_GUILESS_MAIN(tst_ApplicationMessage)
#include "tst_applicationmessage.moc"
