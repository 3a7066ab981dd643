// The rows a group of writes leaves in tvl.db: the store's multi-row inserts, its rewrites that
// leave an unchanged SUID alone and its ids taken from the inserts themselves must leave every
// row, service rows and their order included, as the statements written one by one always
// have. Both are run from the same storm, each on a database of its own, and compared row by
// row.

#include "TemporaryDatabase.h"
#include "storage/sqlite/DatabaseSchema.h"
#include "storage/sqlite/SubscriberStore.h"

#include <QSqlQuery>
#include <QTest>

#include <map>
#include <random>

using namespace Qt::StringLiterals;
using namespace TVL;

namespace {

const QString Subscribers
    = u"SELECT id, hex(esn), typeof(suid), hex(suid), ip_address, availability, "
      "last_contact_time, num_discovery_attempts, last_discovery_attempt, protocol_version "
      "FROM subscribers ORDER BY id"_s;
const QString Services
    = u"SELECT rowid, subscriber_id, service FROM supported_services ORDER BY rowid"_s;

// What a write had to say, one text a record.
QStringList texts(const StoreStatus &status)
{
    QStringList texts;
    for (const StoreStatus::Record &record : status.records())
        texts << record.text;
    return texts;
}

QByteArray bytes(const auto &identity)
{
    return QByteArray(reinterpret_cast<const char *>(identity.data()), qsizetype(identity.size()));
}

// The writes one statement at a time, as the store always made them: S1 and the S2 lookup of
// the new row, then S3 for each service; S4 for a rewrite, with S5 and S3 when its services
// changed; S6 for a delete; an insert of an ESN stored already becomes the rewrite of its row.
class StatementByStatement
{
public:
    explicit StatementByStatement(const QSqlDatabase &db) : query(db), db(db) { }

    void write(const StoreGroup &group)
    {
        QVERIFY(query.exec(u"BEGIN"_s));
        for (const StoreWrite &write : group.writes) {
            const RadioEntry &row = write.row;
            switch (write.kind) {
            case StoreWrite::Register:
                if (insert(row))
                    break;
                Q_FALLTHROUGH();
            case StoreWrite::Rewrite:
                rewrite(row, find(row.esn), true);
                break;
            case StoreWrite::Update:
                rewrite(row, ids.at(bytes(row.esn)), row.servicesUnsaved);
                break;
            case StoreWrite::Delete:
                prepare(SubscriberStore::DeleteSubscriberSql);
                query.bindValue(u":esn"_s, bytes(row.esn));
                QVERIFY(query.exec());
                ids.erase(bytes(row.esn));
                break;
            }
        }
        QVERIFY(query.exec(u"COMMIT"_s));
    }

private:
    void prepare(const char *sql) { QVERIFY(query.prepare(QString::fromLatin1(sql))); }

    void bindRecord(const RadioEntry &row)
    {
        query.bindValue(u":suid"_s, bytes(row.primary.suid));
        query.bindValue(u":addr"_s, qint64(row.primary.ipAddress.toIPv4Address()));
        query.bindValue(u":avail"_s, qint64(row.availability));
        query.bindValue(u":contact_time"_s, row.lastContactTime / 1000);
        query.bindValue(u":attempts"_s, qint64(row.numDiscoveryAttempts));
        query.bindValue(u":discover_time"_s, row.lastDiscoveryAttempt / 1000);
        query.bindValue(u":protocol_version"_s, qint64(row.protocolVersion));
    }

    qint64 find(const Esn &esn)
    {
        prepare(SubscriberStore::FindSubscriberSql);
        query.bindValue(u":esn"_s, bytes(esn));
        if (!query.exec() || !query.next())
            return 0;
        return query.value(0).toLongLong();
    }

    void insertServices(qint64 id, const ServiceList &services)
    {
        for (const qint32 service : services) {
            prepare(SubscriberStore::InsertServiceSql);
            query.bindValue(u":id"_s, id);
            query.bindValue(u":service"_s, service);
            QVERIFY(query.exec());
        }
    }

