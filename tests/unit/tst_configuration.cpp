// Reading tvl.cfg: the long-standing rules give the values, and every value they had to bend,
// every unknown key and every reason the file could not be used is one problem naming it.

#include "service/Configuration.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using TVL::Configuration;

namespace {

// Keeps the problems in the order the reading reported them, so a test that compares the whole
// list also checks the order and that nothing extra was reported. The refusals are not in it and
// have to be checked on their own.
QStringList texts(const Configuration &configuration)
{
    QStringList texts;
    for (const Configuration::Problem &problem : configuration.problems)
        texts.append(problem.text);
    return texts;
}

// A tvl.cfg holding the content given, in a folder of its own that goes with it.
struct ConfigFile
{
    // The members are initialised in the order they are declared and before this body runs, so
    // path already names a file inside the new folder here. The QFile is local, so it is closed,
    // and its content flushed, before the constructor returns and a test reads the path.
    explicit ConfigFile(const QByteArray &content)
    {
        QFile file(path);
        // A short write leaves this false as well as a failed open. A constructor can't use
        // QVERIFY to stop the test, so each test checks the flag itself before it reads the file.
        written = file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    }

    // Has to stay declared before path, which is built from it. The folder is removed when the
    // ConfigFile is destroyed, so the object must live until the configuration has been read.
    QTemporaryDir directory;
    const QString path = directory.path() + "/tvl.cfg";
    bool written = false;
};

} // namespace

// Qt Test runs each private slot as a test, except that a slot whose name ends in _data fills the
// table for the slot with the same name without that ending. The pairing goes by name and not by
// position, which is why checkpointFrames_data can stand apart from checkpointFrames.
class tst_Configuration : public QObject
{
    Q_OBJECT

private slots:
    void values_data();
    void values();
    void unusableFile_data();
    void unusableFile();
    void protectionKeys();
    void networkLists_data();
    void networkLists();
    void queuedBytesMinimum();
    void effectiveValues_data();
    void effectiveValues();
    void readmeTable();
    void recordsAndCopies_data();
    void recordsAndCopies();
    void radioReceiveBuffer_data();
    void radioReceiveBuffer();
    void checkpointFrames_data();
    void leadership_data();
    void leadership();
    void checkpointFrames();
};

