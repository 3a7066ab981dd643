// Asking the real binary about its radios through the control socket: --lookup by ESN, SUID and
// address, --list page by page and by state, and --reload with what it changed.

#include "TavelleProcess.h"
#include "TestRadio.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

namespace {

// The leading bytes fix the order that the listing tests rely on: 01 (SuidEsn), 11 (PrimaryEsn),
// the fleet, A0 (BothSlotsEsn), B0 (SecondaryOnlyEsn). Changing one can move a page boundary or an
// expected list.
const QByteArray PrimaryEsn = QByteArray::fromHex("1122334455667788");
const QByteArray SuidEsn = QByteArray::fromHex("0102030405060708");
const QByteArray BothSlotsEsn = QByteArray::fromHex("A0A0A0A0A0A0A0A0");
const QByteArray SecondaryOnlyEsn = QByteArray::fromHex("B0B0B0B0B0B0B0B0");
// WACN 0x12345, system 0x678, unit 0x9ABCDE.
const QByteArray Suid = QByteArray::fromHex("123456789ABCDE");
// With the four named radios this makes 11 records, which pages of three split as 3, 3, 3 and 2.
// listPagesThroughTheRegistry() spells those sizes out, so they change with this number.
constexpr int FleetSize = 7;

// The ESN as the service writes it.
QString hex(const QByteArray &esn)
{
    return QString::fromLatin1(esn.toHex().toUpper());
}

// Keeps the order of the answer, which callers compare exactly. An answer without "radios" gives
// an empty list, so a refused query compares equal to an expectation of no radios.
QStringList esnsIn(const QJsonObject &answer)
{
    QStringList esns;
    for (const QJsonValue &radio : answer.value("radios").toArray())
        esns.append(radio.toObject().value("esn").toString());
    return esns;
}

} // namespace

// All slots share one running service, and Qt Test runs them in the order declared here.
// initTestCase() registers the 11 radios that the lookup and list tests count on.
// aSharedSuidAnswersABoundedPage() adds a thousand more and so has to come after the paging and
// state tests, whose expected lists are exact. The reload test sets maximumRadios to 5000, which
// still leaves room for those thousand. queriesNeedARunningService() uses a process of its own and
// leaves the shared one alone.
class tst_Lookups : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void lookupFindsTheRadio_data();
    void lookupFindsTheRadio();
    void lookupTextNamesTheRecord();
    void listPagesThroughTheRegistry();
    void listFiltersByState_data();
    void listFiltersByState();
    void listRefusesBadArguments_data();
    void listRefusesBadArguments();
    void reloadSaysWhatChangedAndWhatWaits();
    void queriesNeedARunningService();
    void aSharedSuidAnswersABoundedPage();
    void cleanupTestCase();

private:
    // The command's answer as JSON, with its exit code; an empty object when it is not JSON.
    QJsonObject ask(const QStringList &arguments, int *exitCode, QString *errors = nullptr);
    // Registers one radio and returns once the service has answered, so that a query made
    // afterwards finds the record.
    void registerAndWait(const QString &address, const QByteArray &datagram);

    TavelleProcess service;
    // Zero until initTestCase() has read the picked port from the log; registerAndWait() sends to
    // it.
    quint16 radioPort = 0;
};

