/*
 * Exercises the check that brings a database file to schema version 3 at start, and the check that
 * names whatever in a file the service would not have made. A test lays out a file in SQL through
 * the default connection, runs prepare() or foreignPart() on it, then compares the rows, the
 * catalogue, the files in the directory and the logged messages with what is expected. Three
 * outcomes are told apart: an older version is upgraded with its rows kept, the current one is
 * left alone, and anything else is rebuilt empty, after a copy if it held radios. The log sink set
 * in init() collects the messages, so their wording and order are part of what is tested.
 */
#include "TemporaryDatabase.h"
#include "base/Log.h"
#include "qtservice/QtService.h"
#include "storage/sqlite/DatabaseSchema.h"
#include "storage/sqlite/KnownSchema.h"
#include "storage/sqlite/ReadOnlyConnection.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <optional>

using namespace Qt::StringLiterals;

namespace {

// Compared as a whole, with the type's name the sink puts in front and the two spaces inside the
// text. Its absence from the messages is how a test knows that a file was upgraded and not
// rebuilt.
const QString Replacing = u"Warning: Unable to update database.  Replacing database..."_s;

// The moment handed to the schema check, and the name of the copy it makes then.
QDateTime now()
{
    // A fixed time makes the copy's name predictable: 5 March 2024, 07:08:09 gives 20240305-070809
    // in BackupName. The two must be changed together.
    return QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9));
}
const QString BackupName = u"tvl.db.20240305-070809.bak"_s;

// Gives the columns in the order they stand in the table, so two results are equal only if the
// order is too.
const QString SubscriberColumns = u"SELECT name FROM pragma_table_info('subscribers')"_s;
// hex() turns the blob into upper-case text that can be compared as a string, and the ordering
// makes the result independent of the order of insertion.
const QString Esns = u"SELECT hex(esn) FROM subscribers ORDER BY esn"_s;

// The tables as version 1, 2 and 3 laid them out, without the version row.
QStringList layout(int version)
{
    // The order of the statements in the result matters: foreignSchemaIsNamed_data() picks some of
    // them by index, and its replacements search for these exact texts. A change of wording here
    // has to be followed there.
    QString columns = u"id INTEGER PRIMARY KEY, esn BLOB UNIQUE NOT NULL, "_s;
    if (version >= 2)
        columns += u"suid BLOB NOT NULL, "_s;
    columns += u"ip_address INTEGER NOT NULL, availability INTEGER NOT NULL, "
               "last_contact_time INTEGER NOT NULL, "
               "num_discovery_attempts INTEGER NOT NULL DEFAULT 0, "
               "last_discovery_attempt INTEGER NOT NULL DEFAULT 0"_s;
    if (version >= 3)
        columns += u", protocol_version INTEGER NOT NULL DEFAULT 0"_s;
    QStringList statements {
        u"CREATE TABLE subscribers (%1)"_s.arg(columns),
        u"CREATE TABLE supported_services (subscriber_id INTEGER NOT NULL, service INTEGER NOT "
        "NULL, FOREIGN KEY(subscriber_id) REFERENCES subscribers(id) ON DELETE CASCADE)"_s,
        u"CREATE TABLE config (database_version INTEGER NOT NULL)"_s,
        u"CREATE INDEX subscribers_esn_idx ON subscribers(esn)"_s,
        u"CREATE INDEX supported_services_subscriber_id_idx ON supported_services(subscriber_id)"_s,
    };
    // Appended last, at index 5, so that the five statements before it keep their places in each
    // version. Version 1 has no suid column to index.
    if (version >= 2)
        statements << u"CREATE INDEX subscribers_suid_idx ON subscribers(suid)"_s;
    return statements;
}

// One radio with the services 1 and 2; suid is an SQL literal, left out when empty.
QStringList radio(const QString &esn, const QString &suid = QString())
{
    // Column name and value come and go together, each with its own comma, so the same INSERT fits
    // version 1, which has no suid, and the later ones. The value is put in unquoted, which lets a
    // case store a blob, a text or a number, such as x'0102', '' or -1.
    const QString suidColumn = suid.isEmpty() ? QString() : u"suid, "_s;
    const QString suidValue = suid.isEmpty() ? QString() : suid + u", "_s;
    // Looks the id up by ESN instead of assuming 1, so the statements for several radios can be
    // run one after another on the same file.
    const QString id = u"(SELECT id FROM subscribers WHERE esn = x'%1')"_s.arg(esn);
    return {
        u"INSERT INTO subscribers (esn, %1ip_address, availability, last_contact_time, "
        "num_discovery_attempts, last_discovery_attempt) "
        "VALUES (x'%2', %3 4294967295, 3, 1700000000, 2, 1699999000)"_s.arg(
            suidColumn, esn, suidValue),
        u"INSERT INTO supported_services VALUES (%1, 1)"_s.arg(id),
        u"INSERT INTO supported_services VALUES (%1, 2)"_s.arg(id),
    };
}