// Each row gives the content of a file, the three values expected from it, the problems in order
// and the number of those that carry a refusal. A row that expects a default uses 30 for the
// period and 9361 for either port.
void tst_Configuration::values_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<quint32>("period");
    QTest::addColumn<int>("radioPort");
    QTest::addColumn<int>("applicationPort");
    // Each Warning whole, in order, as the foreground reading logs them.
    QTest::addColumn<QStringList>("problems");
    // How many of them are refused under the service manager.
    QTest::addColumn<int>("refused");

    // These pieces are shared by several rows. The unpaced ending belongs only to rows where the
    // period comes out as 0; a period bent to another number is reported without it.
    const QString period = "Configuration key minimumDiscoveryPeriod: the value ";
    const QString unpaced = ": probes will not be paced";
    const QString comment = "holds a comment ('#' begins no comment in tvl.cfg; a comment begins "
                            "with ';')";
    QTest::newRow("empty") << QByteArray() << 30u << 9361 << 9361 << QStringList() << 0;
    QTest::newRow("all set") << QByteArray("minimumDiscoveryPeriod=5\nradioRegistrationPort=4000\n"
                                           "applicationPort=4001\n")
                             << 5u << 4000 << 4001 << QStringList() << 0;
    // A key under [General] gives the same result as one with no section above it, and it is not
    // reported as a key under a foreign section.
    QTest::newRow("general section is the top level")
        << QByteArray("[General]\nminimumDiscoveryPeriod=7\n") << 7u << 9361 << 9361
        << QStringList() << 0;
    QTest::newRow("blanks around a number")
        << QByteArray("minimumDiscoveryPeriod= 12 \n") << 12u << 9361 << 9361 << QStringList() << 0;
    // Port 0 written out is accepted silently. The same 0 reached from a value that had to be
    // bent, as in the 65536 row below, is a problem and a refusal.
    QTest::newRow("port 0 is no problem")
        << QByteArray("radioRegistrationPort=0\n") << 30u << 0 << 9361 << QStringList() << 0;
    // A ';' works both after a value and at the start of a line. The second line therefore sets
    // nothing, and the radio port stays 9361 instead of becoming 1.
    QTest::newRow("a comment after ';' is one")
        << QByteArray("applicationPort=4000 ; the old port\n; radioRegistrationPort=1\n") << 30u
        << 9361 << 4000 << QStringList() << 0;
    // A period that can't be read becomes 0 and not the default of 30. Other keys, such as
    // maximumQueuedBytes, fall back to their default instead.
    QTest::newRow("period not a number")
        << QByteArray("minimumDiscoveryPeriod=fast\n") << 0u << 9361 << 9361
        << QStringList { period + "'fast' is not a number; 0 is used" + unpaced } << 1;
    // A key given with no value is not the same as a key left out: this one yields 0 and a
    // refusal, while the empty file above yields 30 and no problem.
    QTest::newRow("period empty") << QByteArray("minimumDiscoveryPeriod=\n") << 0u << 9361 << 9361
                                  << QStringList { period + "'' is not a number; 0 is used"
                                         + unpaced }
                                  << 1;
    // The row shows that a problem need not be a refusal: 0 is warned about because probes are
    // then not paced, yet the refused count is 0. The negative row below ends at the same 0 but
    // counts as refused.
    QTest::newRow("period 0 is a documented choice")
        << QByteArray("minimumDiscoveryPeriod=0\n") << 0u << 9361 << 9361
        << QStringList { period + "'0' is 0 or less; 0 is used" + unpaced } << 0;
    QTest::newRow("period negative")
        << QByteArray("minimumDiscoveryPeriod=-5\n") << 0u << 9361 << 9361
        << QStringList { period + "'-5' is negative; 0 is used" + unpaced } << 1;
    // The value is 2^32 + 1, so its low 32 bits are 1 and that is the period used. As 1 still
    // paces the probes, the text lacks the unpaced ending.
    QTest::newRow("period past 32 bits")
        << QByteArray("minimumDiscoveryPeriod=4294967297\n") << 1u << 9361 << 9361
        << QStringList { period + "'4294967297' is out of range (0 to 4294967295); 1 is used" }
        << 1;
    // 74897 - 65536 = 9361, which is also the default port. The number alone can't tell the two
    // apart here, so it is the text, with its low 16 bits, that shows where it came from. The
    // 70000 row further down gives a port that differs from the default.
    QTest::newRow("port past 16 bits")
        << QByteArray("radioRegistrationPort=74897\n") << 30u << 9361 << 9361
        << QStringList { "Configuration key radioRegistrationPort: the value '74897' is out of "
                         "range (0 to 65535); 9361 is used, its low 16 bits" }
        << 1;
    // 65536 has low 16 bits of 0, and a port of 0 lets the system choose. The text then says so in
    // place of naming the low 16 bits.
    QTest::newRow("port 65536 is 0")
        << QByteArray("applicationPort=65536\n") << 30u << 9361 << 0
        << QStringList { "Configuration key applicationPort: the value '65536' is out of range (0 "
                         "to 65535); 0 is used: the system picks the port" }
        << 1;
    // A negative port becomes 0. It is not wrapped to its low 16 bits, which for -1 would be
    // 65535.
    QTest::newRow("port negative")
        << QByteArray("applicationPort=-1\n") << 30u << 9361 << 0
        << QStringList { "Configuration key applicationPort: the value '-1' is negative; 0 is "
                         "used: the system picks the port" }
        << 1;
    // The value is quoted with its comma and is not cut down to the first number: the port is 0
    // and not 1.
    QTest::newRow("port a list") << QByteArray("radioRegistrationPort=1,2\n") << 30u << 0 << 9361
                                 << QStringList { "Configuration key radioRegistrationPort: the "
                                                  "value '1,2' is not a number; 0 is used: the "
                                                  "system picks the port" }
                                 << 1;
    // 0x2491 is 9361 in decimal, the default port. Expecting 0 shows that numbers are read as
    // decimal and that the prefix is not understood.
    QTest::newRow("port hexadecimal")
        << QByteArray("radioRegistrationPort=0x2491\n") << 30u << 0 << 9361
        << QStringList { "Configuration key radioRegistrationPort: the value '0x2491' is not a "
                         "number; 0 is used: the system picks the port" }
        << 1;
    // The number in front of the '#' is not salvaged. The whole rest of the line is the value, so
    // the port is 0 and not 21873.
    QTest::newRow("port with a comment")
        << QByteArray("applicationPort=21873 # the new port\n") << 30u << 9361 << 0
        << QStringList { "Configuration key applicationPort: the value '21873 # the new port' "
               + comment + "; 0 is used: the system picks the port" }
        << 1;
    QTest::newRow("key given twice")
        << QByteArray("applicationPort=4000\nminimumDiscoveryPeriod=5\n[General]\n"
                      "applicationPort=4001 ; last\n")
        << 5u << 9361 << 4001
        << QStringList { "Configuration key applicationPort is given 2 times, on lines 1, 4 "
                         "('4000', '4001'); the last is used" }
        << 1;
    // The '#' is part of the key's name, so these lines make one unknown key, reported once with
    // its last value. They set no port and are not reported as a key given twice.
    QTest::newRow("lines beginning with '#' are no key given twice")
        << QByteArray("#applicationPort=4000\n#applicationPort=4001\n") << 30u << 9361 << 9361
        << QStringList { "Configuration key #applicationPort is not known: the value '4001' is "
                         "ignored" }
        << 0;
    // The %1 stands for the path of the file, which is known only once the test has made its
    // folder; values() puts it in. The key under [Tavelle] neither replaces the 4000 at the top
    // level nor counts as a second one.
    QTest::newRow("the same key under a section is another")
        << QByteArray("applicationPort=4000\n[Tavelle]\napplicationPort=4001\n") << 30u << 9361
        << 4000
        << QStringList { "Configuration file %1: the keys under [Tavelle] (applicationPort) are "
                         "not read; the service reads keys at the top level only" }
        << 0;
    // Key names are matched with their case, so the period keeps its default of 30. Unknown keys
    // are reported but, as the count of 0 says, not refused.
    QTest::newRow("unknown key, wrong case")
        << QByteArray("MinimumDiscoveryPeriod=5\n") << 30u << 9361 << 9361
        << QStringList { "Configuration key MinimumDiscoveryPeriod is not known: the value '5' "
                         "is ignored" }
        << 0;
    // One problem covers the whole section. The keys in it are listed alphabetically and not in
    // the order of the file, which has minimumDiscoveryPeriod first.
    QTest::newRow("keys under another section")
        << QByteArray("[Tavelle]\nminimumDiscoveryPeriod=5\napplicationPort=4000\n") << 30u << 9361
        << 9361
        << QStringList { "Configuration file %1: the keys under [Tavelle] (applicationPort, "
                         "minimumDiscoveryPeriod) are not read; the service reads keys at the "
                         "top level only" }
        << 0;
    // A first problem must not hide the later ones. 70000 - 65536 = 4464 is the radio port. Three
    // problems are expected but only two refusals, since the unknown key does not carry one.
    QTest::newRow("several problems, every one")
        << QByteArray("minimumDiscoveryPeriod=x\nradioRegistrationPort=70000\nextra=1\n") << 0u
        << 4464 << 9361
        << QStringList { period + "'x' is not a number; 0 is used" + unpaced,
               "Configuration key radioRegistrationPort: the value '70000' is out of range (0 to "
               "65535); 4464 is used, its low 16 bits",
               "Configuration key extra is not known: the value '1' is ignored" }
        << 2;
}

