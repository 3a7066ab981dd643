#include "PostgresqlServer.h"
#include "StoreRecords.h"
#include "TemporaryDatabase.h"
#include "base/Log.h"
#include "base/RadioEntry.h"
#include "qtservice/QtService.h"
#include "storage/Store.h"
#include "storage/StoreGroup.h"
#include "storage/postgresql/PostgresqlStore.h"
#include "storage/sqlite/DatabaseSchema.h"
#include "storage/sqlite/SubscriberStore.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTest>

#include <map>
#include <memory>
#include <optional>

using namespace Qt::StringLiterals;
using namespace TVL;

// The behaviour every store engine shares, each case run once on a tvl.db file and once on a
// database of a PostgreSQL server of the test's own. The statements a case runs around the
// store are written in SQLite's words; for PostgreSQL the fixture turns the byte literals
// (x'0102') into its own.

namespace {

const QString SQLite = u"SQLite"_s;
const QString PostgreSQL = u"PostgreSQL"_s;

} // namespace

class tst_StoreContract : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase_data();
    void initTestCase();
    void init();
    void cleanup();

    void groupWritesEachKind_data();
    void groupWritesEachKind();
    void failingWriteFailsAloneInItsGroup();
    void loadGroupsRowsOfEachRadio();
    void loadRefusesValuesItCannotCarry_data();
    void loadRefusesValuesItCannotCarry();
    void deleteRemovesRowAndItsServices();
    void failedDeleteKeepsRow();
    void manyWritesInOneBatch_data();
    void manyWritesInOneBatch();

private:
    bool onPostgresql() const { return engine == PostgreSQL; }
    // Runs statements written for SQLite on the case's database, stopping at the first error.
    bool run(const QStringList &statements);
    QStringList rows(const QString &select);
    // The SQL that gives a column's bytes in hexadecimal, upper case.
    QString hexOf(const QString &column) const;
    // A trigger that refuses the statement with an error: "BEFORE DELETE ON subscribers", say,
    // with an optional condition on NEW.
    bool refuse(const QString &event, const QString &condition = QString());
    // The words a refused row's record uses for where it is kept.
    QString keptIn() const { return onPostgresql() ? u"database"_s : u"file"_s; }
    QStringList radiosLoaded();

    QString engine;
    std::optional<PostgresqlServer> server;
    QString database;
    int cases = 0;
    std::optional<TemporaryDatabase> file;
    std::unique_ptr<Store> store;
    QStringList messages;
};

void tst_StoreContract::initTestCase_data()
{
    QTest::addColumn<QString>("engine");
    QTest::newRow("SQLite") << SQLite;
    QTest::newRow("PostgreSQL") << PostgreSQL;
}

void tst_StoreContract::initTestCase()
{
    // One server for all the cases, each with a database of its own.
    server.emplace();
    QVERIFY2(server->start(), qPrintable(server->error()));
}

void tst_StoreContract::init()
{
    QFETCH_GLOBAL(QString, engine);
    this->engine = engine;
    if (onPostgresql()) {
        database = u"case%1"_s.arg(++cases);
        QVERIFY2(server->createDatabase(database), qPrintable(server->lastError()));
        auto postgresql = std::make_unique<PostgresqlStore>(server->connection(database));
        QCOMPARE(texts(postgresql->open()), QStringList());
        store = std::move(postgresql);
    } else {
        file.emplace();
        QVERIFY(file->isOpen());
        QVERIFY(DatabaseSchema::prepareDatabase(
            QSqlDatabase::database(), file->path(), QDateTime::currentDateTime()));
        auto sqlite = std::make_unique<SubscriberStore>();
        sqlite->attach(QSqlDatabase::database());
        store = std::move(sqlite);
    }
    messages.clear();
    setLogSink([this](LogType type, const QString &text) {
        messages << QtServiceBase::typeName(QtServiceBase::MessageType(type)) + u": "_s + text;
    });
}

void tst_StoreContract::cleanup()
{
    setLogSink({});
    if (auto *sqlite = dynamic_cast<SubscriberStore *>(store.get()))
        sqlite->reset();
    store.reset();
    file.reset();
}