void tst_Lookups::initTestCase()
{
    // Written before the service starts. Port 0 lets the system pick free ports, so the test does
    // not depend on a fixed one being available; the number has to be read back from the log.
    QFile config(service.dataDirectory() + "/tvl.cfg");
    QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    config.write("radioRegistrationPort=0\napplicationPort=0\n");
    config.close();
    QVERIFY(service.start({ "-e" }));
    QTRY_VERIFY_WITH_TIMEOUT(service.log().contains("Service started"), 30000);
    // Without a match the captured text is empty and converts to 0, which the check below turns
    // into a failure.
    radioPort = quint16(QRegularExpression("Radio Registration Port 0 \\(UDP\\): the system "
                                           "picked port (\\d+)")
                            .match(service.log())
                            .captured(1)
                            .toUInt());
    QVERIFY(radioPort != 0);

    registerAndWait("127.0.0.2", TestRadio::registration(PrimaryEsn, { 1 }));
    // The only record with the full seven-byte SUID. The radios below send shorter cuts of it, and
    // the lookup by SUID expects this one alone.
    registerAndWait("127.0.0.3", TestRadio::extended(2, SuidEsn, Suid, false, { 1, 2 }));
    // One radio holding one address as its primary and its secondary registration.
    registerAndWait("127.0.0.4", TestRadio::extended(3, BothSlotsEsn, Suid.left(6), false, { 1 }));
    // Differs from the primary registration in its service, 3 against 1, so
    // lookupTextNamesTheRecord() can tell which slot a value came from.
    registerAndWait("127.0.0.4", TestRadio::extended(3, BothSlotsEsn, Suid.left(6), true, { 3 }));
    // A record that holds a secondary registration only.
    registerAndWait(
        "127.0.0.5", TestRadio::extended(3, SecondaryOnlyEsn, Suid.left(5), true, { 2 }));
    for (quint32 i = 0; i < FleetSize; ++i)
        registerAndWait(QStringLiteral("127.0.1.%1").arg(i + 1),
            TestRadio::registration(TestRadio::numberedEsn(0x20, i), { 1 }));
}

void tst_Lookups::registerAndWait(const QString &address, const QByteArray &datagram)
{
    TestRadio radio(address, radioPort);
    radio.send(datagram);
    // The address in the message tells which of the many registrations went unanswered. A failure
    // returns from this helper, not from the test that called it.
    QVERIFY2(!radio.receive().data().isEmpty(), qPrintable(address));
}

QJsonObject tst_Lookups::ask(const QStringList &arguments, int *exitCode, QString *errors)
{
    // The flag goes last, after the caller's options and their values, so it cannot separate an
    // option from its value.
    const TavelleProcess::Result result = service.command(arguments + QStringList { "--json" });
    *exitCode = result.exitCode;
    if (errors)
        *errors = result.errors;
    return QJsonDocument::fromJson(result.output.toUtf8()).object();
}

// The exit code tells three outcomes apart: 0 for a match, 1 for a well-formed key that no radio
// has, and 2 for text that is no key at all. An empty error column means that nothing may be
// written to the error stream.
void tst_Lookups::lookupFindsTheRadio_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("esns");
    QTest::addColumn<QString>("error");

    const QString primary = hex(PrimaryEsn);
    const QString suid = hex(SuidEsn);
    QTest::newRow("ESN") << primary << 0 << QStringList { primary } << QString();
    // The key is accepted in lower case, yet the answer has to carry the upper-case form.
    QTest::newRow("ESN in lower case with 0x")
        << "0x" + QString::fromLatin1(SuidEsn.toHex()) << 0 << QStringList { suid } << QString();
    QTest::newRow("SUID as logged") << "{WACN: 0x12345, System: 0x678, Unit: 0x9ABCDE}" << 0
                                    << QStringList { suid } << QString();
    QTest::newRow("SUID without braces, lower case")
        << "wacn: 0x12345, system: 0x678, unit: 0x9abcde" << 0 << QStringList { suid } << QString();
    QTest::newRow("address") << "127.0.0.3" << 0 << QStringList { suid } << QString();
    QTest::newRow("address held in both slots, listed once")
        << "127.0.0.4" << 0 << QStringList { hex(BothSlotsEsn) } << QString();
    QTest::newRow("secondary address")
        << "127.0.0.5" << 0 << QStringList { hex(SecondaryOnlyEsn) } << QString();
    QTest::newRow("unknown ESN") << "FFFFFFFFFFFFFFFF" << 1 << QStringList()
                                 << "No radio is known by FFFFFFFFFFFFFFFF";
    QTest::newRow("unknown SUID") << "{WACN: 0x1, System: 0x2, Unit: 0x3}" << 1 << QStringList()
                                  << "No radio is known by {WACN: 0x1, System: 0x2, Unit: 0x3}";
    QTest::newRow("unknown address")
        << "127.0.0.99" << 1 << QStringList() << "No radio is known by 127.0.0.99";
    // Fifteen hex digits where an ESN of eight bytes has sixteen.
    QTest::newRow("ESN one digit short")
        << "112233445566778" << 2 << QStringList() << "'112233445566778' is no ESN";
    QTest::newRow("address out of range")
        << "127.0.0.256" << 2 << QStringList() << "'127.0.0.256' is no ESN";
    // Six hex digits for the WACN, which has five: 20 bits, beside 12 for the system and 24 for
    // the unit, fill the seven bytes of a SUID.
    QTest::newRow("SUID with a field too wide")
        << "{WACN: 0x123456, System: 0x678, Unit: 0x9ABCDE}" << 2 << QStringList() << "is no ESN";
    QTest::newRow("blank") << " " << 2 << QStringList() << "takes one ESN, SUID or address";
}