// Kept apart from layout() so that a case can pair a layout with a number that does not belong to
// it, or leave the row out altogether.
QStringList version(int number)
{
    return { u"INSERT INTO config VALUES (%1)"_s.arg(number) };
}

} // namespace

// A test works on a database of its own, made in init() and dropped in cleanup(), which Qt Test
// calls around each data row as well. No row therefore sees tables, copies or messages left by
// another.
class tst_DatabaseSchema : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void schemaResourceSplitsIntoItsStatements();
    void newFileGetsTheWholeSchema();
    void upgradeKeepsRows_data();
    void upgradeKeepsRows();
    void currentVersionIsLeftAlone();
    void rebuildKeepsCopyOfRadios_data();
    void rebuildKeepsCopyOfRadios();
    void rebuildWithoutRadiosMakesNoCopy_data();
    void rebuildWithoutRadiosMakesNoCopy();
    void failedCopyLeavesDatabaseAsItWas_data();
    void failedCopyLeavesDatabaseAsItWas();
    void failingSchemaStatementStopsRebuild();
    void knownLayoutsAreAccepted_data();
    void knownLayoutsAreAccepted();
    void foreignSchemaIsNamed_data();
    void foreignSchemaIsNamed();
    void hardenedConnectionRunsNothingOfTheFile();

private:
    // Runs the check on the default connection with the fixed time. The status is reported before
    // the result is returned, so that what it logs is already in the messages when a test compares
    // them.
    bool prepare()
    {
        const TVL::StoreStatus status = TVL::DatabaseSchema::prepareDatabase(
            QSqlDatabase::database(), database->path(), now());
        status.report();
        return status.ok();
    }
    // What the committed file holds beyond the layouts the service makes.
    QString foreignPart() const
    {
        // Opens the file a second time, beside the default connection, and so sees only what has
        // been committed. The text for a failed open keeps it from passing as the empty string,
        // which means that nothing foreign was found.
        const TVL::ReadOnlyConnection reader(database->path() + u"/tvl.db"_s);
        return reader.isOpen() ? TVL::KnownSchema::foreignPart(reader.handle()) : u"<closed>"_s;
    }

    // A quote in the directory's name: the copy's path must reach SQLite intact.
    std::optional<TemporaryDatabase> database;
    // Lines of the form "Warning: text", in the order logged since init() or the last clear().
    QStringList messages;
};

// The sink goes in after the database has been opened, and the list is emptied first, so a test
// starts with no messages of the setup.
void tst_DatabaseSchema::init()
{
    database.emplace(QDir::tempPath() + u"/tavelle-o'brien-XXXXXX"_s);
    QVERIFY(database->isOpen());
    messages.clear();
    TVL::setLogSink([this](TVL::LogType type, const QString &text) {
        // The cast carries the number of the log type over to the service's message type, so the
        // two enumerations have to agree value by value for the names in the expected messages to
        // be right.
        messages << QtServiceBase::typeName(QtServiceBase::MessageType(type)) + u": "_s + text;
    });
}

void tst_DatabaseSchema::cleanup()
{
    // The sink holds a pointer to this object, so it is taken out again after each test, and
    // before the database closes, which keeps anything logged then out of the list.
    TVL::setLogSink({});
    database.reset();
}

