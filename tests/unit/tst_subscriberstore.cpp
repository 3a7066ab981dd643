#include "StoreRecords.h"
#include "TemporaryDatabase.h"
#include "base/Log.h"
#include "base/RadioEntry.h"
#include "qtservice/QtService.h"
#include "storage/StoreGroup.h"
#include "storage/sqlite/DatabaseSchema.h"
#include "storage/sqlite/ReadOnlyConnection.h"
#include "storage/sqlite/StoredRadioReader.h"
#include "storage/sqlite/SubscriberStore.h"

#include <QDir>
#include <QSqlDatabase>
#include <QTest>

#include <optional>

using namespace Qt::StringLiterals;
using namespace TVL;
using TVL::HostAddress;
using TVL::RadioEntry;
using TVL::SubscriberStore;

namespace {

const QString Subscribers = u"SELECT id, hex(esn), hex(suid), ip_address, availability, "
                            "last_contact_time, num_discovery_attempts, last_discovery_attempt, "
                            "protocol_version FROM subscribers ORDER BY id"_s;
const QString Services = u"SELECT subscriber_id, service FROM supported_services ORDER BY rowid"_s;

// What another connection sees: only what has been committed.
QStringList committed(const QString &select)
{
    return rowsInFile(QSqlDatabase::database().databaseName(), select);
}

// A registered radio of the second format with two services.
// Every field of a record, for comparisons that name what differs.
QString describe(const RadioEntry &radio)
{
    return u"esn %1 v%2 suid %3/%4 address %5/%6 availability %7 attempts %8 probed %9 "
           "contact %10 heartbeat %11 services %12/%13 row %14"_s.arg(hex(radio.esn))
               .arg(radio.protocolVersion)
               .arg(hex(radio.primary.suid), hex(radio.secondary.suid))
               .arg(radio.primary.ipAddress.isNull() ? u"none"_s
                                                     : radio.primary.ipAddress.toString())
               .arg(radio.secondary.ipAddress.isNull() ? u"none"_s
                                                       : radio.secondary.ipAddress.toString())
               .arg(int(radio.availability))
               .arg(radio.numDiscoveryAttempts)
               .arg(radio.lastDiscoveryAttempt)
               .arg(radio.lastContactTime)
               .arg(radio.heartbeatExpiry)
               .arg(join(radio.primary.services), join(radio.secondary.services))
               .arg(radio.rowId);
}

} // namespace

class tst_SubscriberStore : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void statementTexts_data();
    void statementTexts();
    void insertAndUpdateWriteTheRecord_data();
    void insertAndUpdateWriteTheRecord();
    void failedInsertChangesNothing_data();
    void failedInsertChangesNothing();
    void failedUpdateChangesNothing_data();
    void failedUpdateChangesNothing();
    void updateFindsRowOfLoadedRadio();
    void loadMapsColumns_data();
    void loadMapsColumns();
    void loadRefusesValuesItCannotCarry_data();
    void loadRefusesValuesItCannotCarry();
    void loadMatchesServiceRowsWrittenLater();
    void readInPartsGivesTheWholeRead_data();
    void readInPartsGivesTheWholeRead();
    void loadWithoutTablesGivesEmptyList();
    void batchFailureRollsBackOneOperation();
    void batchWhoseCommitFailsIsRolledBack();
    void batchCountsItsWrites_data();
    void batchCountsItsWrites();
    void writesDoNotHoldBackCheckpoints();
    void reopenedDatabaseGetsStatementsAnew();
    // Damage in the file is told from a failed write where the store reads it.
    void damagedFileIsFound();
    void identityNamesTheFile();

private:
    // The store as the registry uses it: the cases that need no SQL of their own go through it.
    TVL::Store &contract() { return *store; }

    std::optional<TemporaryDatabase> database;
    std::optional<SubscriberStore> store;
    QStringList messages;
};

void tst_SubscriberStore::init()
{
    database.emplace();
    QVERIFY(database->isOpen());
    TVL::setLogSink([this](TVL::LogType type, const QString &text) {
        messages << QtServiceBase::typeName(QtServiceBase::MessageType(type)) + u": "_s + text;
    });
    QVERIFY(TVL::DatabaseSchema::prepareDatabase(
        QSqlDatabase::database(), database->path(), QDateTime::currentDateTime()));
    messages.clear();
    store.emplace();
    store->attach(QSqlDatabase::database());
}

void tst_SubscriberStore::cleanup()
{
    store->reset();
    store.reset();
    TVL::setLogSink({});
    database.reset();
}