void tst_Lookups::lookupFindsTheRadio()
{
    QFETCH(QString, key);
    QFETCH(int, exitCode);
    QFETCH(QStringList, esns);
    QFETCH(QString, error);
    int code = -1;
    QString errors;
    const QJsonObject answer = ask({ "--lookup", key }, &code, &errors);
    // Not QCOMPARE, so that a wrong exit code is reported together with what the command
    // complained about.
    QVERIFY2(code == exitCode, qPrintable(errors));
    QCOMPARE(esnsIn(answer), esns);
    if (error.isEmpty())
        QCOMPARE(errors, QString());
    else
        QVERIFY2(errors.contains(error), qPrintable(errors));
}

void tst_Lookups::lookupTextNamesTheRecord()
{
    const TavelleProcess::Result primary = service.command({ "--lookup", hex(PrimaryEsn) });
    QCOMPARE(primary.exitCode, 0);
    // Compared only up to "last contact ", because the time after it differs from run to run.
    QVERIFY2(primary.output.startsWith("ESN 1122334455667788: registered at 127.0.0.2, SUID "
                                       "{WACN: 0x0, System: 0x0, Unit: 0x0}, version 1, "
                                       "services 1, last contact "),
        qPrintable(primary.output));
    // A record without a secondary registration takes exactly one line; the secondary one gets an
    // indented line of its own, as checked further down.
    QCOMPARE(primary.output.count('\n'), 1);

    int code = -1;
    const QJsonObject both = ask({ "--lookup", "127.0.0.4" }, &code);
    const QJsonObject record = both.value("radios").toArray().first().toObject();
    QCOMPARE(record.value("state").toString(), "registered");
    QCOMPARE(record.value("protocolVersion").toInt(), 3);
    QCOMPARE(record.value("secondary").toObject().value("ipAddress").toString(), "127.0.0.4");
    QCOMPARE(record.value("secondary").toObject().value("supportedServices").toArray(),
        QJsonArray { 3 });
    QCOMPARE(record.value("supportedServices").toArray(), QJsonArray { 1 });

    const TavelleProcess::Result secondary = service.command({ "--lookup", "127.0.0.5" });
    // With only a secondary registration the record's own state is "deregistered" and its address
    // "none". The state filter test expects the same.
    QVERIFY2(secondary.output.contains(": deregistered at none, ")
            && secondary.output.contains("\n  secondary at 127.0.0.5, "),
        qPrintable(secondary.output));
}