// Pins the embedded script down to its bytes and then to its statements, separated by a semicolon
// at a line's end. A statement with such a line end inside it, as a trigger's body would have,
// could not be split this way.
void tst_DatabaseSchema::schemaResourceSplitsIntoItsStatements()
{
    QFile file(u":/Tavelle.schema"_s);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    QCOMPARE(bytes.size(), 1040);
    // Equal counts in this check and the next mean that no line feed and no carriage return stands
    // alone. A file checked out with other line endings would not split at all.
    QCOMPARE(bytes.count('\n'), bytes.count("\r\n"));
    QCOMPARE(bytes.count('\r'), bytes.count("\r\n"));
    QVERIFY(bytes.endsWith(";\r\n"));

    QStringList statements;
    for (const QString &part : QString::fromUtf8(bytes).split(u";\r\n"_s)) {
        // The script ends with the separator, so the split leaves an empty part at the end, which
        // is no statement.
        if (!part.trimmed().isEmpty())
            statements << part.trimmed();
    }
    // Order matters here: the drops clear the tables, and their indexes with them, so that the
    // CREATE INDEX statements, which have no IF NOT EXISTS, find their names free. The version row
    // comes last, so a script that stops early leaves a file without a version.
    const QStringList expected {
        u"DROP TABLE IF EXISTS subscribers"_s,
        u"DROP TABLE IF EXISTS supported_services"_s,
        u"DROP TABLE IF EXISTS config"_s,
        u"PRAGMA foreign_keys = ON"_s,
        u"CREATE TABLE IF NOT EXISTS subscribers (\r\n"
        "\tid INTEGER PRIMARY KEY,\r\n"
        "\tesn BLOB UNIQUE NOT NULL,\r\n"
        "\tsuid BLOB NOT NULL,\r\n"
        "\tip_address INTEGER NOT NULL,\r\n"
        "\tavailability INTEGER NOT NULL,\r\n"
        "\tlast_contact_time INTEGER NOT NULL,\r\n"
        "\tnum_discovery_attempts INTEGER NOT NULL DEFAULT 0,\r\n"
        "\tlast_discovery_attempt INTEGER NOT NULL DEFAULT 0,\r\n"
        "\tprotocol_version INTEGER NOT NULL DEFAULT 0\r\n"
        ")"_s,
        u"CREATE TABLE IF NOT EXISTS supported_services (\r\n"
        "\tsubscriber_id INTEGER NOT NULL,\r\n"
        "\tservice INTEGER NOT NULL,\r\n"
        "\tFOREIGN KEY(subscriber_id) REFERENCES subscribers(id) ON DELETE CASCADE\r\n"
        ")"_s,
        u"CREATE TABLE IF NOT EXISTS config (\r\n"
        "\tdatabase_version INTEGER NOT NULL\r\n"
        ")"_s,
        u"CREATE INDEX subscribers_esn_idx ON subscribers(esn)"_s,
        u"CREATE INDEX subscribers_suid_idx ON subscribers(suid)"_s,
        u"CREATE INDEX supported_services_subscriber_id_idx ON supported_services(subscriber_id)"_s,
        u"INSERT INTO config(database_version) VALUES(3)"_s,
    };
    QCOMPARE(statements, expected);
}

void tst_DatabaseSchema::newFileGetsTheWholeSchema()
{
    QVERIFY(prepare());
    QCOMPARE(messages, QStringList { Replacing });

    // The filter hides SQLite's own entries, among them the automatic index behind UNIQUE on esn,
    // which is looked for separately below.
    QCOMPARE(rows(u"SELECT type, name, tbl_name FROM sqlite_master "
                  "WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name"_s),
        QStringList({
            u"index|subscribers_esn_idx|subscribers"_s,
            u"index|subscribers_suid_idx|subscribers"_s,
            u"index|supported_services_subscriber_id_idx|supported_services"_s,
            u"table|config|config"_s,
            u"table|subscribers|subscribers"_s,
            u"table|supported_services|supported_services"_s,
        }));
    // A column without a default shows as nothing between two bars, as in "esn|BLOB|1||0", while a
    // default of 0 shows as "0". The id has 0 for notnull because INTEGER PRIMARY KEY is declared
    // without NOT NULL.
    QCOMPARE(rows(u"SELECT name, type, \"notnull\", dflt_value, pk "
                  "FROM pragma_table_info('subscribers')"_s),
        QStringList({
            u"id|INTEGER|0||1"_s,
            u"esn|BLOB|1||0"_s,
            u"suid|BLOB|1||0"_s,
            u"ip_address|INTEGER|1||0"_s,
            u"availability|INTEGER|1||0"_s,
            u"last_contact_time|INTEGER|1||0"_s,
            u"num_discovery_attempts|INTEGER|1|0|0"_s,
            u"last_discovery_attempt|INTEGER|1|0|0"_s,
            u"protocol_version|INTEGER|1|0|0"_s,
        }));
    // Origin 'u' stands for an index made by a UNIQUE constraint. The indexes made by CREATE INDEX
    // have origin 'c' and are not counted, so the 1 can only come from the constraint on esn.
    QCOMPARE(rows(u"SELECT count(*) FROM pragma_index_list('subscribers') "
                  "WHERE \"unique\" AND origin = 'u'"_s),
        QStringList { u"1"_s });
    QCOMPARE(rows(u"SELECT name, type, \"notnull\" FROM pragma_table_info('supported_services')"_s),
        QStringList({ u"subscriber_id|INTEGER|1"_s, u"service|INTEGER|1"_s }));
    QCOMPARE(rows(u"SELECT \"table\", \"from\", \"to\", on_delete "
                  "FROM pragma_foreign_key_list('supported_services')"_s),
        QStringList { u"subscribers|subscriber_id|id|CASCADE"_s });
    QCOMPARE(rows(u"SELECT name, type, \"notnull\" FROM pragma_table_info('config')"_s),
        QStringList { u"database_version|INTEGER|1"_s });
    QCOMPARE(rows(u"SELECT database_version FROM config"_s), QStringList { u"3"_s });
    // The file held no radios, so nothing was worth a copy although it was "replaced".
    QCOMPARE(QDir(database->path()).entryList({ u"*.bak"_s }, QDir::AllEntries), QStringList());
}