// Checks one row from both sides: what the foreground reading uses and reports, and what would be
// refused under the service manager.
void tst_Configuration::values()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, problems);
    QFETCH(int, refused);
    const ConfigFile file(content);
    // A file that could not be written would otherwise show up as wrong values and point at the
    // reading instead of at the setup.
    QVERIFY2(file.written, qPrintable(file.path));
    const QString &path = file.path;

    const Configuration configuration = Configuration::read(path);
    // Holds for rows with bad values and for the empty file too: fileRead tells that the file
    // could be read, not that its content was good.
    QVERIFY(configuration.fileRead);
    QTEST(configuration.minimumDiscoveryPeriod, "period");
    // QTEST fetches the column as the type of the value it is given, so the ports are cast to the
    // int their columns were declared with. The period needs no cast, because its column is a
    // quint32.
    QTEST(int(configuration.radioRegistrationPort), "radioPort");
    QTEST(int(configuration.applicationPort), "applicationPort");
    // A plain replace leaves texts without %1 as they are, where QString::arg would warn about a
    // missing place marker.
    for (QString &problem : problems)
        problem = problem.replace("%1", path);
    QCOMPARE(texts(configuration), problems);
    // A refusal is its Warning without what the foreground reading uses instead.
    QStringList refusals;
    for (const Configuration::Problem &problem : configuration.problems) {
        // An empty refusal marks a problem that is reported without stopping the service manager's
        // start.
        if (!problem.refusal.isEmpty()) {
            // The refusal has to be the beginning of the text, so the wording of the two can't
            // drift apart.
            QVERIFY2(problem.text.startsWith(problem.refusal), qPrintable(problem.text));
            refusals.append(problem.refusal);
        }
    }
    QCOMPARE(refusals.size(), refused);
    // The refusals are joined in the order of the problems. With none of them the text is empty,
    // which other tests here use to tell that a file is accepted.
    QCOMPARE(configuration.refusalText(), refusals.join("; "));
    QCOMPARE(configuration.sourceText(), "Configuration read from " + path);
}

// An empty problem means that none is expected: a missing file is a normal case, told by
// sourceText() alone. The unreadable row stops at the bracket because the reason after it comes
// from the system; the test compares only the beginning.
void tst_Configuration::unusableFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("problem");
    QTest::newRow("missing") << "missing" << QString();
    QTest::newRow("directory") << "directory"
                               << "Configuration file %1 is a directory: the "
                                  "defaults apply";
    QTest::newRow("unreadable") << "unreadable"
                                << "Configuration file %1 cannot be read (";
}