void tst_Lookups::listPagesThroughTheRegistry()
{
    // Every radio once, in ascending ESN order, however the pages fall.
    QStringList all;
    QList<int> pageSizes;
    QStringList arguments { "--list", "--limit", "3" };
    // Four pages are enough for 11 radios; the bound ends the loop should "next" never become
    // null.
    for (int page = 0; page < 10; ++page) {
        int code = -1;
        const QJsonObject answer = ask(arguments, &code);
        QCOMPARE(code, 0);
        all += esnsIn(answer);
        pageSizes.append(int(esnsIn(answer).size()));
        const QJsonValue next = answer.value("next");
        if (next.isNull())
            break;
        // The cursor is the last ESN of the page just read, and --after continues behind it. Were
        // it included again, the duplicate check below would fail.
        QCOMPARE(next.toString(), all.last());
        arguments = QStringList { "--list", "--limit", "3", "--after", next.toString() };
    }
    QStringList sorted = all;
    // Sorting as text gives numeric order here, since the ESNs are equally long and in upper case,
    // where digits sort before letters.
    sorted.sort();
    QCOMPARE(all, sorted);
    QCOMPARE(all.size(), 4 + FleetSize);
    // removeDuplicates() returns how many entries it removed, so 0 means that no radio appeared on
    // two pages.
    QCOMPARE(all.removeDuplicates(), 0);
    QCOMPARE(pageSizes, (QList<int> { 3, 3, 3, 2 }));

    // The text says how to get the next page, and when the end is reached.
    const TavelleProcess::Result first = service.command({ "--list", "--limit", "2" });
    QCOMPARE(first.exitCode, 0);
    QVERIFY2(first.output.endsWith("More follow: tavelle --list --after " + hex(PrimaryEsn)
                 + " (with the same --state and --limit)\n"),
        qPrintable(first.output));
    // Only SecondaryOnlyEsn sorts after this one, hence the single record counted below.
    const TavelleProcess::Result last = service.command({ "--list", "--after", hex(BothSlotsEsn) });
    QVERIFY2(last.output.endsWith("End of the list\n"), qPrintable(last.output));
    QCOMPARE(last.output.count("ESN "), 1);
}

void tst_Lookups::listFiltersByState_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QStringList>("esns");
    // Built in ascending ESN order, as the comparison is exact. These ten and the one deregistered
    // radio make up the 11 records.
    QStringList registered { hex(SuidEsn), hex(PrimaryEsn) };
    for (quint32 i = 0; i < FleetSize; ++i)
        registered.append(hex(TestRadio::numberedEsn(0x20, i)));
    registered.append(hex(BothSlotsEsn));
    QTest::newRow("registered") << "registered" << registered;
    QTest::newRow("deregistered, secondary only")
        << "deregistered" << QStringList { hex(SecondaryOnlyEsn) };
    QTest::newRow("lost") << "lost" << QStringList();
    // No radio is lost, so the list is empty either way; it is the exit code 0 that shows the
    // state was recognised.
    QTest::newRow("upper case") << "LOST" << QStringList();
}

void tst_Lookups::listFiltersByState()
{
    QFETCH(QString, state);
    QFETCH(QStringList, esns);
    int code = -1;
    const QJsonObject answer = ask({ "--list", "--state", state }, &code);
    QCOMPARE(code, 0);
    QCOMPARE(esnsIn(answer), esns);
    // True for an explicit null only. A missing "next" would be undefined, which isNull() does not
    // accept.
    QVERIFY(answer.value("next").isNull());
}

void tst_Lookups::listRefusesBadArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");
    QTest::newRow("unknown state")
        << QStringList { "--list", "--state", "asleep" } << "'asleep' is no state";
    // An address is a valid key for --lookup but not a position in a list ordered by ESN.
    QTest::newRow("after no ESN") << QStringList { "--list", "--after", "127.0.0.2" }
                                  << "'127.0.0.2' is no ESN";
    QTest::newRow("limit 0") << QStringList { "--list", "--limit", "0" }
                             << "--limit takes a number from 1 to 1000, not '0'";
    QTest::newRow("limit past the bound")
        << QStringList { "--list", "--limit", "1001" } << "--limit takes a number from 1 to 1000";
    QTest::newRow("limit no number") << QStringList { "--list", "--limit", "ten" } << "not 'ten'";
    QTest::newRow("option twice") << QStringList { "--list", "--limit", "2", "--limit", "3" }
                                  << "--limit is given twice";
    QTest::newRow("value missing")
        << QStringList { "--list", "--state" } << "--state takes a value";
    QTest::newRow("unknown option") << QStringList { "--list", "--sort", "esn" } << "not '--sort'";
    QTest::newRow("lookup without key") << QStringList { "--lookup" } << "takes one ESN";
    QTest::newRow("reload with argument")
        << QStringList { "--reload", "now" } << "--reload takes no argument";
}

void tst_Lookups::listRefusesBadArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    // Runs the command directly, not through ask(): an appended --json would land where the "value
    // missing" row leaves the value out.
    const TavelleProcess::Result result = service.command(arguments);
    QCOMPARE(result.exitCode, 2);
    QCOMPARE(result.output, QString());
    QVERIFY2(result.errors.contains(error), qPrintable(result.errors));
}