bool tst_StoreContract::run(const QStringList &statements)
{
    if (!onPostgresql())
        return ::run(statements);
    static const QRegularExpression bytes(u"x'([0-9A-Fa-f]*)'"_s);
    QString script = statements.join(u";\n"_s);
    script.replace(bytes, u"'\\x\\1'::bytea"_s);
    if (server->execute(script, database))
        return true;
    qWarning().noquote() << script << server->lastError();
    return false;
}

QStringList tst_StoreContract::rows(const QString &select)
{
    return onPostgresql() ? server->rows(select, database) : ::rows(select);
}

QString tst_StoreContract::hexOf(const QString &column) const
{
    return onPostgresql() ? u"upper(encode(%1, 'hex'))"_s.arg(column) : u"hex(%1)"_s.arg(column);
}

bool tst_StoreContract::refuse(const QString &event, const QString &condition)
{
    if (!onPostgresql())
        return run(
            { u"CREATE TRIGGER refuses %1 %2 BEGIN SELECT RAISE(ABORT, 'refused'); END"_s.arg(
                event, condition.isEmpty() ? QString() : u"WHEN "_s + condition) });
    return run({ u"CREATE FUNCTION refuses() RETURNS trigger LANGUAGE plpgsql AS "
                 "$$ BEGIN RAISE 'refused'; END $$"_s,
        u"CREATE TRIGGER refuses %1 FOR EACH ROW %2 EXECUTE FUNCTION refuses()"_s.arg(
            event, condition.isEmpty() ? QString() : u"WHEN (%1)"_s.arg(condition)) });
}

QStringList tst_StoreContract::radiosLoaded()
{
    std::vector<RadioPointer> loaded;
    store->loadSubscribers(loaded).report();
    QStringList radios;
    for (const RadioPointer &entry : loaded)
        radios << hex(entry->esn) + u' ' + QString::number(entry->availability) + u' '
                + join(entry->primary.services);
    return radios;
}

void tst_StoreContract::groupWritesEachKind_data()
{
    // Radio 1 is stored Lost with service 7 (or not at all) before the group; the group holds
    // one write of it as Registered with services 1 and 2, and one insert of radio 2 after it.
    QTest::addColumn<bool>("stored");
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("servicesUnsaved");
    QTest::addColumn<QStringList>("errors");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("loaded"); // radio 1 after the group, or empty for none

    QTest::newRow("register a new radio")
        << false << int(StoreWrite::Register) << false << QStringList() << true << u"3 1,2"_s;
    // The insert fails on the stored ESN and falls back to the rewrite of that row, services
    // included.
    QTest::newRow("register over a stored row")
        << true << int(StoreWrite::Register) << false
        << QStringList { u"Database insert error (1)"_s } << true << u"3 1,2"_s;
    // Found by ESN; services the registry knows to be stored are not written again.
    QTest::newRow("update without a row id, services saved")
        << true << int(StoreWrite::Update) << false << QStringList() << true << u"3 7"_s;
    QTest::newRow("update without a row id, services changed")
        << true << int(StoreWrite::Update) << true << QStringList() << true << u"3 1,2"_s;
    QTest::newRow("update of a radio without a row")
        << false << int(StoreWrite::Update) << true << QStringList { u"Database write error"_s }
        << false << QString();
    QTest::newRow("rewrite over a stored row")
        << true << int(StoreWrite::Rewrite) << false << QStringList() << true << u"3 1,2"_s;
    QTest::newRow("rewrite of a row never stored")
        << false << int(StoreWrite::Rewrite) << false << QStringList() << true << u"3 1,2"_s;
    QTest::newRow("delete") << true << int(StoreWrite::Delete) << false << QStringList() << true
                            << QString();
}