void tst_SubscriberStore::statementTexts_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("expected");

    const auto blanks = [](int count) { return QString(count, u' '); };
    QTest::newRow("insert a radio")
        << QString::fromLatin1(SubscriberStore::InsertSubscriberSql)
        << u"INSERT INTO subscribers (esn, suid, ip_address, availability, last_contact_time,"_s
            + blanks(26)
            + u"num_discovery_attempts, last_discovery_attempt, protocol_version) VALUES "
              "(:esn, :suid, :addr, :avail, :contact_time, :attempts, :discover_time, "
              ":protocol_version)"_s;
    QTest::newRow("find a radio's row") << QString::fromLatin1(SubscriberStore::FindSubscriberSql)
                                        << u"SELECT id FROM subscribers WHERE esn=:esn"_s;
    QTest::newRow("insert a service")
        << QString::fromLatin1(SubscriberStore::InsertServiceSql)
        << u"INSERT INTO supported_services (subscriber_id, service) VALUES(:id, :service)"_s;
    QTest::newRow("rewrite a radio")
        << QString::fromLatin1(SubscriberStore::UpdateSubscriberSql)
        << u"UPDATE subscribers SET suid=:suid, ip_address=:addr, availability=:avail,"_s
            + blanks(8) + u"last_contact_time=:contact_time, num_discovery_attempts=:attempts,"_s
            + blanks(8)
            + u"last_discovery_attempt=:discover_time, protocol_version=:protocol_version "
              "WHERE id=:id"_s;
    QTest::newRow("drop a radio's services")
        << QString::fromLatin1(SubscriberStore::DeleteServicesSql)
        << u"DELETE FROM supported_services WHERE subscriber_id=:id"_s;
    QTest::newRow("delete a radio") << QString::fromLatin1(SubscriberStore::DeleteSubscriberSql)
                                    << u"DELETE FROM subscribers WHERE esn=:esn"_s;
}

void tst_SubscriberStore::statementTexts()
{
    QFETCH(QString, statement);
    QFETCH(QString, expected);
    QCOMPARE(statement, expected);
}

void tst_SubscriberStore::insertAndUpdateWriteTheRecord_data()
{
    QTest::addColumn<RadioEntry>("inserted");
    QTest::addColumn<QString>("insertedRow"); // without the id
    QTest::addColumn<RadioEntry>("updated");
    QTest::addColumn<QString>("updatedRow");

    RadioEntry full = radio(1, { 1, 2, 3 });
    full.protocolVersion = 3;
    // Not stored: none of these may reach the row or come back.
    full.secondary.suid = { 9, 9, 9, 9, 9, 9, 9 };
    full.secondary.ipAddress = HostAddress(0x0A000001);
    full.heartbeatExpiry = 1'700'000'017'000;
    full.secondary.services = { 3 };
    RadioEntry rewritten = full;
    rewritten.primary.suid = { 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7 };
    rewritten.primary.ipAddress = HostAddress(0xFFFFFFFF);
    rewritten.availability = Unconfirmed;
    rewritten.numDiscoveryAttempts = 65535;
    rewritten.lastContactTime = 1'700'000'999'999;
    rewritten.lastDiscoveryAttempt = 1'700'000'500'500;
    rewritten.protocolVersion = 2;
    rewritten.primary.services = { 2, 2 };
    rewritten.servicesUnsaved = true; // the caller marks a changed list
    QTest::newRow("every field")
        << full << u"0102030405060708|A1A2A3A4A5A6A7|3232235777|3|1700000000|0|0|3"_s << rewritten
        << u"0102030405060708|B1B2B3B4B5B6B7|4294967295|2|1700000999|65535|1700000500|2"_s;

    RadioEntry bare = radio(0xF1, {});
    bare.primary.suid = {};
    bare.primary.ipAddress = HostAddress();
    bare.availability = Lost;
    bare.lastContactTime = 999;
    bare.protocolVersion = 1;
    RadioEntry registered = bare;
    registered.primary.ipAddress = HostAddress(0x7F000001);
    registered.availability = Registered;
    registered.primary.services = { 1 };
    registered.servicesUnsaved = true; // the caller marks a changed list
    QTest::newRow("no address, no services")
        << bare << u"F102030405060708|00000000000000|0|1|0|0|0|1"_s << registered
        << u"F102030405060708|00000000000000|2130706433|3|0|0|0|1"_s;
}