void tst_DatabaseSchema::upgradeKeepsRows_data()
{
    QTest::addColumn<int>("layoutVersion");
    QTest::addColumn<QString>("suid"); // SQL literal; none for version 1
    // quote() shows the stored type as well as the value: '' is an empty text where an empty blob
    // would be X'', and -1 is a number, which a BLOB column keeps as it is.
    QTest::addColumn<QString>("storedSuid"); // quote() of the value afterwards
    QTest::addColumn<int>("protocolVersion");

    // The protocol version is worked out from the SUID during the upgrade. In these cases a
    // missing, empty, -1 or all-zero SUID gives 1, and the seven bytes 01 to 0A, not all zero,
    // give 2.
    QTest::newRow("version 1") << 1 << QString() << u"''"_s << 1;
    QTest::newRow("version 2, empty SUID") << 2 << u"''"_s << u"''"_s << 1;
    QTest::newRow("version 2, SUID -1") << 2 << u"-1"_s << u"-1"_s << 1;
    QTest::newRow("version 2, zero SUID")
        << 2 << u"x'00000000000000'"_s << u"X'00000000000000'"_s << 1;
    QTest::newRow("version 2, SUID") << 2 << u"x'0102030405060A'"_s << u"X'0102030405060A'"_s << 2;
}

// Starts from one radio in the old layout and checks that the upgrade changes only what it has to:
// the version number, the added columns and the index on suid.
void tst_DatabaseSchema::upgradeKeepsRows()
{
    QFETCH(int, layoutVersion);
    QFETCH(QString, suid);
    QFETCH(QString, storedSuid);
    QFETCH(int, protocolVersion);
    QVERIFY(
        run(layout(layoutVersion) + version(layoutVersion) + radio(u"0102030405060708"_s, suid)));

    QVERIFY(prepare());
    // An upgrade is silent. A rebuild would have logged a warning here, even if the later
    // comparisons happened to hold.
    QCOMPARE(messages, QStringList());
    QCOMPARE(rows(u"SELECT database_version FROM config"_s), QStringList { u"3"_s });
    // All values but the last must come back as radio() wrote them. The address 4294967295 is the
    // largest unsigned 32-bit number, which a signed 32-bit integer on the way would have spoiled.
    QCOMPARE(rows(u"SELECT hex(esn), quote(suid), ip_address, availability, last_contact_time, "
                  "num_discovery_attempts, last_discovery_attempt, protocol_version "
                  "FROM subscribers"_s),
        QStringList { u"0102030405060708|%1|4294967295|3|1700000000|2|1699999000|%2"_s.arg(
            storedSuid, QString::number(protocolVersion)) });
    QCOMPARE(rows(u"SELECT service FROM supported_services ORDER BY rowid"_s),
        QStringList({ u"1"_s, u"2"_s }));
    QCOMPARE(rows(u"SELECT tbl_name FROM sqlite_master WHERE name = 'subscribers_suid_idx'"_s),
        QStringList { u"subscribers"_s });
    // Sorted because the order of the columns may depend on the version the file started from: a
    // column added to an existing table goes to the end, whereas the script has suid in third
    // place.
    QStringList columns = rows(SubscriberColumns);
    columns.sort();
    QCOMPARE(columns,
        QStringList({ u"availability"_s, u"esn"_s, u"id"_s, u"ip_address"_s, u"last_contact_time"_s,
            u"last_discovery_attempt"_s, u"num_discovery_attempts"_s, u"protocol_version"_s,
            u"suid"_s }));
}