void tst_Lookups::reloadSaysWhatChangedAndWhatWaits()
{
    QFile config(service.dataDirectory() + "/tvl.cfg");
    QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // One setting of each kind: the port has to wait for a restart, while maximumRadios applies at
    // once.
    config.write("radioRegistrationPort=40999\napplicationPort=0\nmaximumRadios=5000\n");
    config.close();
    TavelleProcess::Result result = service.command({ "--reload" });
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.output,
        "Changed: maximumRadios is now 5000 (was 16777216)\n"
        "At the next start: Radio Registration Port 40999 (UDP) takes effect at the next start; "
        "the service stays on 0 (UDP)\n");

    int code = -1;
    // Reloading the same file finds maximumRadios already at 5000, so nothing has changed, but the
    // port is still pending and is reported again. In the text form that leaves one line.
    const QJsonObject again = ask({ "--reload" }, &code);
    QCOMPARE(code, 0);
    QCOMPARE(again.value("changed").toArray(), QJsonArray());
    QCOMPARE(again.value("atNextStart").toArray().size(), 1);
    QCOMPARE(service.command({ "--reload" }).output.count('\n'), 1);

    // A file with a value that cannot be used changes nothing, and the command says so.
    QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The port goes back to the value in use, leaving -1 as the only reason to refuse the file.
    config.write("radioRegistrationPort=0\napplicationPort=0\nmaximumRadios=-1\n");
    config.close();
    result = service.command({ "--reload" });
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.errors.startsWith("Configuration not reloaded: "), qPrintable(result.errors));
    QCOMPARE(result.output, QString());
    QVERIFY(service.log().contains("Configuration not reloaded: "));
}

void tst_Lookups::queriesNeedARunningService()
{
    // Never started. The commands have to report that, although the shared service is running at
    // the same time.
    TavelleProcess stopped;
    for (const QStringList &arguments : { QStringList { "--lookup", "127.0.0.2" },
             QStringList { "--list" }, QStringList { "--reload" } }) {
        const TavelleProcess::Result result = stopped.command(arguments);
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.errors.contains("Tavelle is not running"), qPrintable(result.errors));
    }
}

void tst_Lookups::aSharedSuidAnswersABoundedPage()
{
    // Every radio of version 1 has the zero SUID: with a thousand more of them, the answer
    // holds the first thousand and counts the rest.
    constexpr int Extra = 1000;
    for (int i = 0; i < Extra; ++i)
        registerAndWait(QStringLiteral("127.0.%1.%2").arg(2 + i / 250).arg(i % 250 + 1),
            TestRadio::registration(TestRadio::numberedEsn(0x30, quint32(i)), { 1 }));
    const QString zero = "{WACN: 0x0, System: 0x0, Unit: 0x0}";
    int code = -1;
    const QJsonObject answer = ask({ "--lookup", zero }, &code);
    QCOMPARE(code, 0);
    const QStringList esns = esnsIn(answer);
    // 1008 radios match: the 1000 new ones, the first one and the fleet of seven. The page stops
    // at 1000 and leaves 8 for "more". The radios registered with extended() carry SUIDs of their
    // own and do not count.
    QCOMPARE(esns.size(), 1000);
    // The radios of version 1 registered before: the first one and the fleet.
    QCOMPARE(answer.value("more").toInteger(), qint64(1 + FleetSize));
    // The lowest ESN among the matches, although it was registered long before the thousand.
    // SuidEsn is lower still but has another SUID.
    QCOMPARE(esns.first(), hex(PrimaryEsn));
    const TavelleProcess::Result text = service.command({ "--lookup", zero });
    QVERIFY(text.output.endsWith(
        QStringLiteral("\n%1 more radios match and are not shown\n").arg(1 + FleetSize)));
}

void tst_Lookups::cleanupTestCase()
{
    // Stops the shared service through its own command, so this also tests an orderly stop; the
    // process is then checked for a clean exit.
    QCOMPARE(service.command({ "-t" }).exitCode, 0);
    QVERIFY(service.finishedCleanly());
}

QTEST_GUILESS_MAIN(tst_Lookups)
#include "tst_lookups.moc"
