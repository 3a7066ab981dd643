// Reading tvl.cfg: the long-standing rules give the values, and every value they had to bend,
// every unknown key and every reason the file could not be used is one problem naming it.

#include "service/Configuration.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using TVL::Configuration;

class tst_Configuration : public QObject
{
    Q_OBJECT

private slots:
    void values_data();
    void values();
    void unusableFile_data();
    void unusableFile();
    void protectionKeys();
};

void tst_Configuration::values_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<quint32>("period");
    QTest::addColumn<int>("radioPort");
    QTest::addColumn<int>("applicationPort");
    // Each problem whole, in order.
    QTest::addColumn<QStringList>("problems");

    const QString period = "Configuration key minimumDiscoveryPeriod: the value ";
    const QString unpaced = ": probes will not be paced";
    QTest::newRow("empty") << QByteArray() << 30u << 9361 << 9361 << QStringList();
    QTest::newRow("all set") << QByteArray("minimumDiscoveryPeriod=5\nradioRegistrationPort=4000\n"
                                           "applicationPort=4001\n")
                             << 5u << 4000 << 4001 << QStringList();
    QTest::newRow("general section is the top level")
        << QByteArray("[General]\nminimumDiscoveryPeriod=7\n") << 7u << 9361 << 9361
        << QStringList();
    QTest::newRow("blanks around a number")
        << QByteArray("minimumDiscoveryPeriod= 12 \n") << 12u << 9361 << 9361 << QStringList();
    QTest::newRow("port 0 is no problem")
        << QByteArray("radioRegistrationPort=0\n") << 30u << 0 << 9361 << QStringList();
    QTest::newRow("period not a number")
        << QByteArray("minimumDiscoveryPeriod=fast\n") << 0u << 9361 << 9361
        << QStringList { period + "'fast' is not a number; 0 is used" + unpaced };
    QTest::newRow("period empty") << QByteArray("minimumDiscoveryPeriod=\n") << 0u << 9361 << 9361
                                  << QStringList { period + "'' is not a number; 0 is used"
                                         + unpaced };
    QTest::newRow("period 0") << QByteArray("minimumDiscoveryPeriod=0\n") << 0u << 9361 << 9361
                              << QStringList { period + "'0' is 0 or less; 0 is used" + unpaced };
    QTest::newRow("period negative")
        << QByteArray("minimumDiscoveryPeriod=-5\n") << 0u << 9361 << 9361
        << QStringList { period + "'-5' is negative; 0 is used" + unpaced };
    QTest::newRow("period past 32 bits")
        << QByteArray("minimumDiscoveryPeriod=4294967297\n") << 1u << 9361 << 9361
        << QStringList { period + "'4294967297' is out of range (0 to 4294967295); 1 is used" };
    QTest::newRow("port past 16 bits")
        << QByteArray("radioRegistrationPort=74897\n") << 30u << 9361 << 9361
        << QStringList { "Configuration key radioRegistrationPort: the value '74897' is out of "
                         "range (0 to 65535); 9361 is used, its low 16 bits" };
    QTest::newRow("port 65536 is 0")
        << QByteArray("applicationPort=65536\n") << 30u << 9361 << 0
        << QStringList { "Configuration key applicationPort: the value '65536' is out of range (0 "
                         "to 65535); 0 is used: the system picks the port" };
    QTest::newRow("port negative")
        << QByteArray("applicationPort=-1\n") << 30u << 9361 << 0
        << QStringList { "Configuration key applicationPort: the value '-1' is negative; 0 is "
                         "used: the system picks the port" };
    QTest::newRow("port a list") << QByteArray("radioRegistrationPort=1,2\n") << 30u << 0 << 9361
                                 << QStringList { "Configuration key radioRegistrationPort: the "
                                                  "value '1,2' is not a number; 0 is used: the "
                                                  "system picks the port" };
    QTest::newRow("port hexadecimal")
        << QByteArray("radioRegistrationPort=0x2491\n") << 30u << 0 << 9361
        << QStringList { "Configuration key radioRegistrationPort: the value '0x2491' is not a "
                         "number; 0 is used: the system picks the port" };
    QTest::newRow("unknown key, wrong case")
        << QByteArray("MinimumDiscoveryPeriod=5\n") << 30u << 9361 << 9361
        << QStringList { "Configuration key MinimumDiscoveryPeriod is not known: the value '5' "
                         "is ignored" };
    QTest::newRow("keys under another section")
        << QByteArray("[Tavelle]\nminimumDiscoveryPeriod=5\napplicationPort=4000\n") << 30u << 9361
        << 9361
        << QStringList { "Configuration file %1: the keys under [Tavelle] (applicationPort, "
                         "minimumDiscoveryPeriod) are not read; the service reads keys at the "
                         "top level only" };
    QTest::newRow("several problems, every one")
        << QByteArray("minimumDiscoveryPeriod=x\nradioRegistrationPort=70000\nextra=1\n") << 0u
        << 4464 << 9361
        << QStringList { period + "'x' is not a number; 0 is used" + unpaced,
               "Configuration key radioRegistrationPort: the value '70000' is out of range (0 to "
               "65535); 4464 is used, its low 16 bits",
               "Configuration key extra is not known: the value '1' is ignored" };
}

