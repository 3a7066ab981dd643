#pragma once

#include "storage/Store.h"

#include <QString>

namespace TVL {

// Which engine keeps the radios, decided in this one place from a text that names a store:
// tvl.cfg's database key (absent: tvl.db in the data directory, as ever) or an argument of
// --copy-database. A connection text is libpq's URI ("postgresql://...", "postgres://...") or
// its key/value form ("host=db1 dbname=tavelle"); anything else is the path of a tvl.db.
//
// It is also the store the service's registry holds from its construction, before tvl.cfg is
// read: each start chooses the engine it forwards to, which the service owns.
class StoreChoice : public Store
{
public:
    enum class Engine { Sqlite, Postgresql };

    static Engine engineOf(const QString &text);
    // The text as the log, --status and --check-config may show it: a connection text with any
    // password taken out, a path as it is.
    static QString displayText(const QString &text);
    // Why a connection text must not be used as given, empty when it may: a password written
    // into it is readable by whoever reads tvl.cfg or the process list.
    static QString connectionProblem(const QString &text);

    // Forwards every operation to engine from here on; null: to none, and then only the health
    // and the identity may be asked (empty, no damage, no commit).
    void choose(Store *engine) { chosen = engine; }

    QString engine() const override;
    QString location() const override;
    void write(StoreGroup &group) override { chosen->write(group); }
    void beginBatch() override { chosen->beginBatch(); }
    StoreStatus commitBatch() override { return chosen->commitBatch(); }
    void abandonBatch() override { chosen->abandonBatch(); }
    [[nodiscard]] StoreStatus writeSubscriber(RadioEntry &radio) override
    {
        return chosen->writeSubscriber(radio);
    }
    [[nodiscard]] StoreStatus writeSubscribers(std::span<const RadioPointer> radios) override
    {
        return chosen->writeSubscribers(radios);
    }
    StoreStatus updateAvailability(RadioEntry &radio) override
    {
        return chosen->updateAvailability(radio);
    }
    StoreStatus deleteSubscriber(RadioEntry &radio) override
    {
        return chosen->deleteSubscriber(radio);
    }
    qint64 markRecentRegisteredUnconfirmed(qint64 contactAfter) override
    {
        return chosen->markRecentRegisteredUnconfirmed(contactAfter);
    }
    StoreStatus loadSubscribers(std::vector<RadioPointer> &list) override
    {
        return chosen->loadSubscribers(list);
    }
    bool foundDamage() const override { return chosen && chosen->foundDamage(); }
    qint64 lastCommitNanoseconds() const override
    {
        return chosen ? chosen->lastCommitNanoseconds() : 0;
    }
    quint64 lastBatchOperations() const override
    {
        return chosen ? chosen->lastBatchOperations() : 0;
    }

private:
    Store *chosen = nullptr;
};

} // namespace TVL