// The first call makes a file of the current version and logs its warning, which is then cleared.
// The second call has to find nothing to do: no message, and the radio and its two services still
// there.
void tst_DatabaseSchema::currentVersionIsLeftAlone()
{
    QVERIFY(prepare());
    QVERIFY(run(radio(u"0102030405060708"_s, u"x'01020304050607'"_s)));
    messages.clear();

    QVERIFY(prepare());
    QCOMPARE(messages, QStringList());
    QCOMPARE(rows(Esns), QStringList { u"0102030405060708"_s });
    QCOMPARE(rows(u"SELECT count(*) FROM supported_services"_s), QStringList { u"2"_s });
    QCOMPARE(rows(u"SELECT database_version FROM config"_s), QStringList { u"3"_s });
}

void tst_DatabaseSchema::rebuildKeepsCopyOfRadios_data()
{
    QTest::addColumn<QStringList>("setup");

    // Two radios with the same SUID, which is allowed since only the ESN is unique. Their ESNs
    // sort in the order given.
    const QStringList radios = radio(u"0102030405060708"_s, u"x'01020304050607'"_s)
        + radio(u"F101020304050607"_s, u"x'01020304050607'"_s);
    // Numbers below and above the versions known, and no number at all, lead to a rebuild even
    // though the tables themselves have the current layout.
    QTest::newRow("version 0") << layout(3) + version(0) + radios;
    QTest::newRow("version 4") << layout(3) + version(4) + radios;
    QTest::newRow("no version row") << layout(3) + radios;
    // The suid column is added before the index fails: the copy must not have it.
    QTest::newRow("upgrade step fails") << layout(1) + version(1) + radio(u"0102030405060708"_s)
            + QStringList { u"CREATE INDEX subscribers_suid_idx ON "
                            "supported_services(service)"_s };
}

void tst_DatabaseSchema::rebuildKeepsCopyOfRadios()
{
    QFETCH(QStringList, setup);
    QVERIFY(run(setup));
    // Read before the check runs, since afterwards the database holds the new, empty tables and
    // only the copy can be compared with these.
    const QStringList oldEsns = rows(Esns);
    const QStringList oldColumns = rows(SubscriberColumns);
    const QStringList oldConfig = rows(u"SELECT * FROM config"_s);

    QVERIFY(prepare());
    const QString copy = database->path() + u'/' + BackupName;
    // The warning about replacing comes before the one about the copy, which gives the full path,
    // quote in the directory's name included.
    QCOMPARE(messages, QStringList({ Replacing, u"Warning: Database backed up to "_s + copy }));
    QCOMPARE(rows(u"SELECT database_version FROM config"_s), QStringList { u"3"_s });
    QCOMPARE(rows(Esns), QStringList());

    QCOMPARE(QDir(database->path()).entryList({ u"*.bak"_s }, QDir::AllEntries),
        QStringList { BackupName });
    // The copy must be the file as it was before the check touched it: rows, columns in their old
    // order and the old version row. For the case without a version row, both sides are an empty
    // list.
    QCOMPARE(rowsInFile(copy, Esns), oldEsns);
    QCOMPARE(rowsInFile(copy, SubscriberColumns), oldColumns);
    QCOMPARE(rowsInFile(copy, u"SELECT * FROM config"_s), oldConfig);
    // radio() gives each radio two services, so two radios make 4 rows and the one radio of the
    // failing upgrade makes 2.
    QCOMPARE(rowsInFile(copy, u"SELECT count(*) FROM supported_services"_s),
        QStringList { QString::number(oldEsns.size() * 2) });
}

void tst_DatabaseSchema::rebuildWithoutRadiosMakesNoCopy_data()
{
    QTest::addColumn<QStringList>("setup");

    // The first two cases have no subscribers table at all, the third has an empty one. Looking
    // for radios must cope with both and take them as nothing to save.
    QTest::newRow("new file") << QStringList();
    QTest::newRow("config table without a row")
        << QStringList { u"CREATE TABLE config (database_version INTEGER NOT NULL)"_s };
    QTest::newRow("version 4 without radios") << layout(3) + version(4);
}

void tst_DatabaseSchema::rebuildWithoutRadiosMakesNoCopy()
{
    QFETCH(QStringList, setup);
    QVERIFY(run(setup));

    QVERIFY(prepare());
    QCOMPARE(messages, QStringList { Replacing });
    QCOMPARE(rows(u"SELECT database_version FROM config"_s), QStringList { u"3"_s });
    // Nine columns are the whole current table. In the second case, which had only a config table,
    // they show that the script really ran.
    QCOMPARE(rows(SubscriberColumns).size(), 9);
    QCOMPARE(QDir(database->path()).entryList({ u"*.bak"_s }, QDir::AllEntries), QStringList());
}

