// The records a registration leaves in the event log, byte for byte and in their order, as they
// reach standard error, the journal's stream and an in-process sink. They are written as bytes
// on their own way to the log, beside the records built as text, so the test runs a storyline
// that mixes both and reads back what the destination got.

#include "ServiceFixture.h"

#include "qtservice/EventLog.h"

#include <QRegularExpression>
#include <QTemporaryFile>
#include <QTest>

#include <unistd.h>

using namespace TVL;

namespace {

template <typename Array> Array bytes(const char *hex)
{
    const QByteArray raw = QByteArray::fromHex(hex);
    Array out {};
    std::copy_n(raw.constData(), qsizetype(out.size()), out.begin());
    return out;
}

enum class Destination { StandardError, JournalStream, Sink };

} // namespace

Q_DECLARE_METATYPE(Destination)

class tst_RegistrationRecords : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void recordsKeepTheirBytesAndOrder_data();
    void recordsKeepTheirBytesAndOrder();

private:
    // Registers, moves, renews and deregisters two radios whose ESNs, SUIDs and addresses take
    // the shortest and the longest text forms, with an ignored deregistration in the middle.
    static void storyline(Registry &registry);
};

void tst_RegistrationRecords::storyline(Registry &registry)
{
    const Esn lowEsn = bytes<Esn>("0000000000000A01");
    const Esn highEsn = bytes<Esn>("FFFFFFFFFFFFFFFF");
    const Suid suid = bytes<Suid>("BEE00123000456");
    const Suid zeroSuid {};
    const Suid fullSuid = bytes<Suid>("FFFFFFFFFFFFFF");
    const Suid secondarySuid = bytes<Suid>("01020304050607");
    using Request = RegistrationRequest;
    registry.registerRadio(
        { lowEsn, 2, suid, HostAddress(0x7F000002), 4000, Request::Primary, { 1 }, {} });
    // A renewal that changes nothing is still recorded under the default setting.
    registry.registerRadio(
        { lowEsn, 2, suid, HostAddress(0x7F000002), 4000, Request::Primary, { 1 }, {} });
    // Moved, with other services: the record shows the new address only.
    registry.registerRadio(
        { lowEsn, 2, suid, HostAddress(0x7F0CFF03), 4000, Request::Primary, { 2, 3 }, {} });
    registry.registerRadio(
        { lowEsn, 2, zeroSuid, HostAddress(0x7F0CFF03), 4000, Request::Primary, { 2, 3 }, {} });
    registry.registerRadio(
        { highEsn, 2, fullSuid, HostAddress(0x7F640A00), 4001, Request::Primary, {}, {} });
    registry.registerRadio(
        { lowEsn, 2, secondarySuid, HostAddress(0x7F000009), 4002, Request::Secondary, { 4 }, {} });
    registry.deregisterRadio(highEsn, HostAddress(0x7F00004D));
    registry.deregisterRadio(lowEsn, HostAddress(0x7F000009));
    registry.deregisterRadio(lowEsn, HostAddress(0x7F0CFF03));
    registry.deregisterRadioAtAddress(HostAddress(0x7F640A00));
}

void tst_RegistrationRecords::recordsKeepTheirBytesAndOrder_data()
{
    QTest::addColumn<Destination>("destination");
    QTest::newRow("standard error") << Destination::StandardError;
    QTest::newRow("journal stream") << Destination::JournalStream;
    QTest::newRow("in-process sink") << Destination::Sink;
}

void tst_RegistrationRecords::recordsKeepTheirBytesAndOrder()
{
    QFETCH(Destination, destination);
    const QStringList expected {
        "Radio 0000000000000A01 with SUID {WACN: 0xBEE00, System: 0x123, Unit: 0x456} "
        "registered with address 127.0.0.2",
        "Radio 0000000000000A01 with SUID {WACN: 0xBEE00, System: 0x123, Unit: 0x456} "
        "registered with address 127.0.0.2",
        "Radio 0000000000000A01 with SUID {WACN: 0xBEE00, System: 0x123, Unit: 0x456} "
        "registered with address 127.12.255.3",
        "Radio 0000000000000A01 with SUID {WACN: 0x0, System: 0x0, Unit: 0x0} "
        "registered with address 127.12.255.3",
        "Radio FFFFFFFFFFFFFFFF with SUID {WACN: 0xFFFFF, System: 0xFFF, Unit: 0xFFFFFF} "
        "registered with address 127.100.10.0",
        "Radio 0000000000000A01 with SUID {WACN: 0x1020, System: 0x304, Unit: 0x50607} "
        "registered with address 127.0.0.9",
        "Radio FFFFFFFFFFFFFFFF deregistered from unexpected address 127.0.0.77 [ignored]",
        "Radio 0000000000000A01 with SUID {WACN: 0x1020, System: 0x304, Unit: 0x50607} "
        "deregistered from address 127.0.0.9",
        "Radio 0000000000000A01 with SUID {WACN: 0x0, System: 0x0, Unit: 0x0} "
        "deregistered from address 127.12.255.3",
        "Radio FFFFFFFFFFFFFFFF with SUID {WACN: 0xFFFFF, System: 0xFFF, Unit: 0xFFFFFF} "
        "deregistered from address 127.100.10.0",
    };

    ServiceFixture fixture;
    fixture.service->start();
    QVERIFY(fixture.service->registrationManager());
    if (destination == Destination::Sink) {
        fixture.log.clear();
        storyline(fixture.registry());
        QCOMPARE(fixture.log.texts(QtServiceBase::Information), expected);
        QCOMPARE(fixture.log.texts().size(), expected.size());
        return;
    }

    // The events go to the real destination, which writes to a file standing in for stderr.
    QtServiceBase::setLogSink(nullptr);
    QTemporaryFile stream;
    QVERIFY(stream.open());
    EventLog::flush();
    const int savedError = ::dup(STDERR_FILENO);
    QVERIFY(savedError >= 0);
    ::dup2(stream.handle(), STDERR_FILENO);
    if (destination == Destination::JournalStream)
        EventLog::setDestination(EventLog::Journal, "Tavelle", stream.fileName() + ".absent");
    storyline(fixture.registry());
    EventLog::flush();
    EventLog::setDestination(EventLog::StandardError, "Tavelle", "/run/systemd/journal/socket");
    ::dup2(savedError, STDERR_FILENO);
    ::close(savedError);

    QFile file(stream.fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray written = file.readAll();
    QVERIFY(written.endsWith('\n'));
    QStringList texts;
    static const QRegularExpression stamp(
        "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3} Information: ");
    for (const QByteArray &line : written.chopped(1).split('\n')) {
        const QString text = QString::fromUtf8(line);
        if (destination == Destination::JournalStream) {
            QVERIFY2(text.startsWith("<6>"), qPrintable(text));
            texts.append(text.mid(3));
        } else {
            const QRegularExpressionMatch match = stamp.match(text);
            QVERIFY2(match.hasMatch(), qPrintable(text));
            texts.append(text.mid(match.capturedLength()));
        }
    }
    QCOMPARE(texts, expected);
}

QTEST_MAIN(tst_RegistrationRecords)
#include "tst_registrationrecords.moc"