// Whatever is wrong with the file, the defaults apply and the start says so.
void tst_Configuration::unusableFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, problem);
    // File permissions don't hold root back, so the file would be read and the row would fail for
    // no fault of the reading. The effective user counts here, as it is the one the system checks
    // on opening.
    if (kind == "unreadable" && ::geteuid() == 0)
        QSKIP("root reads any file");
    QTemporaryDir directory;
    const QString path = directory.path() + "/tvl.cfg";
    // Makes tvl.cfg itself a folder, with another one inside it. The missing kind gets no setup at
    // all, so nothing exists at the path.
    if (kind == "directory")
        QVERIFY(QDir().mkpath(path + "/inner"));
    if (kind == "unreadable") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The period of 5 differs from the default, so the check for 30 below would fail if the
        // content were read after all.
        file.write("minimumDiscoveryPeriod=5\n");
        file.close();
        // Taking away the right to read leaves a file that exists but can't be opened for reading,
        // which is the case to tell apart from a missing one.
        QVERIFY(file.setPermissions(QFileDevice::WriteOwner));
    }

    const Configuration configuration = Configuration::read(path);
    QVERIFY(!configuration.fileRead);
    QCOMPARE(configuration.minimumDiscoveryPeriod, 30u);
    QCOMPARE(configuration.radioRegistrationPort, quint16(9361));
    QCOMPARE(configuration.applicationPort, quint16(9361));
    QCOMPARE(
        configuration.sourceText(), "No configuration read from " + path + ": the defaults apply");
    if (problem.isEmpty()) {
        QCOMPARE(texts(configuration), QStringList());
    } else {
        // A file that is there but cannot be read is refused under the service manager: its
        // network rules and limits would be dropped for the defaults.
        QCOMPARE(configuration.problems.size(), 1);
        // Comparing the beginning serves both rows: the directory row gives its whole text, the
        // unreadable one only the part before the system's reason.
        QVERIFY2(configuration.problems.first().text.startsWith(problem.arg(path)),
            qPrintable(configuration.problems.first().text));
        QVERIFY(!configuration.problems.first().refusal.isEmpty());
    }
}

// The keys that bound who may reach the service follow the same rules: a bad value is a
// problem naming the key, refused under the service manager, and in the foreground never admits
// more than the default.
void tst_Configuration::protectionKeys()
{
    // Good and bad keys are mixed in one file on purpose: a bad one must not keep the good ones
    // beside it from being used.
    const ConfigFile file(
        QByteArray("radioAddress=127.0.0.5\napplicationAddress=nowhere\n"
                   "applicationNetworks=127.0.0.9\nmaximumApplications=12\nmaximumQueuedBytes=-3\n"
                   "maximumRadios=4294967296\n"));
    QVERIFY2(file.written, qPrintable(file.path));
    const QString &path = file.path;

    const Configuration configuration = Configuration::read(path);
    const TVL::ProtectionSettings &protection = configuration.protection;
    QCOMPARE(protection.radioAddress, QHostAddress("127.0.0.5"));
    QVERIFY(protection.applicationAddress.isNull());
    QVERIFY(!protection.applicationNetworks.admitsEverything());
    QVERIFY(protection.applicationNetworks.admits(TVL::HostAddress(0x7f000009)));
    QVERIFY(!protection.applicationNetworks.admits(TVL::HostAddress(0x7f00000a)));
    QCOMPARE(protection.maximumApplications, 12u);
    // 256 * 1024 * 1024 = 268435456, the default. A value that is not positive goes back to the
    // default, while a positive one that is too small is raised to the minimum, as
    // queuedBytesMinimum() checks.
    QCOMPARE(protection.maximumQueuedBytes, qint64(256) * 1024 * 1024);
    // 4294967296 is 2^32, one more than 32 bits hold. It is not wrapped as the discovery period
    // is, which would give 0 here, but replaced by the default of 16777216.
    QCOMPARE(protection.maximumRadios, 16777216u);
    QCOMPARE(texts(configuration),
        QStringList({
            "Configuration key applicationAddress: the value 'nowhere' is not an IPv4 "
            "address; the socket is not bound",
            "Configuration key maximumQueuedBytes: the value '-3' is not a positive number; "
            "268435456 is used",
            "Configuration key maximumRadios: the value '4294967296' is not a positive number; "
            "16777216 is used, which lets the registry grow to about 7.3 GiB of memory and "
            "1.9 GiB of tvl.db at one service a radio, 29 GiB and 101 GiB at 255",
            // 12 connections' windows of 256 KiB fit the default bound.
        }));
    // Each refusal ends where its text goes on to say what is used instead, because under the
    // service manager nothing is used instead.
    QCOMPARE(configuration.refusalText(),
        "Configuration key applicationAddress: the value 'nowhere' is not an IPv4 address; "
        "Configuration key maximumQueuedBytes: the value '-3' is not a positive number; "
        "Configuration key maximumRadios: the value '4294967296' is not a positive number");
}