void tst_DatabaseSchema::failedCopyLeavesDatabaseAsItWas_data()
{
    QTest::addColumn<bool>("directory"); // what stands in the copy's place: a directory or a file

    QTest::newRow("directory in the way") << true;
    // The name of a copy is exact to the second, so two rebuilds within one second want the same
    // file.
    QTest::newRow("earlier copy of the same second") << false;
}

// With the copy's name taken, the check must give up before it drops anything: the radio, its
// services and version 4 stay, since without a copy a rebuild would lose them.
void tst_DatabaseSchema::failedCopyLeavesDatabaseAsItWas()
{
    QFETCH(bool, directory);
    QVERIFY(run(layout(3) + version(4) + radio(u"0102030405060708"_s, u"x'01020304050607'"_s)));
    const QString copy = database->path() + u'/' + BackupName;
    const QByteArray earlier = "an earlier copy";
    if (directory) {
        QVERIFY(QDir(database->path()).mkdir(BackupName));
    } else {
        QFile file(copy);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(earlier), earlier.size());
    }

    QVERIFY(!prepare());
    // The warning is logged before the copy is tried, so it appears here too although nothing gets
    // replaced.
    QCOMPARE(messages,
        QStringList({ Replacing, u"Error: Database backup failed: unable to continue"_s }));
    QCOMPARE(rows(u"SELECT database_version FROM config"_s), QStringList { u"4"_s });
    QCOMPARE(rows(Esns), QStringList { u"0102030405060708"_s });
    QCOMPARE(rows(u"SELECT count(*) FROM supported_services"_s), QStringList { u"2"_s });
    // The earlier copy may be the only one of its radios, so its bytes must be neither overwritten
    // nor added to.
    if (!directory) {
        QFile file(copy);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), earlier);
    }
}

void tst_DatabaseSchema::failingSchemaStatementStopsRebuild()
{
    // A table under an index's name makes that CREATE INDEX fail.
    QVERIFY(run({ u"CREATE TABLE subscribers_esn_idx (x INTEGER)"_s }));

    QVERIFY(!prepare());
    QCOMPARE(messages, QStringList({ Replacing, u"Error: Database schema: unable to continue"_s }));
    // What ran before the failing statement stays.
    QCOMPARE(rows(u"SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"_s),
        QStringList(
            { u"config"_s, u"subscribers"_s, u"subscribers_esn_idx"_s, u"supported_services"_s }));
    // The version row is the script's last statement and was never reached. A later start finds no
    // version, which leads to another rebuild instead of the half-made schema being taken for a
    // current one.
    QCOMPARE(rows(u"SELECT * FROM config"_s), QStringList());
}

void tst_DatabaseSchema::knownLayoutsAreAccepted_data()
{
    QTest::addColumn<QStringList>("setup");
    // Whether prepare() runs first. Without it the file is judged as laid out, with it as the
    // upgrade or the rebuild left it, since both results have to pass the same check.
    QTest::addColumn<bool>("upgraded");

    QTest::newRow("new file") << QStringList() << false;
    QTest::newRow("new file, rebuilt") << QStringList() << true;
    for (int number = 1; number <= 3; ++number) {
        // Version 1 gets no SUID, as its table has no column for one.
        const QStringList file = layout(number) + version(number)
            + radio(u"0102030405060708"_s, number >= 2 ? u"x'01020304050607'"_s : QString());
        QTest::addRow("version %d", number) << file << false;
        QTest::addRow("version %d, upgraded", number) << file << true;
    }
    // Rebuilt at the start: any shape of the service's own tables will do.
    QTest::newRow("version 4 with old columns") << layout(1) + version(4) << false;
}

void tst_DatabaseSchema::knownLayoutsAreAccepted()
{
    QFETCH(QStringList, setup);
    QFETCH(bool, upgraded);
    QVERIFY(run(setup));
    if (upgraded)
        QVERIFY(prepare());
    QCOMPARE(foreignPart(), QString());
}