    bool insert(const RadioEntry &row)
    {
        prepare(SubscriberStore::InsertSubscriberSql);
        query.bindValue(u":esn"_s, bytes(row.esn));
        bindRecord(row);
        if (!query.exec())
            return false;
        const qint64 id = find(row.esn);
        insertServices(id, row.primary.services);
        ids[bytes(row.esn)] = id;
        return true;
    }

    void rewrite(const RadioEntry &row, qint64 id, bool services)
    {
        prepare(SubscriberStore::UpdateSubscriberSql);
        bindRecord(row);
        query.bindValue(u":id"_s, id);
        QVERIFY(query.exec());
        if (services) {
            prepare(SubscriberStore::DeleteServicesSql);
            query.bindValue(u":id"_s, id);
            QVERIFY(query.exec());
            insertServices(id, row.primary.services);
        }
        ids[bytes(row.esn)] = id;
    }

    QSqlQuery query;
    QSqlDatabase db;
    std::map<QByteArray, qint64> ids;
};

RadioEntry radio(quint32 i, quint32 round)
{
    RadioEntry radio;
    radio.esn
        = { 0xBE, 0x4E, 0xC4, 0x00, quint8(i >> 24), quint8(i >> 16), quint8(i >> 8), quint8(i) };
    radio.protocolVersion = 2;
    // Every seventh radio comes back with another SUID; the others keep theirs.
    const quint8 suidRound = i % 7 == 3 ? quint8(round) : 0;
    radio.primary.suid
        = { 0xA1, suidRound, 0xA3, quint8(i >> 16), quint8(i >> 8), quint8(i), 0xA7 };
    radio.primary.ipAddress = HostAddress(0x7F010000 + i + round);
    radio.availability = round % 2 ? Registered : Unconfirmed;
    radio.lastContactTime = 1'700'000'000'000 + qint64(round) * 61'000 + i;
    radio.numDiscoveryAttempts = round;
    radio.lastDiscoveryAttempt = round ? 1'700'000'000'000 + qint64(round) * 1000 : 0;
    // No service, a few, and for some more than one multi-row statement takes; every fifth
    // radio changes its services from round to round.
    const quint32 count = i % 13 == 0 ? 70 + round : (i + (i % 5 == 0 ? round : 0)) % 4;
    for (quint32 s = 0; s < count; ++s)
        radio.primary.services.push_back(qint32((i * 31 + s * 7 + round) % 251));
    return radio;
}

StoreWrite write(StoreWrite::Kind kind, RadioEntry row)
{
    StoreWrite write;
    write.kind = kind;
    write.row = std::move(row);
    return write;
}

// A storm of new radios in random order, the same radios coming back known in another order
// (some deleted, some registering as new although they are stored, new ones among them), and
// the deleted ones registering again.
std::vector<StoreGroup> storm(quint32 radios)
{
    std::vector<quint32> order(radios);
    std::iota(order.begin(), order.end(), 0u);
    std::mt19937 engine(7);
    std::vector<StoreGroup> groups(3);
    std::shuffle(order.begin(), order.end(), engine);
    for (const quint32 i : order)
        groups[0].writes.push_back(write(StoreWrite::Register, radio(i, 0)));
    std::shuffle(order.begin(), order.end(), engine);
    for (const quint32 i : order) {
        if (i % 11 == 0) {
            groups[1].writes.push_back(write(StoreWrite::Delete, radio(i, 1)));
            groups[2].writes.push_back(write(StoreWrite::Register, radio(i, 2)));
        } else if (i % 17 == 0) {
            groups[1].writes.push_back(write(StoreWrite::Register, radio(i, 1)));
        } else {
            RadioEntry row = radio(i, 1);
            row.servicesUnsaved = i % 5 == 0 || i % 13 == 0;
            groups[1].writes.push_back(write(StoreWrite::Update, row));
        }
        if (i % 9 == 0)
            groups[1].writes.push_back(write(StoreWrite::Register, radio(radios + i, 1)));
    }
    return groups;
}

} // namespace