void tst_Configuration::values()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, problems);
    QTemporaryDir directory;
    const QString path = directory.path() + "/tvl.cfg";
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();

    const Configuration configuration = Configuration::read(path);
    QVERIFY(configuration.fileRead);
    QTEST(configuration.minimumDiscoveryPeriod, "period");
    QTEST(int(configuration.radioRegistrationPort), "radioPort");
    QTEST(int(configuration.applicationPort), "applicationPort");
    for (QString &problem : problems)
        problem = problem.replace("%1", path);
    QCOMPARE(configuration.problems, problems);
    QCOMPARE(configuration.sourceText(), "Configuration read from " + path);
}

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
    if (kind == "unreadable" && ::geteuid() == 0)
        QSKIP("root reads any file");
    QTemporaryDir directory;
    const QString path = directory.path() + "/tvl.cfg";
    if (kind == "directory")
        QVERIFY(QDir().mkpath(path + "/inner"));
    if (kind == "unreadable") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("minimumDiscoveryPeriod=5\n");
        file.close();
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
        QCOMPARE(configuration.problems, QStringList());
    } else {
        QCOMPARE(configuration.problems.size(), 1);
        QVERIFY2(configuration.problems.first().startsWith(problem.arg(path)),
            qPrintable(configuration.problems.first()));
    }
}

// The keys that bound who may reach the service follow the same rules: a bad value is a
// problem naming the key, and never admits more than the default.
void tst_Configuration::protectionKeys()
{
    QTemporaryDir directory;
    const QString path = directory.path() + "/tvl.cfg";
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("radioAddress=127.0.0.5\napplicationAddress=nowhere\n"
               "radioNetworks=127.0.0.0/8, 127.0.0.300/8\napplicationNetworks=127.0.0.9\n"
               "maximumApplications=12\nmaximumQueuedBytes=-3\nmaximumRadios=4294967296\n");
    file.close();

    const Configuration configuration = Configuration::read(path);
    const TVL::ProtectionSettings &protection = configuration.protection;
    QCOMPARE(protection.radioAddress, QHostAddress("127.0.0.5"));
    QVERIFY(protection.applicationAddress.isNull());
    QVERIFY(protection.radioNetworks.admits(TVL::HostAddress(0x7f000102)));
    QVERIFY(!protection.applicationNetworks.admitsEverything());
    QVERIFY(protection.applicationNetworks.admits(TVL::HostAddress(0x7f000009)));
    QVERIFY(!protection.applicationNetworks.admits(TVL::HostAddress(0x7f00000a)));
    QCOMPARE(protection.maximumApplications, 12u);
    QCOMPARE(protection.maximumQueuedBytes, qint64(256) * 1024 * 1024);
    QCOMPARE(protection.maximumRadios, 16777216u);
    QCOMPARE(configuration.problems,
        QStringList({ "Configuration key applicationAddress: \"nowhere\" is not an IPv4 address; "
                      "the socket is not bound",
            "Configuration key radioNetworks: \"127.0.0.300/8\" is not an IPv4 network prefix; "
            "left out",
            "Configuration key maximumQueuedBytes: the value '-3' is not a positive number; "
            "268435456 is used",
            "Configuration key maximumRadios: the value '4294967296' is not a positive number; "
            "16777216 is used, which lets the registry grow to about 7.3 GiB of memory and "
            "1.9 GiB of tvl.db at one service a radio, 29 GiB and 101 GiB at 255" }));
}

QTEST_GUILESS_MAIN(tst_Configuration)
#include "tst_configuration.moc"