void tst_SubscriberStore::insertAndUpdateWriteTheRecord()
{
    QFETCH(RadioEntry, inserted);
    QFETCH(QString, insertedRow);
    QFETCH(RadioEntry, updated);
    QFETCH(QString, updatedRow);
    const auto servicesOf = [](const RadioEntry &radio) {
        QStringList result;
        for (qint32 service : radio.primary.services)
            result << u"%1|%2"_s.arg(radio.rowId).arg(service);
        return result;
    };

    store->insertSubscriber(inserted).report();
    QCOMPARE(messages, QStringList());
    QCOMPARE(
        rows(u"SELECT id FROM subscribers"_s), QStringList { QString::number(inserted.rowId) });
    QCOMPARE(rows(Subscribers), QStringList { u"%1|"_s.arg(inserted.rowId) + insertedRow });
    QCOMPARE(rows(Services), servicesOf(inserted));

    updated.rowId = inserted.rowId;
    store->updateSubscriber(updated).report();
    QCOMPARE(messages, QStringList());
    QCOMPARE(rows(Subscribers), QStringList { u"%1|"_s.arg(updated.rowId) + updatedRow });
    QCOMPARE(rows(Services), servicesOf(updated));

    std::vector<TVL::RadioPointer> loaded;
    contract().loadSubscribers(loaded).report();
    QCOMPARE(loaded.size(), std::size_t(1));
    RadioEntry expected;
    expected.esn = updated.esn;
    expected.protocolVersion = updated.protocolVersion;
    expected.primary.suid = updated.primary.suid;
    expected.primary.ipAddress = HostAddress(updated.primary.ipAddress.toIPv4Address());
    expected.availability = updated.availability;
    expected.numDiscoveryAttempts = updated.numDiscoveryAttempts;
    expected.lastDiscoveryAttempt = updated.lastDiscoveryAttempt / 1000 * 1000;
    expected.lastContactTime = updated.lastContactTime / 1000 * 1000;
    expected.primary.services = updated.primary.services;
    expected.rowId = updated.rowId;
    QCOMPARE(describe(*loaded.front()), describe(expected));
}

void tst_SubscriberStore::failedInsertChangesNothing_data()
{
    QTest::addColumn<QStringList>("sabotage");
    QTest::addColumn<bool>("deferForeignKeys");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("inBatch");

    const QStringList stored {
        u"INSERT INTO subscribers (esn, suid, ip_address, availability, last_contact_time) "
        "VALUES (x'0102030405060708', x'00000000000000', 1, 3, 5)"_s,
        u"INSERT INTO supported_services VALUES (1, 3)"_s,
    };
    const QStringList rejects { u"CREATE TRIGGER rejects BEFORE INSERT ON supported_services "
                                "WHEN NEW.service = 2 BEGIN SELECT RAISE(ABORT, 'no'); END"_s };
    // With foreign keys deferred, the orphan is found when the write commits.
    const QStringList orphan { u"CREATE TRIGGER orphan AFTER INSERT ON subscribers BEGIN INSERT "
                               "INTO supported_services VALUES (-1, 9); END"_s };
    QTest::newRow("ESN already stored")
        << stored << false << u"Database insert error (1)"_s << false;
    QTest::newRow("second service rejected")
        << rejects << false << u"Database insert error (3)"_s << false;
    QTest::newRow("commit fails") << orphan << true << u"Database write error"_s << false;
    // Inside a batch a failure part-way is undone by deleting the new row.
    QTest::newRow("batch: ESN already stored")
        << stored << false << u"Database insert error (1)"_s << true;
    QTest::newRow("batch: second service rejected")
        << rejects << false << u"Database insert error (3)"_s << true;
}

void tst_SubscriberStore::failedInsertChangesNothing()
{
    QFETCH(QStringList, sabotage);
    QFETCH(bool, deferForeignKeys);
    QFETCH(QString, error);
    QFETCH(bool, inBatch);
    QVERIFY(run(sabotage));
    const QStringList subscribers = rows(Subscribers);
    const QStringList services = rows(Services);
    // The setting lasts until a statement ends a transaction, so it comes last.
    if (deferForeignKeys)
        QVERIFY(run({ u"PRAGMA defer_foreign_keys = ON"_s }));

    RadioEntry entry = radio(1);
    if (inBatch)
        contract().beginBatch();
    store->insertSubscriber(entry).report();
    if (inBatch)
        contract().commitBatch().report();
    QCOMPARE(messages, QStringList { u"Error: "_s + error });
    QCOMPARE(entry.rowId, qint64(0));
    QCOMPARE(rows(Subscribers), subscribers);
    QCOMPARE(rows(Services), services);
    // No transaction is left open to swallow later writes.
    QVERIFY(QSqlDatabase::database().transaction());
    QVERIFY(QSqlDatabase::database().rollback());
}