void tst_StoreContract::groupWritesEachKind()
{
    QFETCH(bool, stored);
    QFETCH(int, kind);
    QFETCH(bool, servicesUnsaved);
    QFETCH(QStringList, errors);
    QFETCH(bool, ok);
    QFETCH(QString, loaded);
    if (stored) {
        RadioEntry before = radio(1, { 7 });
        before.availability = Lost;
        store->beginBatch();
        QVERIFY(store->writeSubscriber(before).ok());
        QVERIFY(store->commitBatch().ok());
    }

    StoreGroup group;
    StoreWrite first;
    first.kind = StoreWrite::Kind(kind);
    first.row = radio(1);
    first.row.servicesUnsaved = servicesUnsaved;
    StoreWrite second;
    second.kind = StoreWrite::Register;
    second.row = radio(2, { 4 });
    group.writes = { first, second };
    store->write(group);

    QCOMPARE(texts(group.writes[0].status), errors);
    QCOMPARE(group.writes[0].ok, ok);
    QVERIFY(group.writes[1].ok);
    QVERIFY(group.committed.ok());
    // Every write as the registry asked for it, a fallen-back insert counting once.
    QCOMPARE(group.operations, quint64(2));

    std::vector<RadioPointer> radios;
    QVERIFY(store->loadSubscribers(radios).ok());
    QStringList found;
    for (const RadioPointer &entry : radios) {
        const RadioEntry &row
            = entry->esn == group.writes[0].row.esn ? group.writes[0].row : group.writes[1].row;
        // Each write leaves the row id of the row it ended in, for the record to remember.
        QCOMPARE(entry->rowId, row.rowId);
        found << u"%1 %2 %3"_s.arg(entry->esn[0])
                     .arg(int(entry->availability))
                     .arg(join(entry->primary.services));
    }
    QStringList expected { u"2 3 4"_s };
    if (!loaded.isEmpty())
        expected.prepend(u"1 "_s + loaded);
    found.sort();
    QCOMPARE(found, expected);
    if (loaded.isEmpty())
        QCOMPARE(group.writes[0].row.rowId, qint64(0));
}

// A write the database refuses fails alone: the group's other writes commit, and the refused
// radio's row stays as it was.
void tst_StoreContract::failingWriteFailsAloneInItsGroup()
{
    RadioEntry third = radio(3, { 5 });
    third.availability = Lost;
    store->beginBatch();
    QVERIFY(store->writeSubscriber(third).ok());
    QVERIFY(store->commitBatch().ok());
    QVERIFY(refuse(u"BEFORE INSERT ON subscribers"_s, u"NEW.esn = x'0202030405060708'"_s));

    StoreGroup group;
    for (const auto &[kind, first] : { std::pair { StoreWrite::Register, quint8(1) },
             { StoreWrite::Register, quint8(2) }, { StoreWrite::Update, quint8(3) } }) {
        StoreWrite write;
        write.kind = kind;
        write.row = radio(first);
        group.writes.push_back(write);
    }
    store->write(group);

    QVERIFY(group.committed.ok());
    QVERIFY(group.writes[0].ok);
    QVERIFY(!group.writes[1].ok);
    QCOMPARE(texts(group.writes[1].status),
        QStringList({ u"Database insert error (1)"_s, u"Database write error"_s }));
    QCOMPARE(group.writes[1].row.rowId, qint64(0));
    QVERIFY(group.writes[2].ok);
    // In the order of their rows, radio 3's the oldest; its services were unsaved, and rewritten.
    QCOMPARE(
        radiosLoaded(), QStringList({ u"0302030405060708 3 1,2"_s, u"0102030405060708 3 1,2"_s }));
}

void tst_StoreContract::loadGroupsRowsOfEachRadio()
{
    RadioEntry first = radio(1, { 1, 2 });
    RadioEntry second = radio(2, {});
    RadioEntry third = radio(3, { 3, 3 });
    for (RadioEntry *entry : { &first, &second, &third })
        QVERIFY(store->writeSubscriber(*entry).ok());
    // A radio's services rewritten after later radios were stored lie after those radios' rows.
    first.primary.services = { 9, 5, 7 };
    QVERIFY(store->writeSubscriber(first).ok());

    QCOMPARE(radiosLoaded(),
        QStringList({ u"0102030405060708 3 9,5,7"_s, u"0202030405060708 3 "_s,
            u"0302030405060708 3 3,3"_s }));
    QCOMPARE(messages, QStringList());
}

