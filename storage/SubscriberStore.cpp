#include "SubscriberStore.h"

#include "Log.h"

#include <QSqlDatabase>
#include <QSqlRecord>
#include <QVariant>

#include <cstring>

using namespace Qt::StringLiterals;

namespace TVL {

namespace {

// One name serves every operation: operations do not nest, and inside a batch each one's
// savepoint is released or rolled back before the next begins.
constexpr const char *StatementTexts[] = {
    SubscriberStore::InsertSubscriberSql,
    SubscriberStore::FindSubscriberSql,
    SubscriberStore::InsertServiceSql,
    SubscriberStore::UpdateSubscriberSql,
    SubscriberStore::DeleteServicesSql,
    SubscriberStore::DeleteSubscriberSql,
    "SAVEPOINT subscriber_write",
    "RELEASE subscriber_write",
    "ROLLBACK TO subscriber_write",
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
};

const QString WriteError = u"Database write error"_s;

template <std::size_t N> QByteArray toBytes(const std::array<quint8, N> &value)
{
    return QByteArray(reinterpret_cast<const char *>(value.data()), qsizetype(N));
}

// The stored bytes when they have the identity's length, all zero otherwise.
template <typename Identity> Identity fromBytes(const QByteArray &bytes)
{
    Identity value {};
    if (bytes.size() == qsizetype(value.size()))
        std::memcpy(value.data(), bytes.constData(), value.size());
    return value;
}

// The columns that the insert and the rewrite both write.
void bindRecord(QSqlQuery &query, const RadioEntry &radio)
{
    query.bindValue(u":suid"_s, toBytes(radio.suid));
    query.bindValue(u":addr"_s, radio.ipAddress.toIPv4Address());
    query.bindValue(u":avail"_s, int(radio.availability));
    query.bindValue(u":contact_time"_s, qint64(radio.lastContactTime / 1000));
    query.bindValue(u":attempts"_s, int(radio.numDiscoveryAttempts));
    query.bindValue(u":discover_time"_s, qint64(radio.lastDiscoveryAttempt / 1000));
    query.bindValue(u":protocol_version"_s, radio.protocolVersion);
}

} // namespace

void SubscriberStore::insertSubscriber(RadioEntry &radio)
{
    beginWrite();
    const bool inserted = execute(InsertSubscriber, [&](QSqlQuery &query) {
        query.bindValue(u":esn"_s, toBytes(radio.esn));
        bindRecord(query, radio);
    });
    if (!inserted) {
        abandonWrite(u"Database insert error (1)"_s);
        return;
    }
    const std::optional<qint64> id = findSubscriber(radio.esn);
    if (!id) {
        abandonWrite(u"Database insert error (2)"_s);
        return;
    }
    if (!insertServices(*id, radio.supportedServices)) {
        abandonWrite(u"Database insert error (3)"_s);
        return;
    }
    if (endWrite())
        radio.rowId = *id;
}

void SubscriberStore::updateSubscriber(RadioEntry &radio)
{
    beginWrite();
    if (radio.rowId == 0 || !rowIdsTrusted) {
        const std::optional<qint64> id = findSubscriber(radio.esn);
        if (!id) {
            radio.rowId = 0;
            abandonWrite(WriteError);
            return;
        }
        radio.rowId = *id;
    }
    const qint64 id = radio.rowId;

    QSqlQuery *update = execute(UpdateSubscriber, [&](QSqlQuery &query) {
        bindRecord(query, radio);
        query.bindValue(u":id"_s, id);
    });
    // A remembered row that is gone makes the rewrite change nothing: the radio has no row.
    if (update && update->numRowsAffected() == 0) {
        radio.rowId = 0;
        abandonWrite(WriteError);
        return;
    }
    const bool written = update
        && execute(DeleteServices, [&](QSqlQuery &query) { query.bindValue(u":id"_s, id); })
        && insertServices(id, radio.supportedServices);
    if (!written) {
        abandonWrite(WriteError);
        return;
    }
    endWrite();
}

void SubscriberStore::deleteSubscriber(RadioEntry &radio)
{
    radio.rowId = 0;
    // One statement, cascade included, is atomic on its own; inside a batch a failing
    // statement is undone alone as well.
    const bool deleted = execute(DeleteSubscriber,
        [&](QSqlQuery &query) { query.bindValue(u":esn"_s, toBytes(radio.esn)); });
    if (!deleted)
        logError(u"Database delete error"_s);
}

void SubscriberStore::loadSubscribers(std::vector<RadioPointer> &list)
{
    list.clear();

    // Read once at start-up, so not kept prepared; forward only, as nothing goes back.
    QSqlQuery query(QSqlDatabase::database());
    query.setForwardOnly(true);
    if (!query.exec(QString::fromLatin1(LoadSubscribersSql)))
        return;
    const QSqlRecord columns = query.record();
    const int esnColumn = columns.indexOf(u"esn"_s);
    const int suidColumn = columns.indexOf(u"suid"_s);
    const int addressColumn = columns.indexOf(u"ip_address"_s);
    const int availabilityColumn = columns.indexOf(u"availability"_s);
    const int contactColumn = columns.indexOf(u"last_contact_time"_s);
    const int attemptsColumn = columns.indexOf(u"num_discovery_attempts"_s);
    const int discoveryColumn = columns.indexOf(u"last_discovery_attempt"_s);
    const int versionColumn = columns.indexOf(u"protocol_version"_s);
    const int serviceColumn = columns.indexOf(u"service"_s);

    // The join gives one row per service, and one with a NULL service for a radio without
    // services; the rows of one radio come together.
    RadioEntry *current = nullptr;
    while (query.next()) {
        const Esn esn = fromBytes<Esn>(query.value(esnColumn).toByteArray());
        if (!current || current->esn != esn) {
            auto radio = std::make_shared<RadioEntry>();
            radio->esn = esn;
            radio->suid = fromBytes<Suid>(query.value(suidColumn).toByteArray());
            radio->ipAddress = HostAddress(quint32(query.value(addressColumn).toLongLong()));
            radio->availability = Availability(query.value(availabilityColumn).toInt());
            radio->lastContactTime = query.value(contactColumn).toLongLong() * 1000;
            radio->lastDiscoveryAttempt = query.value(discoveryColumn).toLongLong() * 1000;
            radio->numDiscoveryAttempts = quint16(query.value(attemptsColumn).toUInt());
            radio->protocolVersion = query.value(versionColumn).toInt();
            current = radio.get();
            list.push_back(std::move(radio));
        }
        const QVariant service = query.value(serviceColumn);
        if (!service.isNull())
            current->supportedServices.push_back(service.toInt());
    }
}

void SubscriberStore::beginBatch()
{
    Q_ASSERT(!batchOpen);
    batchOpen = true;
    execute(BeginBatch);
}

void SubscriberStore::commitBatch()
{
    Q_ASSERT(batchOpen);
    batchOpen = false;
    if (!execute(CommitBatch)) {
        logError(WriteError);
        execute(RollbackBatch);
        // Radios inserted in the batch hold the ids of rows that are gone now, and the next
        // inserts may be given the same ids: from here on every rewrite looks its row up.
        rowIdsTrusted = false;
    }
}

void SubscriberStore::reset()
{
    Q_ASSERT(!batchOpen);
    for (std::optional<QSqlQuery> &statement : statements)
        statement.reset();
    rowIdsTrusted = true;
}

QSqlQuery *SubscriberStore::prepared(Statement statement)
{
    static_assert(std::size(StatementTexts) == std::size_t(StatementCount));
    std::optional<QSqlQuery> &query = statements[statement];
    if (!query) {
        query.emplace(QSqlDatabase::database());
        query->setForwardOnly(true);
        if (!query->prepare(QString::fromLatin1(StatementTexts[statement]))) {
            query.reset();
            return nullptr;
        }
    }
    return &*query;
}

template <typename Bind> QSqlQuery *SubscriberStore::execute(Statement statement, Bind bind)
{
    QSqlQuery *query = prepared(statement);
    if (!query)
        return nullptr;
    bind(*query);
    return query->exec() ? query : nullptr;
}

bool SubscriberStore::execute(Statement statement)
{
    return execute(statement, [](QSqlQuery &) {}) != nullptr;
}

std::optional<qint64> SubscriberStore::findSubscriber(const Esn &esn)
{
    QSqlQuery *query = execute(
        FindSubscriber, [&](QSqlQuery &query) { query.bindValue(u":esn"_s, toBytes(esn)); });
    if (!query)
        return std::nullopt;
    std::optional<qint64> id;
    if (query->next())
        id = query->value(0).toLongLong();
    // A statement left on its row keeps a read open after the commit, which holds back the
    // write-ahead log's checkpoints until the statement runs again.
    query->finish();
    return id;
}

bool SubscriberStore::insertServices(qint64 id, const ServiceList &services)
{
    for (qint32 service : services) {
        const bool inserted = execute(InsertService, [&](QSqlQuery &query) {
            query.bindValue(u":id"_s, id);
            query.bindValue(u":service"_s, service);
        });
        if (!inserted)
            return false;
    }
    return true;
}

void SubscriberStore::beginWrite()
{
    // Outside a batch this begins the transaction, and its release commits it.
    execute(Savepoint);
}

bool SubscriberStore::endWrite()
{
    if (execute(ReleaseSavepoint))
        return true;
    // Outside a batch the release is the commit. One that fails leaves the transaction open,
    // and every later write would go into it and never be committed: end it here.
    logError(WriteError);
    if (!batchOpen)
        execute(RollbackBatch);
    return false;
}

void SubscriberStore::abandonWrite(const QString &error)
{
    logError(error);
    execute(RollbackToSavepoint);
    execute(ReleaseSavepoint);
}

} // namespace TVL