// An empty problem means that the value is accepted. The rows tell two kinds of bad value apart:
// one too small is raised to the least, one that can't be used at all gives the default.
void tst_Configuration::radioReceiveBuffer_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<QString>("problem");
    const QString key = "Configuration key radioReceiveBuffer: the value ";
    QTest::newRow("default") << QByteArray() << 64 * 1024 * 1024 << QString();
    QTest::newRow("set") << QByteArray("radioReceiveBuffer=134217728\n") << 134217728 << QString();
    // 4096 is a proper number, so the result is the least of 1048576 and not the default of
    // 67108864.
    QTest::newRow("below the least") << QByteArray("radioReceiveBuffer=4096\n") << 1048576
                                     << key
            + "'4096' is below 1048576, the least room for the radios' datagrams waiting to be "
              "read; 1048576 is used";
    // Unit suffixes are not understood. The value used equals 64 MiB only because that is the
    // default; the problem text is what shows that 64M was rejected.
    QTest::newRow("not a number") << QByteArray("radioReceiveBuffer=64M\n") << 64 * 1024 * 1024
                                  << key + "'64M' is not a positive number; 67108864 is used";
    // 2^32 does not fit the int that holds the size, so the default is used and the value is
    // neither wrapped nor cut to the largest possible.
    QTest::newRow("past the largest")
        << QByteArray("radioReceiveBuffer=4294967296\n") << 64 * 1024 * 1024
        << key + "'4294967296' is not a positive number; 67108864 is used";
}

// The room for the radios' datagrams waiting to be read: a value that cannot be used is refused
// under the service manager, and the effective configuration shows what is used.
void tst_Configuration::radioReceiveBuffer()
{
    QFETCH(QByteArray, content);
    QFETCH(int, bytes);
    QFETCH(QString, problem);
    const ConfigFile file(content);
    QVERIFY2(file.written, qPrintable(file.path));
    const QString &path = file.path;

    const Configuration configuration = Configuration::read(path);
    QCOMPARE(configuration.radioReceiveBuffer, bytes);
    QCOMPARE(texts(configuration), problem.isEmpty() ? QStringList() : QStringList({ problem }));
    // For this key a problem and a refusal go together, the raised value included: the service
    // manager does not start with a size other than the one asked for.
    QCOMPARE(configuration.refusalText().isEmpty(), problem.isEmpty());
    // The leading line break ties the match to the start of a line and the trailing one to its
    // end, so the whole line has to be right.
    QVERIFY2(configuration.effectiveText().contains(
                 QString("\nradioReceiveBuffer=%1 (bytes)\n").arg(bytes)),
        qPrintable(configuration.effectiveText()));
}

void tst_Configuration::networkLists_data()
{
    QTest::addColumn<QByteArray>("value");
    // What is wrong with it, empty for a list that is used; the socket is then not bound.
    QTest::addColumn<QString>("problem");

    QTest::newRow("prefixes and an address") << QByteArray("10.0.0.0/8, 127.0.0.2") << QString();
    QTest::newRow("blanks between") << QByteArray("10.0.0.0/8 127.0.0.0/24") << QString();
    // An IPv4 address has 32 bits, so 33 is the first prefix length that is too long.
    QTest::newRow("prefix too long")
        << QByteArray("127.0.0.0/33") << "the value '127.0.0.0/33' is not an IPv4 network prefix";
    QTest::newRow("not an address")
        << QByteArray("garbage") << "the value 'garbage' is not an IPv4 network prefix";
    // Not the other prefixes alone either: the radios the mistyped one names would be dropped.
    QTest::newRow("one bad of two")
        << QByteArray("127.0.0.0/8, 127.0.0.300/8")
        << "the value '127.0.0.0/8,127.0.0.300/8' holds '127.0.0.300/8', which is not an IPv4 "
           "network prefix";
    // An empty list is not the same as a key left out, which admits everything. Reading it as the
    // default would open the service to all networks.
    QTest::newRow("empty") << QByteArray("") << "the value '' lists no network prefix";
    QTest::newRow("a comment")
        << QByteArray("127.0.0.0/8 # the lab")
        << "the value '127.0.0.0/8 # the lab' holds a comment ('#' begins no comment in "
           "tvl.cfg; a comment begins with ';')";
}

// A list that cannot be read is neither everything nor nothing: its socket is not bound.
void tst_Configuration::networkLists()
{
    QFETCH(QByteArray, value);
    QFETCH(QString, problem);
    // One value serves both keys, so each row checks that radios and applications follow the same
    // rules.
    const ConfigFile file(
        QByteArray("radioNetworks=" + value + "\napplicationNetworks=" + value + "\n"));
    QVERIFY2(file.written, qPrintable(file.path));
    const QString &path = file.path;

    const Configuration configuration = Configuration::read(path);
    const TVL::ProtectionSettings &protection = configuration.protection;
    if (problem.isEmpty()) {
        QCOMPARE(texts(configuration), QStringList());
        for (const TVL::NetworkAllowlist &list :
            { protection.radioNetworks, protection.applicationNetworks }) {
            QVERIFY(list.admits(TVL::HostAddress(0x7f000002)));
            QVERIFY(!list.admits(TVL::HostAddress(0xc0a80001)));
        }
        // The file sets no address, so both keep their default. A null one here would mean that a
        // good list had left its socket unbound.
        QVERIFY(!protection.radioAddress.isNull());
        QVERIFY(!protection.applicationAddress.isNull());
        return;
    }
    // Both keys are bad at once and each is reported, the radios' first.
    QStringList expected;
    for (const char *key : { "radioNetworks", "applicationNetworks" })
        expected.append(
            QString("Configuration key %1: %2; the socket is not bound").arg(key, problem));
    QCOMPARE(texts(configuration), expected);
    // Cuts at "; the socket" and not at the first "; ", because the text of the comment row has a
    // "; " of its own inside the brackets.
    QCOMPARE(configuration.problems.at(0).refusal, expected.at(0).section("; the socket", 0, 0));
    // Neither address is in the file, yet both are null: a bad list takes the address away, and
    // that is how its socket stays unbound.
    QVERIFY(protection.radioAddress.isNull());
    QVERIFY(protection.applicationAddress.isNull());
}