void tst_StoreContract::loadRefusesValuesItCannotCarry_data()
{
    QTest::addColumn<QString>("column"); // or "services": that many rows of service 1
    QTest::addColumn<QString>("value"); // an SQL literal
    QTest::addColumn<QString>("refusal"); // empty when the radio loads

    const QString years = u", not a second of the years 1 to 9999 (-62135596800 to 253402300799)"_s;
    QTest::newRow("302 services")
        << u"services"_s << u"302"_s
        << u"supported_services holds 302 services for it, more than the 255 a RadioStatus can "
           "carry"_s;
    QTest::newRow("255 services") << u"services"_s << u"255"_s << QString();
    QTest::newRow("service 256") << u"service"_s << u"256"_s
                                 << u"supported_services holds the service 256, not a code from 0 "
                                    "to 255"_s;
    for (const char *column : { "last_contact_time", "last_discovery_attempt" }) {
        const QString name = QLatin1StringView(column);
        QTest::addRow("%s 2^63-1", column)
            << name << u"9223372036854775807"_s << name + u" holds 9223372036854775807"_s + years;
        QTest::addRow("%s -2^63", column)
            << name << u"-9223372036854775808"_s << name + u" holds -9223372036854775808"_s + years;
        QTest::addRow("%s past the year 9999", column)
            << name << u"253402300800"_s << name + u" holds 253402300800"_s + years;
        QTest::addRow("%s at the end of the year 9999", column)
            << name << u"253402300799"_s << QString();
        QTest::addRow("%s at the start of the year 1", column)
            << name << u"-62135596800"_s << QString();
    }
    QTest::newRow("availability 4") << u"availability"_s << u"4"_s
                                    << u"availability holds 4, not an availability from 0 to 3"_s;
    QTest::newRow("availability -1") << u"availability"_s << u"-1"_s
                                     << u"availability holds -1, not an availability from 0 to 3"_s;
    QTest::newRow("attempts 65536")
        << u"num_discovery_attempts"_s << u"65536"_s
        << u"num_discovery_attempts holds 65536, not a count from 0 to 65535"_s;
    QTest::newRow("attempts 65535") << u"num_discovery_attempts"_s << u"65535"_s << QString();
    QTest::newRow("address -1")
        << u"ip_address"_s << u"-1"_s
        << u"ip_address holds -1, not an IPv4 address from 0 to 4294967295"_s;
    QTest::newRow("address 2^32")
        << u"ip_address"_s << u"4294967296"_s
        << u"ip_address holds 4294967296, not an IPv4 address from 0 to 4294967295"_s;
    QTest::newRow("protocol version 4")
        << u"protocol_version"_s << u"4"_s
        << u"protocol_version holds 4, not a datagram version from 0 to 3"_s;
    QTest::newRow("short ESN") << u"esn"_s << u"x'01020304'"_s
                               << u"esn holds 4 bytes x'01020304', not 8 bytes"_s;
    QTest::newRow("long SUID") << u"suid"_s << u"x'0102030405060708'"_s
                               << u"suid holds 8 bytes x'0102030405060708', not 7 bytes"_s;
    QTest::newRow("empty SUID of an upgrade") << u"suid"_s << u"x''"_s << QString();
}

// One radio with a value out of range among others: it alone is left out, with one Error
// naming it, the column and the value, and its row stays as it was.
void tst_StoreContract::loadRefusesValuesItCannotCarry()
{
    QFETCH(QString, column);
    QFETCH(QString, value);
    QFETCH(QString, refusal);
    QVERIFY(run(storedWithOneValue(column, value)));
    const QString everything = u"SELECT * FROM subscribers ORDER BY id"_s;
    const QStringList stored = rows(everything);

    std::vector<RadioPointer> loaded;
    store->loadSubscribers(loaded).report();
    QStringList esns;
    for (const RadioPointer &entry : loaded)
        esns << hex(entry->esn);
    if (refusal.isEmpty()) {
        QCOMPARE(messages, QStringList());
        QCOMPARE(esns, QStringList({ u"0102030405060708"_s, u"0a02030405060708"_s }));
    } else {
        const QString radio = column == u"esn"_s ? u"in row 6"_s : u"0102030405060708"_s;
        QCOMPARE(messages,
            QStringList {
                u"Error: Stored radio %1 not loaded: %2; its row is left in the %3 as "
                "it is until the radio registers again"_s.arg(radio, refusal, keptIn()) });
        QCOMPARE(esns, QStringList { u"0a02030405060708"_s });
    }
    QCOMPARE(rows(everything), stored);
}