void tst_DatabaseSchema::foreignSchemaIsNamed_data()
{
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<QString>("foreign");

    const QStringList current
        = layout(3) + version(3) + radio(u"0102030405060708"_s, u"x'01020304050607'"_s);
    // Works on a copy of the statements, so the cases don't affect one another. A text that is not
    // found changes nothing, and the case then fails because its file has nothing foreign in it.
    const auto changed = [&](const QString &from, const QString &to) {
        return QStringList(current).replaceInStrings(from, to);
    };
    // Added after the radio in the cases below, so that it does not already fire while the file is
    // being set up.
    const QString wipe
        = u"CREATE TRIGGER wipe AFTER INSERT ON subscribers BEGIN DELETE FROM subscribers; END"_s;

    QTest::newRow("trigger") << current + QStringList { wipe } << u"trigger wipe on subscribers"_s;
    QTest::newRow("trigger in a file to be rebuilt")
        << layout(3) + version(4) + QStringList { wipe } << u"trigger wipe on subscribers"_s;
    QTest::newRow("view") << current
            + QStringList { u"CREATE VIEW everyone AS SELECT esn FROM subscribers"_s }
                          << u"view everyone"_s;
    // Takes the subscribers and config tables and the indexes on subscribers, and leaves out index
    // 1, the services table, and 4, its index. The view then has that name free. No radio is
    // added, since its services could not be inserted into a view.
    QTest::newRow("view in the place of a table")
        << QStringList { layout(3).at(0), layout(3).at(2), layout(3).at(3), layout(3).at(5) }
            + version(3)
            + QStringList { u"CREATE VIEW supported_services AS SELECT id AS subscriber_id, 1 "
                            "AS service FROM subscribers"_s }
        << u"view supported_services"_s;
    QTest::newRow("table") << current + QStringList { u"CREATE TABLE notes (x)"_s }
                           << u"table notes"_s;
    // FTS5 makes further tables of its own to store the words in. Only the first foreign part is
    // reported, here the virtual table itself.
    QTest::newRow("virtual table")
        << current + QStringList { u"CREATE VIRTUAL TABLE words USING fts5(x)"_s }
        << u"table words"_s;
    QTest::newRow("index") << current
            + QStringList { u"CREATE INDEX by_address ON subscribers(ip_address)"_s }
                           << u"index by_address on subscribers"_s;
    // The name is one the service uses from version 2 on. In a file that says version 1 it is
    // still foreign, because the layout is judged by the number in the config table.
    QTest::newRow("index of a later version") << layout(1) + version(1)
            + QStringList { u"CREATE INDEX subscribers_suid_idx ON subscribers(esn)"_s }
                                              << u"index subscribers_suid_idx on subscribers"_s;
    QTest::newRow("index on another column")
        << changed(u"subscribers_esn_idx ON subscribers(esn)"_s,
               u"subscribers_esn_idx ON subscribers(ip_address)"_s)
        << u"index subscribers_esn_idx on subscribers made otherwise"_s;
    // The search text has no space before the bracket, so it matches the CREATE INDEX statement
    // and not the INSERT INTO subscribers (esn, ...) of the radio.
    QTest::newRow("partial index")
        << changed(u"subscribers(esn)"_s, u"subscribers(esn) WHERE availability = 3"_s)
        << u"index subscribers_esn_idx on subscribers made otherwise"_s;
    // SQLite makes the index sqlite_autoindex_subscribers_1 for the constraint. Without UNIQUE it
    // is missing, and that is what gets reported.
    QTest::newRow("no UNIQUE on esn")
        << changed(u"esn BLOB UNIQUE NOT NULL"_s, u"esn BLOB NOT NULL"_s)
        << u"a table subscribers without the index sqlite_autoindex_subscribers_1"_s;
    QTest::newRow("UNIQUE that ignores a second row")
        << changed(u"esn BLOB UNIQUE NOT NULL"_s, u"esn BLOB UNIQUE ON CONFLICT IGNORE NOT NULL"_s)
        << u"CONFLICT in the definition of table subscribers"_s;
    QTest::newRow("collation") << changed(
        u"esn BLOB UNIQUE NOT NULL"_s, u"esn BLOB UNIQUE NOT NULL COLLATE NOCASE"_s)
                               << u"COLLATE in the definition of table subscribers"_s;
    // The radio of this file has availability 3, so it satisfies the constraint and the setup
    // itself goes through.
    QTest::newRow("CHECK") << changed(u"availability INTEGER NOT NULL"_s,
        u"availability INTEGER NOT NULL CHECK (availability <= 3)"_s)
                           << u"CHECK in the definition of table subscribers"_s;
    // AUTOINCREMENT makes SQLite keep a table sqlite_sequence, and it is this table that is named,
    // not the keyword.
    QTest::newRow("AUTOINCREMENT")
        << changed(u"id INTEGER PRIMARY KEY"_s, u"id INTEGER PRIMARY KEY AUTOINCREMENT"_s)
        << u"table sqlite_sequence"_s;
    QTest::newRow("statistics") << current + QStringList { u"ANALYZE"_s }
                                << u"table sqlite_stat1"_s;
    QTest::newRow("no cascade")
        << changed(u" ON DELETE CASCADE"_s, QString())
        << u"a foreign key of supported_services other than the one on subscribers(id) with ON "
           "DELETE CASCADE"_s;
    QTest::newRow("column of another type")
        << changed(u"ip_address INTEGER"_s, u"ip_address TEXT"_s)
        << u"column ip_address of subscribers declared otherwise (TEXT NOT NULL)"_s;
    QTest::newRow("other default")
        << changed(u"num_discovery_attempts INTEGER NOT NULL DEFAULT 0"_s,
               u"num_discovery_attempts INTEGER NOT NULL DEFAULT 7"_s)
        << u"column num_discovery_attempts of subscribers declared otherwise (INTEGER NOT NULL "
           "DEFAULT 7)"_s;
    QTest::newRow("extra column") << current
            + QStringList { u"ALTER TABLE subscribers ADD COLUMN note TEXT"_s }
                                  << u"column note of subscribers"_s;
    // The same tables read differently under different numbers: layout 2 has a column too many for
    // version 1 here, and one too few for version 3 in the next case.
    QTest::newRow("column of a later version")
        << layout(2) + version(1) << u"column suid of subscribers"_s;
    QTest::newRow("column missing")
        << layout(2) + version(3) << u"a table subscribers without the column protocol_version"_s;
}