class tst_StoreRows : public QObject
{
    Q_OBJECT

private slots:
    void rowsEndAsWrittenStatementByStatement_data();
    void rowsEndAsWrittenStatementByStatement();
};

void tst_StoreRows::rowsEndAsWrittenStatementByStatement_data()
{
    QTest::addColumn<quint32>("radios");
    // Below one multi-row statement, and many of them with a part-filled last one.
    QTest::newRow("a few radios") << 20u;
    QTest::newRow("many radios") << 1500u;
}

void tst_StoreRows::rowsEndAsWrittenStatementByStatement()
{
    QFETCH(quint32, radios);
    const std::vector<StoreGroup> groups = storm(radios);
    const QDateTime now = QDateTime::currentDateTime();

    QTemporaryDir oldDir;
    QStringList oldSubscribers;
    QStringList oldServices;
    {
        QSqlDatabase old = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"old"_s);
        old.setDatabaseName(oldDir.filePath(u"tvl.db"_s));
        QVERIFY(old.open());
        QVERIFY(run({ u"PRAGMA foreign_keys = ON"_s, u"PRAGMA journal_mode=WAL"_s }, old));
        QVERIFY(DatabaseSchema::prepareDatabase(old, oldDir.path(), now).ok());
        {
            StatementByStatement oldWay(old);
            for (const StoreGroup &group : groups)
                oldWay.write(group);
        }
        oldSubscribers = rows(Subscribers, old);
        oldServices = rows(Services, old);
        old.close();
    }
    QSqlDatabase::removeDatabase(u"old"_s);

    TemporaryDatabase database;
    QVERIFY(database.isOpen());
    QVERIFY(DatabaseSchema::prepareDatabase(QSqlDatabase::database(), database.path(), now).ok());
    SubscriberStore store;
    store.attach(QSqlDatabase::database());
    // The row ids as the registry keeps them from the outcomes, for the rewrites that follow.
    std::map<QByteArray, qint64> ids;
    for (StoreGroup group : groups) {
        for (StoreWrite &write : group.writes)
            if (write.kind == StoreWrite::Update)
                write.row.rowId = ids.at(bytes(write.row.esn));
        store.write(group);
        QVERIFY(group.committed.ok());
        for (const StoreWrite &write : group.writes) {
            // An insert of a stored ESN says so, and still ends as a rewrite of its row.
            const bool stored
                = write.kind == StoreWrite::Register && ids.count(bytes(write.row.esn)) == 1;
            QVERIFY2(write.ok, qPrintable(texts(write.status).join(u"; "_s)));
            QCOMPARE(texts(write.status),
                stored ? QStringList { u"Database insert error (1)"_s } : QStringList());
            if (write.kind == StoreWrite::Delete)
                ids.erase(bytes(write.row.esn));
            else
                ids[bytes(write.row.esn)] = write.row.rowId;
        }
    }
    store.reset();
    const QStringList newSubscribers = rows(Subscribers);
    const QStringList newServices = rows(Services);

    QVERIFY(oldSubscribers.size() > qsizetype(radios));
    QVERIFY(oldServices.size() > qsizetype(radios));
    QCOMPARE(newSubscribers.size(), oldSubscribers.size());
    QCOMPARE(newServices.size(), oldServices.size());
    for (qsizetype i = 0; i < oldSubscribers.size(); ++i)
        QCOMPARE(newSubscribers[i], oldSubscribers[i]);
    for (qsizetype i = 0; i < oldServices.size(); ++i)
        QCOMPARE(newServices[i], oldServices[i]);
}

QTEST_GUILESS_MAIN(tst_StoreRows)
#include "tst_storerows.moc"