void tst_SubscriberStore::failedUpdateChangesNothing_data()
{
    QTest::addColumn<bool>("stored");
    QTest::addColumn<QStringList>("sabotage");
    QTest::addColumn<bool>("deferForeignKeys");
    QTest::addColumn<bool>("rowIdKept");

    const auto trigger = [](const char *event, const char *table, const char *when = "") {
        return QStringList { u"CREATE TRIGGER rejects BEFORE %1 ON %2 %3 BEGIN "
                             "SELECT RAISE(ABORT, 'no'); END"_s.arg(QString::fromLatin1(event),
                                 QString::fromLatin1(table), QString::fromLatin1(when)) };
    };
    QTest::newRow("no row") << false << QStringList() << false << false;
    QTest::newRow("remembered row deleted by others")
        << true << QStringList { u"DELETE FROM subscribers"_s } << false << false;
    QTest::newRow("rewrite rejected") << true << trigger("UPDATE", "subscribers") << false << true;
    QTest::newRow("old services kept")
        << true << trigger("DELETE", "supported_services") << false << true;
    QTest::newRow("new service rejected")
        << true << trigger("INSERT", "supported_services", "WHEN NEW.service = 4") << false << true;
    QTest::newRow("commit fails")
        << true
        << QStringList { u"CREATE TRIGGER orphan AFTER UPDATE ON subscribers BEGIN INSERT "
                         "INTO supported_services VALUES (-1, 9); END"_s }
        << true << true;
}

void tst_SubscriberStore::failedUpdateChangesNothing()
{
    QFETCH(bool, stored);
    QFETCH(QStringList, sabotage);
    QFETCH(bool, deferForeignKeys);
    QFETCH(bool, rowIdKept);
    RadioEntry entry = radio(1);
    if (stored)
        store->insertSubscriber(entry).report();
    const qint64 rowId = entry.rowId;
    QVERIFY(run(sabotage));
    const QStringList subscribers = rows(Subscribers);
    const QStringList services = rows(Services);
    if (deferForeignKeys)
        QVERIFY(run({ u"PRAGMA defer_foreign_keys = ON"_s }));

    entry.availability = Unconfirmed;
    entry.numDiscoveryAttempts = 1;
    entry.primary.services = { 3, 4 };
    entry.servicesUnsaved = true; // the caller marks a changed list
    store->updateSubscriber(entry).report();
    QCOMPARE(messages, QStringList { u"Error: Database write error"_s });
    QCOMPARE(entry.rowId, rowIdKept ? rowId : qint64(0));
    QCOMPARE(rows(Subscribers), subscribers);
    QCOMPARE(rows(Services), services);
    QVERIFY(QSqlDatabase::database().transaction());
    QVERIFY(QSqlDatabase::database().rollback());
}

void tst_SubscriberStore::updateFindsRowOfLoadedRadio()
{
    RadioEntry first = radio(1);
    store->insertSubscriber(first).report();
    std::vector<TVL::RadioPointer> loaded;
    contract().loadSubscribers(loaded).report();
    QCOMPARE(loaded.size(), std::size_t(1));
    RadioEntry &entry = *loaded.front();
    QCOMPARE(entry.rowId, first.rowId);
    entry.rowId = 0; // as a record whose row is not known

    entry.availability = Lost;
    entry.primary.services = { 3 };
    entry.servicesUnsaved = true; // the caller marks a changed list
    store->updateSubscriber(entry).report();
    QCOMPARE(messages, QStringList());
    QCOMPARE(entry.rowId, first.rowId);
    QCOMPARE(rows(u"SELECT availability FROM subscribers"_s), QStringList { u"1"_s });
    QCOMPARE(rows(Services), QStringList { u"%1|3"_s.arg(first.rowId) });
}

void tst_SubscriberStore::loadMapsColumns_data()
{
    QTest::addColumn<QString>("esn"); // SQL literals
    QTest::addColumn<QString>("suid");
    QTest::addColumn<QStringList>("services");
    QTest::addColumn<QString>("loadedEsn");
    QTest::addColumn<QString>("loadedSuid");
    QTest::addColumn<QString>("loadedServices");

    const QString esn = u"x'0102030405060708'"_s;
    const QString suid = u"x'A1A2A3A4A5A6A7'"_s;
    const QString zeroSuid = u"00000000000000"_s;
    QTest::newRow("duplicate services in row order")
        << esn << suid << QStringList { u"1"_s, u"2"_s, u"2"_s } << u"0102030405060708"_s
        << u"a1a2a3a4a5a6a7"_s << u"1,2,2"_s;
    QTest::newRow("no services") << esn << suid << QStringList() << u"0102030405060708"_s
                                 << u"a1a2a3a4a5a6a7"_s << QString();
    QTest::newRow("empty SUID of an upgrade")
        << esn << u"''"_s << QStringList() << u"0102030405060708"_s << zeroSuid << QString();
    QTest::newRow("SUID -1 of an older version")
        << esn << u"-1"_s << QStringList() << u"0102030405060708"_s << zeroSuid << QString();
}