// maximumQueuedBytes below what one application may have waiting would cut applications off
// that their own bound still allows.
void tst_Configuration::queuedBytesMinimum()
{
    // 16 dumps sent at once take a window of 256 KiB each: 4 MiB.
    const ConfigFile file(QByteArray("maximumQueuedBytes=10\nmaximumApplications=16\n"));
    QVERIFY2(file.written, qPrintable(file.path));
    const QString &path = file.path;

    const Configuration configuration = Configuration::read(path);
    // The value of 10 is raised to the minimum and not set to the default of 268435456, as it is a
    // positive number that is merely too small.
    QCOMPARE(configuration.protection.maximumQueuedBytes, Configuration::MinimumQueuedBytes);
    QCOMPARE(texts(configuration),
        QStringList { "Configuration key maximumQueuedBytes: the value '10' is below 4194304, "
                      "what one application may have waiting before it is cut off; 4194304 is "
                      "used" });
    // Raising the value helps the foreground reading only; under the service manager the file is
    // still refused.
    QVERIFY(!configuration.refusalText().isEmpty());
}

void tst_Configuration::effectiveValues_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("effective");

    // The host name differs from machine to machine, so it is asked for here and spliced into the
    // expected text. Settings that are not given are shown with what that means, such as no
    // metrics endpoint.
    QTest::newRow("defaults") << QByteArray()
                              << "minimumDiscoveryPeriod=30 (seconds)\n"
                                 "radioRegistrationPort=9361 (UDP)\n"
                                 "applicationPort=9361 (TCP)\n"
                                 "metricsPort=(not set: no metrics endpoint)\n"
                                 "metricsAddress=127.0.0.1\n"
                                 "consolePort=(not set: no console)\n"
                                 "consoleAddress=127.0.0.1\n"
                                 "consoleCertificate=(not set)\n"
                                 "consoleKey=(not set)\n"
                                 "consolePasswordFile=(not set)\n"
                                 "radioAddress=0.0.0.0 (every IPv4 address)\n"
                                 "applicationAddress=0.0.0.0 (every IPv4 address)\n"
                                 "radioNetworks=everything\n"
                                 "applicationNetworks=everything\n"
                                 "maximumApplications=1024\n"
                                 "maximumQueuedBytes=268435456 (bytes)\n"
                                 "maximumRadios=16777216\n"
                                 "maximumRediscoveryRate=10 (per second per application)\n"
                                 "radioReceiveBuffer=67108864 (bytes)\n"
                                 "checkpointFrames=10000 (write-ahead log frames)\n"
                                 "logRegistrations=all\n"
                                 "maximumDatabaseCopies=5 (copies)\n"
                                 "database=tvl.db (SQLite, in the data directory)\n"
                                 "instanceName="
            + QSysInfo::machineHostName()
            + "\n"
              "leadershipCheckBound=3 (seconds)\n"
              "takeoverBound=60 (seconds)\n";
    QTest::newRow("every key set")
        << QByteArray("minimumDiscoveryPeriod=0\nradioRegistrationPort=4000\napplicationPort=4001\n"
                      "metricsPort=9362\nmetricsAddress=::1\nradioAddress=127.0.0.2\n"
                      "applicationAddress=none\nradioNetworks=127.0.0.0/8, 10.0.0.0/8\n"
                      "applicationNetworks=127.0.0.9\nmaximumApplications=7\n"
                      "maximumQueuedBytes=8388608\nmaximumRadios=1000\n"
                      "maximumRediscoveryRate=3\ndatabase=host=db1 dbname=tavelle\n"
                      "consolePort=9363\nconsoleAddress=0.0.0.0\n"
                      "consoleCertificate=/etc/tavelle/console.pem\nconsoleKey=console.key\n"
                      "consolePasswordFile=console.password\n"
                      "instanceName=site-a\nleadershipCheckBound=5\ntakeoverBound=120\n")
        << "minimumDiscoveryPeriod=0 (seconds)\n"
           "radioRegistrationPort=4000 (UDP)\n"
           "applicationPort=4001 (TCP)\n"
           "metricsPort=9362 (TCP, HTTP)\n"
           "metricsAddress=::1\n"
           "consolePort=9363 (TCP, HTTP)\n"
           "consoleAddress=0.0.0.0\n"
           "consoleCertificate=/etc/tavelle/console.pem\n"
           "consoleKey=console.key\n"
           "consolePasswordFile=console.password\n"
           "radioAddress=127.0.0.2\n"
           "applicationAddress=(none: the socket is not bound)\n"
           "radioNetworks=127.0.0.0/8, 10.0.0.0/8\n"
           "applicationNetworks=127.0.0.9/32\n"
           "maximumApplications=7\n"
           "maximumQueuedBytes=8388608 (bytes)\n"
           "maximumRadios=1000\n"
           "maximumRediscoveryRate=3 (per second per application)\n"
           "radioReceiveBuffer=67108864 (bytes)\n"
           "checkpointFrames=10000 (write-ahead log frames)\n"
           "logRegistrations=all\n"
           "maximumDatabaseCopies=5 (copies)\n"
           "database=host=db1 dbname=tavelle (PostgreSQL)\n"
           "instanceName=site-a\n"
           "leadershipCheckBound=5 (seconds)\n"
           "takeoverBound=120 (seconds)\n";
}