void tst_StoreContract::deleteRemovesRowAndItsServices()
{
    RadioEntry gone = radio(1, { 1, 2 });
    RadioEntry kept = radio(2, { 3 });
    QVERIFY(store->writeSubscriber(gone).ok());
    QVERIFY(store->writeSubscriber(kept).ok());

    store->deleteSubscriber(gone).report();
    QCOMPARE(gone.rowId, qint64(0));
    QCOMPARE(rows(u"SELECT %1 FROM subscribers"_s.arg(hexOf(u"esn"_s))),
        QStringList { u"0202030405060708"_s });
    QCOMPARE(rows(u"SELECT subscriber_id, service FROM supported_services"_s),
        QStringList { u"%1|3"_s.arg(kept.rowId) });

    // A radio without a row is no error.
    store->deleteSubscriber(gone).report();
    QCOMPARE(messages, QStringList());
    QCOMPARE(rows(u"SELECT count(*) FROM subscribers"_s), QStringList { u"1"_s });
}

void tst_StoreContract::failedDeleteKeepsRow()
{
    RadioEntry entry = radio(1);
    QVERIFY(store->writeSubscriber(entry).ok());
    QVERIFY(refuse(u"BEFORE DELETE ON subscribers"_s));
    const QStringList subscribers = rows(u"SELECT * FROM subscribers"_s);
    const QStringList services = rows(u"SELECT * FROM supported_services"_s);

    store->deleteSubscriber(entry).report();
    QCOMPARE(messages, QStringList { u"Error: Database delete error"_s });
    QCOMPARE(rows(u"SELECT * FROM subscribers"_s), subscribers);
    QCOMPARE(rows(u"SELECT * FROM supported_services"_s), services);
    // The row stays, and the next write finds it by ESN.
    entry.availability = Lost;
    store->updateAvailability(entry).report();
    QCOMPARE(messages.size(), 1);
    QCOMPARE(rows(u"SELECT availability FROM subscribers"_s), QStringList { u"1"_s });
}

void tst_StoreContract::manyWritesInOneBatch_data()
{
    QTest::addColumn<int>("refused");
    QTest::newRow("all written") << -1;
    // Far enough in to be in a later statement than the first radios, where the engine sends
    // them in several.
    QTest::newRow("one refused") << 11'000;
}

void tst_StoreContract::manyWritesInOneBatch()
{
    QFETCH(int, refused);
    // Radios of distinct ESNs, the first of them stored already with other values.
    constexpr int Count = 12'001;
    std::vector<RadioPointer> radios;
    for (int i = 0; i < Count; ++i) {
        auto entry = std::make_shared<RadioEntry>(radio(quint8(i), { i % 256, 7 }));
        entry->esn[1] = quint8(i >> 8);
        entry->availability = i % 2 ? Registered : Unconfirmed;
        radios.push_back(entry);
    }
    RadioEntry stored = *radios.front();
    stored.primary.services = { 9 };
    stored.availability = Lost;
    QVERIFY(store->writeSubscriber(stored).ok());
    if (refused >= 0) {
        const RadioEntry &bad = *radios[std::size_t(refused)];
        QVERIFY(refuse(u"BEFORE INSERT ON subscribers"_s, u"NEW.esn = x'%1'"_s.arg(hex(bad.esn))));
    }
    const QStringList before = radiosLoaded();

    store->beginBatch();
    const StoreStatus written = store->writeSubscribers(radios);
    if (refused >= 0) {
        QVERIFY(!written.ok());
        QCOMPARE(radios[std::size_t(refused)]->rowId, qint64(0));
        store->abandonBatch();
        QCOMPARE(radiosLoaded(), before);
        return;
    }
    QCOMPARE(texts(written), QStringList());
    QVERIFY(store->commitBatch().ok());

    std::vector<RadioPointer> loaded;
    QVERIFY(store->loadSubscribers(loaded).ok());
    QCOMPARE(loaded.size(), std::size_t(Count));
    std::map<qint64, RadioPointer> byRow;
    for (const RadioPointer &entry : loaded)
        byRow.emplace(entry->rowId, entry);
    for (const RadioPointer &entry : radios) {
        const auto found = byRow.find(entry->rowId);
        QVERIFY2(found != byRow.end(), qPrintable(hex(entry->esn)));
        QCOMPARE(hex(found->second->esn), hex(entry->esn));
        QCOMPARE(found->second->availability, entry->availability);
        QCOMPARE(found->second->primary.services, entry->primary.services);
        QVERIFY(!entry->servicesUnsaved);
    }
    QCOMPARE(radios.front()->rowId, stored.rowId);
}

QTEST_GUILESS_MAIN(tst_StoreContract)
#include "tst_storecontract.moc"