void tst_SubscriberStore::loadMapsColumns()
{
    QFETCH(QString, esn);
    QFETCH(QString, suid);
    QFETCH(QStringList, services);
    QFETCH(QString, loadedEsn);
    QFETCH(QString, loadedSuid);
    QFETCH(QString, loadedServices);
    QStringList statements {
        u"INSERT INTO subscribers (id, esn, suid, ip_address, availability, last_contact_time, "
        "num_discovery_attempts, last_discovery_attempt, protocol_version) "
        "VALUES (7, %1, %2, 4294967295, 2, 1700000000, 3, 1700000300, 2)"_s.arg(esn, suid)
    };
    for (const QString &service : services)
        statements << u"INSERT INTO supported_services VALUES (7, %1)"_s.arg(service);
    QVERIFY(run(statements));

    std::vector<TVL::RadioPointer> loaded { std::make_shared<RadioEntry>() };
    contract().loadSubscribers(loaded).report();
    QCOMPARE(messages, QStringList());
    QCOMPARE(loaded.size(), std::size_t(1));
    QCOMPARE(describe(*loaded.front()),
        u"esn %1 v2 suid %2/00000000000000 address 255.255.255.255/none availability 2 "
        "attempts 3 probed 1700000300000 contact 1700000000000 heartbeat 0 services %3/ "
        "row 7"_s.arg(loadedEsn, loadedSuid, loadedServices));
}

void tst_SubscriberStore::loadRefusesValuesItCannotCarry_data()
{
    // The values of the types a SQLite column takes whatever it is declared as; the ranges every
    // engine refuses are cases of tst_storecontract.
    QTest::addColumn<QString>("column"); // or "services": that many rows of service 1
    QTest::addColumn<QString>("value"); // an SQL literal
    QTest::addColumn<QString>("refusal"); // empty when the radio loads

    const QString years = u", not a second of the years 1 to 9999 (-62135596800 to 253402300799)"_s;
    QTest::newRow("service as text") << u"service"_s << u"'x'"_s
                                     << u"supported_services holds the service the text 'x', not "
                                        "a code from 0 to 255"_s;
    QTest::newRow("contact time as a real number")
        << u"last_contact_time"_s << u"1.5"_s
        << u"last_contact_time holds the number 1.5"_s + years;
    QTest::newRow("address as text")
        << u"ip_address"_s << u"'10.0.0.1'"_s
        << u"ip_address holds the text '10.0.0.1', not an IPv4 address from 0 to 4294967295"_s;
    QTest::newRow("ESN as text") << u"esn"_s << u"'ABCDEFGH'"_s
                                 << u"esn holds the text 'ABCDEFGH', not 8 bytes"_s;
    // A radio that loads, through the service's connection and one of its own alike.
    QTest::newRow("255 services") << u"services"_s << u"255"_s << QString();
}

// One radio with a value out of range among others: it alone is left out, with one Error
// naming it, the column and the value, and its row stays as it was.
void tst_SubscriberStore::loadRefusesValuesItCannotCarry()
{
    QFETCH(QString, column);
    QFETCH(QString, value);
    QFETCH(QString, refusal);
    QVERIFY(run(storedWithOneValue(column, value)));
    const QStringList stored = rows(Subscribers);

    std::vector<TVL::RadioPointer> loaded;
    contract().loadSubscribers(loaded).report();
    QStringList esns;
    for (const TVL::RadioPointer &entry : loaded)
        esns << hex(entry->esn);
    if (refusal.isEmpty()) {
        QCOMPARE(messages, QStringList());
        QCOMPARE(esns, QStringList({ u"0102030405060708"_s, u"0a02030405060708"_s }));
    } else {
        const QString radio = column == u"esn"_s ? u"in row 6"_s : u"0102030405060708"_s;
        QCOMPARE(messages,
            QStringList { u"Error: Stored radio %1 not loaded: %2; its row is left in the file as "
                          "it is until the radio registers again"_s.arg(radio, refusal) });
        QCOMPARE(esns, QStringList { u"0a02030405060708"_s });
    }
    QCOMPARE(rows(Subscribers), stored);
    // The file read on a connection of its own gives the same.
    messages.clear();
    QVERIFY(SubscriberStore::loadSubscribers(database->path() + u"/tvl.db"_s, loaded).ok()
        == refusal.isEmpty());
    QCOMPARE(loaded.size(), refusal.isEmpty() ? 2u : 1u);
}