// What --check-config prints first: every key once, in the table's order, with its unit.
void tst_Configuration::effectiveValues()
{
    QFETCH(QByteArray, content);
    const ConfigFile file(content);
    QVERIFY2(file.written, qPrintable(file.path));
    const QString &path = file.path;

    // The expected text ends with a line break, so splitting it leaves an empty last entry, and a
    // missing or doubled break at the end is found too.
    QFETCH(QString, effective);
    // Line by line, so that a difference names its key.
    QCOMPARE(Configuration::read(path).effectiveText().split(u'\n'), effective.split(u'\n'));
}

// The README's table of keys is rendered from the keys the service reads, so that a key added,
// renamed or given another default cannot go undocumented or be documented wrong.
void tst_Configuration::readmeTable()
{
    // TAVELLE_SOURCE_DIR has to be a string literal set by the build, as it is joined to the file
    // name at compile time. The README is read from the source tree, so the test needs that tree
    // where it runs.
    QFile readme(TAVELLE_SOURCE_DIR "/README.md");
    QVERIFY2(readme.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(readme.fileName()));
    const QStringList lines = QString::fromUtf8(readme.readAll()).split(u'\n');
    // Looks for a line that is exactly this header, so changing the spacing or a column title in
    // the README fails the next check instead of comparing the wrong table.
    const qsizetype header = lines.indexOf("| key | default | meaning |");
    QVERIFY2(header >= 0, "README.md has no table of the configuration keys");
    // value() gives an empty string past the end of the list, so a README that stops at the header
    // fails this comparison and does not index out of range.
    QCOMPARE(lines.value(header + 1), "|---|---|---|");
    QStringList table;
    // The table ends at the first line that doesn't begin with '|', so a blank line in the middle
    // of it would cut off the rows below.
    for (qsizetype i = header + 2; i < lines.size() && lines.at(i).startsWith(u'|'); ++i)
        table.append(lines.at(i));

    QStringList rendered;
    // The three texts are passed in one call to arg(), which fills the markers in a single pass. A
    // percent sign and digit in a default or a meaning is then not taken for a marker.
    for (const Configuration::KeyDescription &key : Configuration::keyDescriptions())
        rendered.append(QString("| `%1` | %2 | %3 |").arg(key.name, key.defaultText, key.meaning));
    // The order counts as well as the text: README rows have to follow the order of
    // keyDescriptions().
    QCOMPARE(table, rendered);
}

// Each row sets at most one of the two keys and still checks both, so a bad value in one must
// leave the other at its default.
void tst_Configuration::recordsAndCopies_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("records");
    QTest::addColumn<quint32>("copies");
    // The refusal, whole; empty for none.
    QTest::addColumn<QString>("problem");

    using R = TVL::RegistrationRecords;
    const QString words = "Configuration key logRegistrations: the value ";
    const QString copies = "Configuration key maximumDatabaseCopies: the value ";
    QTest::newRow("defaults") << QByteArray() << int(R::All) << 5u << QString();
    QTest::newRow("all") << QByteArray("logRegistrations=all\n") << int(R::All) << 5u << QString();
    QTest::newRow("changes, blanks around")
        << QByteArray("logRegistrations= changes \n") << int(R::Changes) << 5u << QString();
    QTest::newRow("none") << QByteArray("logRegistrations=none\n") << int(R::None) << 5u
                          << QString();
    // The words are matched with their case, so Changes is not changes and all records are kept.
    QTest::newRow("another case is no word")
        << QByteArray("logRegistrations=Changes\n") << int(R::All) << 5u
        << words + "'Changes' is not all, changes or none; all is used";
    // The none before the '#' is not picked out. Using it would drop records on the strength of a
    // line that was not understood.
    QTest::newRow("a word with a comment")
        << QByteArray("logRegistrations=none # quiet\n") << int(R::All) << 5u
        << words
            + "'none # quiet' holds a comment ('#' begins no comment in tvl.cfg; a comment "
              "begins with ';'); all is used";
    QTest::newRow("one copy") << QByteArray("maximumDatabaseCopies=1\n") << int(R::All) << 1u
                              << QString();
    // The least that can be asked for is 1. A 0 does not switch the copies off but gives the
    // default of 5.
    QTest::newRow("no copies is refused")
        << QByteArray("maximumDatabaseCopies=0\n") << int(R::All) << 5u
        << copies + "'0' is not a positive number; 5 is used";
    QTest::newRow("copies not a number")
        << QByteArray("maximumDatabaseCopies=all\n") << int(R::All) << 5u
        << copies + "'all' is not a positive number; 5 is used";
}