void tst_DatabaseSchema::foreignSchemaIsNamed()
{
    QFETCH(QStringList, setup);
    QFETCH(QString, foreign);
    QVERIFY(run(setup));
    // Compares the whole text, so the kind of the part, its name and the reason all have to be
    // right.
    QCOMPARE(foreignPart(), foreign);
}

// Shows first that the file's trigger does harm on an ordinary connection, then that the same
// insert on a hardened one leaves the rows alone. Without the first half, a trigger that never
// worked would pass as one held back.
void tst_DatabaseSchema::hardenedConnectionRunsNothingOfTheFile()
{
    const QString esn = u"0102030405060708"_s;
    const QString wipe
        = u"CREATE TRIGGER wipe AFTER INSERT ON subscribers BEGIN DELETE FROM subscribers; END"_s;
    QVERIFY(run(layout(3) + version(3) + radio(esn, u"x'01020304050607'"_s)
        + QStringList { wipe, u"CREATE VIEW everyone AS SELECT esn FROM subscribers"_s }));
    const QString insert = u"INSERT INTO subscribers (esn, suid, ip_address, availability, "
                           "last_contact_time) VALUES (x'%1', x'01020304050607', 1, 3, 1)"_s;

    // Unhardened, the file's trigger empties the table at the next insert.
    QVERIFY(run({ insert.arg(u"1111111111111111"_s) }));
    // Both the radio of the setup and the row just inserted are gone.
    QCOMPARE(rows(u"SELECT count(*) FROM subscribers"_s), QStringList { u"0"_s });
    // The trigger has to be dropped before the radio is put back, or it would delete that row too.
    // It is then made again for the hardened connection to meet.
    QVERIFY(run(QStringList { u"DROP TRIGGER wipe"_s } + radio(esn, u"x'01020304050607'"_s)
        + QStringList { wipe }));

    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"hardened"_s);
        db.setDatabaseName(database->path() + u"/tvl.db"_s);
        QVERIFY(db.open());
        TVL::KnownSchema::harden(db);
        // SQLite keeps this setting per connection, so it is turned on here for the cascade
        // checked below.
        QVERIFY(run({ u"PRAGMA foreign_keys = ON"_s, insert.arg(u"2222222222222222"_s) }, db));
        QCOMPARE(rows(Esns, db), QStringList({ esn, u"2222222222222222"_s }));
        QSqlQuery view(db);
        // Reading the view must fail outright, not merely give no rows: the file's views are
        // refused just as its triggers are.
        QVERIFY(!view.exec(u"SELECT * FROM everyone"_s));
        // The cascade of the foreign key is no trigger: a radio's services go with it.
        QVERIFY(run({ u"DELETE FROM subscribers WHERE esn = x'%1'"_s.arg(esn) }, db));
        // The radio had two services and the row inserted on this connection has none, so 0 means
        // that the cascade removed both.
        QCOMPARE(rows(u"SELECT count(*) FROM supported_services"_s, db), QStringList { u"0"_s });
    }
    // Comes after the block because Qt wants no QSqlDatabase or QSqlQuery still using a connection
    // when it is removed. Both db and view have gone out of scope by now.
    QSqlDatabase::removeDatabase(u"hardened"_s);
}

QTEST_GUILESS_MAIN(tst_DatabaseSchema)
#include "tst_databaseschema.moc"