// A radio's services rewritten after later radios were stored lie after those radios' rows,
// and a service row may outlive its radio in a file written without foreign keys.
void tst_SubscriberStore::loadMatchesServiceRowsWrittenLater()
{
    RadioEntry first = radio(1, { 1, 2 });
    RadioEntry second = radio(2, { 4 });
    for (RadioEntry *entry : { &first, &second })
        store->insertSubscriber(*entry).report();
    first.primary.services = { 9, 5, 7 };
    first.servicesUnsaved = true;
    store->updateSubscriber(first).report();
    QVERIFY(run({ u"PRAGMA foreign_keys = OFF"_s,
        u"INSERT INTO supported_services(subscriber_id, service) VALUES(0, 6), (%1, 8)"_s.arg(
            second.rowId + 100) }));

    std::vector<TVL::RadioPointer> loaded;
    QVERIFY(contract().loadSubscribers(loaded).ok());
    QStringList radios;
    for (const TVL::RadioPointer &entry : loaded)
        radios << hex(entry->esn) + u' ' + join(entry->primary.services);
    QCOMPARE(radios, QStringList({ u"0102030405060708 9,5,7"_s, u"0202030405060708 4"_s }));
    QCOMPARE(messages, QStringList());
}

void tst_SubscriberStore::readInPartsGivesTheWholeRead_data()
{
    QTest::addColumn<int>("parts");
    QTest::newRow("one") << 1;
    QTest::newRow("two") << 2;
    QTest::newRow("three") << 3;
    QTest::newRow("seven") << 7;
}

// The start-up reads a large table in parts side by side: the parts' boundaries, the services
// each part matches from the middle of their list and the refusals on either side of a boundary
// must give what one read of the whole gives, in the same order.
void tst_SubscriberStore::readInPartsGivesTheWholeRead()
{
    QFETCH(int, parts);
    // Every row id up to 2,700, where any boundary one off loses or repeats a radio, and a
    // negative one and one well beyond the rest, so that parts split on ids, not rows, differ
    // in size; services written last radio first, so that the read sorts them.
    QVERIFY(run({ u"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2700) "
                  "INSERT INTO subscribers (id, esn, suid, ip_address, availability, "
                  "last_contact_time, num_discovery_attempts, last_discovery_attempt, "
                  "protocol_version) SELECT i, CAST(printf('%08d', i) AS BLOB), "
                  "CAST(printf('%07d', i) AS BLOB), i, i % 4, 1700000000 + i, i % 5, "
                  "1700000000 - i, i % 4 FROM n"_s,
        u"INSERT INTO subscribers VALUES (-5, x'FF00000000000001', x'A1A2A3A4A5A6A7', 7, 1, "
        "1700000000, 0, 0, 2), (5000, x'FF00000000000002', x'A1A2A3A4A5A6A7', 8, 2, "
        "1700000000, 0, 0, 2)"_s,
        u"INSERT INTO supported_services SELECT id, id % 7 FROM subscribers WHERE id % 2 = 0 "
        "ORDER BY id DESC"_s,
        u"INSERT INTO supported_services SELECT id, id % 11 FROM subscribers WHERE id % 5 = 0"_s,
        // Refused for a column, for a service no RadioStatus carries and for too many services,
        // near the first row, the middle and the last.
        u"UPDATE subscribers SET availability = 9 WHERE id IN (-5, 3, 1350, 2700)"_s,
        u"INSERT INTO supported_services VALUES (1353, 300), (5000, 256)"_s,
        u"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 256) "
        "INSERT INTO supported_services SELECT 1356, 1 FROM n"_s }));
    const QString path = database->path() + u"/tvl.db"_s;
    const auto texts = [](const std::vector<RadioPointer> &radios,
                           const std::vector<StoredValues::Refusal> &refused) {
        QStringList lines;
        for (const RadioPointer &radio : radios)
            lines << describe(*radio);
        for (const StoredValues::Refusal &refusal : refused)
            lines << u"refused %1 %2: %3"_s.arg(refusal.rowId).arg(refusal.radio, refusal.problem);
        return lines;
    };

    std::vector<RadioPointer> whole;
    std::vector<StoredValues::Refusal> wholeRefused;
    {
        ReadOnlyConnection reader(path);
        QVERIFY(StoredRadioReader::read(reader.handle(), &whole, wholeRefused));
    }
    QCOMPARE(whole.size(), 2695u);
    QCOMPARE(wholeRefused.size(), 7u);
    std::vector<RadioPointer> inParts;
    std::vector<StoredValues::Refusal> refused;
    QVERIFY(StoredRadioReader::read(path, &inParts, refused, 3, parts));
    QCOMPARE(texts(inParts, refused), texts(whole, wholeRefused));
    // The check of a copy reads the same refusals without keeping the radios.
    QVERIFY(StoredRadioReader::read(path, nullptr, refused, 3, parts));
    QCOMPARE(texts({}, refused), texts({}, wholeRefused));
}