// Which registration records are logged, and how many copies of replaced files are kept: a
// word that is none of the three keeps every record, and a count that is not one keeps the
// default, so that neither a typing error loses records nor copies.
void tst_Configuration::recordsAndCopies()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, problem);
    const ConfigFile file(content);
    QVERIFY2(file.written, qPrintable(file.path));
    const QString &path = file.path;

    const Configuration configuration = Configuration::read(path);
    // The enumeration is compared as an int, the type its column was declared with.
    QTEST(int(configuration.logRegistrations), "records");
    QTEST(configuration.maximumDatabaseCopies, "copies");
    QCOMPARE(texts(configuration), problem.isEmpty() ? QStringList() : QStringList { problem });
    // Drops the last part after a "; ", which says what is used instead, and keeps the rest. In
    // the comment row an earlier "; " is part of the refusal, so cutting at the first one would be
    // too early. An empty problem stays empty.
    QCOMPARE(configuration.refusalText(), problem.section("; ", 0, -2));
}

// The two bad rows end differently: 10 is a number and is raised to the least of 1000, while many
// is not one and gives the default of 10000.
void tst_Configuration::checkpointFrames_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("frames");
    QTest::addColumn<QStringList>("problems");

    const QString key = "Configuration key checkpointFrames: the value ";
    QTest::newRow("not given") << QByteArray() << 10000 << QStringList();
    QTest::newRow("a longer log") << QByteArray("checkpointFrames=50000\n") << 50000
                                  << QStringList();
    QTest::newRow("below the least")
        << QByteArray("checkpointFrames=10\n") << 1000
        << QStringList { key
               + "'10' is below 1000, below which every few commits checkpoint; "
                 "1000 is used" };
    QTest::newRow("not a number") << QByteArray("checkpointFrames=many\n") << 10000
                                  << QStringList { key
                                         + "'many' is not a positive number; 10000 is used" };
}

void tst_Configuration::checkpointFrames()
{
    QFETCH(QByteArray, content);
    const ConfigFile file(content);
    QVERIFY2(file.written, qPrintable(file.path));
    const QString &path = file.path;

    const Configuration configuration = Configuration::read(path);
    QTEST(int(configuration.checkpointFrames), "frames");
    QTEST(texts(configuration), "problems");
    // The expected line is built from the value just checked against the row, so this shows that a
    // raised value is printed as it is used and not as it was written.
    QVERIFY(configuration.effectiveText().contains(
        QString("checkpointFrames=%1 (write-ahead log frames)")
            .arg(configuration.checkpointFrames)));
}

void tst_Configuration::leadership_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("instance");
    QTest::addColumn<int>("checkBound");
    QTest::addColumn<int>("takeoverBound");
    QTest::addColumn<QStringList>("problems");

    // The default name depends on the machine, so the rows take it from the same Qt call at run
    // time and not from a fixed text.
    const QString host = QSysInfo::machineHostName();
    QTest::newRow("not given") << QByteArray() << host << 3 << 60 << QStringList();
    // The blanks around site-a are not part of the name. Unlike the bounds, the name is free text,
    // so keeping them would go unnoticed until two names were compared.
    QTest::newRow("set") << QByteArray("instanceName= site-a \nleadershipCheckBound=5\n"
                                       "takeoverBound=600\n")
                         << "site-a" << 5 << 600 << QStringList();
    // A bound of 0 would step the active down between any two checks, an empty name would leave
    // the next active unable to say whom it took over from.
    QTest::newRow("unusable")
        << QByteArray("instanceName=\nleadershipCheckBound=0\ntakeoverBound=-1\n") << host << 3
        << 60
        << QStringList { "Configuration key instanceName: the value '' is empty; the host name "
                   + host + " is used",
               "Configuration key leadershipCheckBound: the value '0' is not a positive number; 3 "
               "is used",
               "Configuration key takeoverBound: the value '-1' is not a positive number; 60 is "
               "used" };
}

// Compares values and texts only. The bounds are cast to int to match their columns, as QTEST
// needs the same type on both sides.
void tst_Configuration::leadership()
{
    QFETCH(QByteArray, content);
    const ConfigFile file(content);
    QVERIFY2(file.written, qPrintable(file.path));
    const Configuration configuration = Configuration::read(file.path);
    QTEST(configuration.instanceName, "instance");
    QTEST(int(configuration.leadershipCheckBound), "checkBound");
    QTEST(int(configuration.takeoverBound), "takeoverBound");
    QTEST(texts(configuration), "problems");
}

// Makes a main() with a QCoreApplication, so the tests run without a display. The moc file below
// has to be included because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(tst_Configuration)
#include "tst_configuration.moc"