void tst_SubscriberStore::loadWithoutTablesGivesEmptyList()
{
    QVERIFY(run({ u"DROP TABLE supported_services"_s }));
    std::vector<TVL::RadioPointer> loaded { std::make_shared<RadioEntry>() };
    contract().loadSubscribers(loaded).report();
    QVERIFY(loaded.empty());
    QCOMPARE(messages, QStringList { u"Error: Database read error: stored radios not loaded"_s });
}

void tst_SubscriberStore::batchFailureRollsBackOneOperation()
{
    QVERIFY(run({ u"CREATE TRIGGER rejects BEFORE INSERT ON supported_services WHEN "
                  "NEW.service = 99 BEGIN SELECT RAISE(ABORT, 'rejected'); END"_s }));
    RadioEntry before = radio(2, { 1 });
    store->insertSubscriber(before).report();
    const QStringList beforeRow = rows(Subscribers);

    RadioEntry first = radio(1);
    RadioEntry duplicate = radio(1, { 3 });
    RadioEntry third = radio(3, { 3 });
    contract().beginBatch();
    store->insertSubscriber(first).report();
    store->insertSubscriber(duplicate).report();
    before.availability = Lost;
    before.primary.services = { 2, 99 };
    before.servicesUnsaved = true; // the caller marks a changed list
    store->updateSubscriber(before).report();
    store->insertSubscriber(third).report();
    QCOMPARE(committed(Subscribers), beforeRow);
    contract().commitBatch().report();

    QCOMPARE(messages,
        QStringList({ u"Error: Database insert error (1)"_s, u"Error: Database write error"_s }));
    QCOMPARE(duplicate.rowId, qint64(0));
    QCOMPARE(committed(u"SELECT hex(esn), availability FROM subscribers ORDER BY esn"_s),
        QStringList({ u"0102030405060708|3"_s, u"0202030405060708|3"_s, u"0302030405060708|3"_s }));
    QCOMPARE(committed(Services),
        QStringList({ u"%1|1"_s.arg(before.rowId), u"%1|1"_s.arg(first.rowId),
            u"%1|2"_s.arg(first.rowId), u"%1|3"_s.arg(third.rowId) }));
}

void tst_SubscriberStore::batchWhoseCommitFailsIsRolledBack()
{
    RadioEntry lost = radio(1);
    contract().beginBatch();
    store->insertSubscriber(lost).report();
    // A deferred foreign key makes the commit fail.
    QVERIFY(run({ u"PRAGMA defer_foreign_keys = ON"_s,
        u"INSERT INTO supported_services VALUES (-1, 9)"_s }));
    contract().commitBatch().report();
    const qint64 lostRowId = lost.rowId;
    QCOMPARE(messages, QStringList { u"Error: Database write error"_s });
    QCOMPARE(rows(Subscribers), QStringList());
    QCOMPARE(rows(Services), QStringList());

    // The next radio is given the row id that the lost one remembers; the lost one's rewrite
    // must not land on it.
    RadioEntry next = radio(2);
    store->insertSubscriber(next).report();
    QCOMPARE(next.rowId, lostRowId);
    const QStringList nextRow = committed(Subscribers);
    QCOMPARE(nextRow.size(), 1);
    lost.availability = Lost;
    store->updateSubscriber(lost).report();
    QCOMPARE(messages.size(), 2);
    QCOMPARE(lost.rowId, qint64(0));
    QCOMPARE(committed(Subscribers), nextRow);
    QCOMPARE(
        committed(Services), QStringList({ u"%1|1"_s.arg(next.rowId), u"%1|2"_s.arg(next.rowId) }));
}

void tst_SubscriberStore::batchCountsItsWrites_data()
{
    // Each character one write in the batch, of radio 1, 2, ... in turn: i insert, u rewrite of
    // a stored row (known id, services saved), s rewrite with new services, a availability
    // alone, d delete. The rows the batch rewrites or deletes are stored before it.
    QTest::addColumn<QString>("writes");
    QTest::newRow("inserts") << u"iii"_s;
    QTest::newRow("rewrites of rows alone") << u"uu"_s;
    QTest::newRow("rewrites with their services") << u"ss"_s;
    QTest::newRow("availability alone") << u"aaaa"_s;
    QTest::newRow("deletes") << u"dd"_s;
    QTest::newRow("one of each") << u"iusad"_s;
}

void tst_SubscriberStore::batchCountsItsWrites()
{
    QFETCH(QString, writes);
    std::vector<RadioEntry> radios;
    for (qsizetype i = 0; i < writes.size(); ++i) {
        radios.push_back(radio(quint8(1 + i)));
        if (writes[i] != u'i')
            store->insertSubscriber(radios.back()).report();
    }
    contract().beginBatch();
    for (qsizetype i = 0; i < writes.size(); ++i) {
        RadioEntry &entry = radios[size_t(i)];
        entry.availability = Lost;
        switch (writes[i].unicode()) {
        case u'i':
            store->insertSubscriber(entry).report();
            break;
        case u's':
            entry.primary.services = { 3 };
            entry.servicesUnsaved = true;
            Q_FALLTHROUGH();
        case u'u':
            store->updateSubscriber(entry).report();
            break;
        case u'a':
            contract().updateAvailability(entry).report();
            break;
        case u'd':
            contract().deleteSubscriber(entry).report();
            break;
        }
    }
    contract().commitBatch().report();
    QCOMPARE(messages, QStringList());
    // The figure the group-size histogram is fed: every write, not only those that needed a
    // savepoint.
    QCOMPARE(contract().lastBatchOperations(), quint64(writes.size()));
}

void tst_SubscriberStore::writesDoNotHoldBackCheckpoints()
{
    RadioEntry entry = radio(1);
    store->insertSubscriber(entry).report();
    entry.rowId = 0; // the rewrite looks the row up as well
    store->updateSubscriber(entry).report();
    QCOMPARE(messages, QStringList());
    // A statement left active would keep a read open and the log could not be emptied.
    QCOMPARE(committed(u"PRAGMA wal_checkpoint(TRUNCATE)"_s), QStringList { u"0|0|0"_s });
}

void tst_SubscriberStore::reopenedDatabaseGetsStatementsAnew()
{
    RadioEntry first = radio(1);
    store->insertSubscriber(first).report();
    store->reset();
    QSqlDatabase db = QSqlDatabase::database();
    db.close();
    QVERIFY(db.open());
    QVERIFY(run({ u"PRAGMA foreign_keys = ON"_s }));
    store->attach(db);

    RadioEntry second = radio(2);
    store->insertSubscriber(second).report();
    contract().deleteSubscriber(first).report();
    QCOMPARE(messages, QStringList());
    QCOMPARE(
        committed(u"SELECT hex(esn) FROM subscribers"_s), QStringList { u"0202030405060708"_s });
    QCOMPARE(committed(u"SELECT count(*) FROM supported_services"_s), QStringList { u"2"_s });
}

void tst_SubscriberStore::damagedFileIsFound()
{
    for (int i = 1; i <= 200; ++i) {
        RadioEntry entry = radio(quint8(i));
        entry.esn[1] = quint8(i);
        QVERIFY(store->insertSubscriber(entry).ok());
    }
    // A write that fails without damage is no damage.
    RadioEntry duplicate = radio(1);
    duplicate.esn[1] = 1;
    QVERIFY(!store->insertSubscriber(duplicate).ok());
    QVERIFY(!contract().foundDamage());
    // Every page in the file itself, and a connection that has none of them cached.
    QVERIFY(run({ u"PRAGMA wal_checkpoint(TRUNCATE)"_s }));
    store->reset();
    QSqlDatabase db = QSqlDatabase::database();
    db.close();
    QFile file(db.databaseName());
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.size() > 4 * 4096);
    // Someone else's write in place: everything but the first page, whose schema the
    // statements are prepared from.
    QVERIFY(file.seek(4096));
    QVERIFY(file.write(QByteArray(file.size() - 4096, '\x5a')) == file.size() - 4096);
    file.close();
    QVERIFY(db.open());
    store->attach(db);
    QVERIFY(!contract().foundDamage());

    RadioEntry another = radio(250);
    QVERIFY(!store->insertSubscriber(another).ok());
    QVERIFY(contract().foundDamage());
    // Noted for the file that was open: a new one starts without it.
    store->reset();
    QVERIFY(!contract().foundDamage());
}

void tst_SubscriberStore::identityNamesTheFile()
{
    QCOMPARE(contract().engine(), u"SQLite"_s);
    QCOMPARE(contract().location(), QSqlDatabase::database().databaseName());
    QVERIFY(contract().location().endsWith(u"/tvl.db"_s));
    // Detached, it keeps no rows anywhere.
    store->reset();
    QCOMPARE(contract().location(), QString());
}

QTEST_GUILESS_MAIN(tst_SubscriberStore)
#include "tst_subscriberstore.moc"
