#include "service/Startup.h"

#include "registry/Clock.h"
#include "registry/Registry.h"
#include "storage/sqlite/Database.h"
#include "storage/sqlite/DatabaseHealth.h"
#include "storage/sqlite/DatabaseSchema.h"
#include "storage/sqlite/SubscriberStore.h"

#include <algorithm>
#include <future>

namespace TVL {

struct Startup::Plan
{
    std::vector<std::pair<quint64, quint32>> byEsn;
    std::vector<bool> kept;
    std::vector<Registry::LoadedRowWrite> rowWrites;
    // Records that the one statement should have made Unconfirmed, by the rules.
    qint64 unconfirmed = 0;
};

Startup::Startup(Store &store, Registry &registry) : store(store), registry(registry) { }

void Startup::load(const StoreIdle &idle, const ReadApart &readApart)
{
    loadTime = registry.clockSource().nowMsecs();
    std::vector<RadioPointer> stored;
    StoreStatus read;
    if (readApart) {
        // The one statement rewrites nearly every row, which takes as long as reading them: it
        // runs on the store's connection beside the read on another, which does not see its
        // changes, uncommitted until the load's commit.
        std::future<StoreStatus> reading
            = std::async(std::launch::async, [&readApart, &stored] { return readApart(stored); });
        beginLoad();
        read = reading.get();
    } else {
        // The read comes before the load's transaction: inside it, the rows the one statement
        // made Unconfirmed would be read so, and their records no longer stand for what it
        // changed.
        read = store.loadSubscribers(stored);
    }
    read.report();
    Plan planned = plan(stored);
    loadRadios(std::move(stored), std::move(planned), idle);
}

void Startup::loadKeepingStates(const StoreIdle &idle)
{
    keepStates = true;
    loadBegun = true;
    loadTime = registry.clockSource().nowMsecs();
    std::vector<RadioPointer> stored;
    store.loadSubscribers(stored).report();
    store.beginBatch();
    Plan planned = plan(stored);
    loadRadios(std::move(stored), std::move(planned), idle);
}

bool Startup::loadFile(Database &database, const std::function<bool()> &upgradeSchema,
    const std::function<void(const StoreStatus &)> &reportDamage, const StoreIdle &idle)
{
    // The check of every page, the read of every row and the load's one rewrite of nearly
    // every row each take about a second at a million radios. For a file whose schema is
    // current, the check and the read run side by side, the read on a connection of its own.
    // Nothing is written before the check has passed, not even the switch to the write-ahead
    // log, which changes the header of a file that kept a rollback journal, and the rows read
    // are used only once it has. In a file that keeps a log already, the rewrite starts as soon
    // as the check has passed, beside the rest of the read, which does not see it; in one that
    // does not, the switch would wait for the read, and the rewrite comes after both.
    const QString path = database.path();
    loadTime = registry.clockSource().nowMsecs();
    const bool current = DatabaseSchema::isCurrent(database.connection());
    const bool logged = current && database.hasWriteAheadLog();
    // The check's thread has the store and the main connection to itself until get(); this
    // thread reads on a connection of its own meanwhile.
    std::future<StoreStatus> checked
        = std::async(std::launch::async, [this, &database, path, logged] {
              StoreStatus health = DatabaseHealth::check(path);
              if (health.ok() && logged) {
                  database.enableWrites();
                  beginLoad();
              }
              return health;
          });
    std::vector<RadioPointer> stored;
    StoreStatus read;
    Plan planned;
    if (current) {
        read = SubscriberStore::loadSubscribers(path, stored);
        planned = plan(stored);
    }
    const StoreStatus health = checked.get();
    bool usable = health.ok();
    if (!usable) {
        reportDamage(health);
    } else if (!logged) {
        database.enableWrites();
        usable = current || upgradeSchema();
    }
    if (!usable)
        return false;
    if (!current) {
        read = store.loadSubscribers(stored);
        planned = plan(stored);
    }
    read.report();
    loadRadios(std::move(stored), std::move(planned), idle);
    return true;
}

void Startup::beginLoad()
{
    loadBegun = true;
    store.beginBatch();
    // A radio stored as Registered with a recent contact becomes Unconfirmed: after a restart
    // of a running system that is nearly every row, and one statement rewrites them all far
    // faster than one statement each. It rewrites nearly every page of the table, which takes
    // as long as reading the rows, so it needs to start before the records are there.
    const qint64 stale = loadTime - Registry::ContactTimeout;
    // The last contact second that is stale, rounded down: rows after it are recent.
    const qint64 contactAfter = stale >= 0 ? stale / 1000 : -((999 - stale) / 1000);
    loadUnconfirmedRows = store.markRecentRegisteredUnconfirmed(contactAfter);
}

Startup::Plan Startup::plan(std::vector<RadioPointer> &loaded) const
{
    const qint64 now = loadTime;
    using LoadedRowWrite = Registry::LoadedRowWrite;
    Plan planned;

    // Sorted by ESN, the records go into the map at constant cost each; the sort is stable, so
    // were an ESN stored twice, the first would stay and the later ones be left out.
    std::vector<std::pair<quint64, quint32>> &byEsn = planned.byEsn;
    byEsn.resize(loaded.size());
    for (quint32 i = 0; i < loaded.size(); ++i)
        byEsn[i] = { esnKey(loaded[i]->esn), i };
    std::stable_sort(
        byEsn.begin(), byEsn.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<bool> &kept = planned.kept;
    kept.assign(loaded.size(), false);
    for (size_t i = 0; i < byEsn.size(); ++i)
        kept[byEsn[i].second] = i == 0 || byEsn[i - 1].first != byEsn[i].first;

    for (quint32 i = 0; i < loaded.size(); ++i)
        if (kept[i] && Registry::unconfirmsOnLoad(*loaded[i], now))
            ++planned.unconfirmed;

    std::vector<LoadedRowWrite> &rowWrites = planned.rowWrites;
    rowWrites.assign(loaded.size(), LoadedRowWrite::None);
    for (quint32 i = 0; i < loaded.size(); ++i) {
        if (!kept[i])
            continue;
        rowWrites[i] = !keepStates                    ? Registry::adjustLoadedRadio(*loaded[i], now)
            : loaded[i]->availability == Deregistered ? LoadedRowWrite::Delete
                                                      : LoadedRowWrite::None;
        kept[i] = rowWrites[i] != LoadedRowWrite::Delete;
    }
    return planned;
}

void Startup::loadRadios(std::vector<RadioPointer> loaded, Plan planned, const StoreIdle &idle)
{
    if (!loadBegun)
        beginLoad();
    loadBegun = false;
    using LoadedRowWrite = Registry::LoadedRowWrite;
    const std::vector<LoadedRowWrite> &rowWrites = planned.rowWrites;

    // The one statement's rows must be the ones the records stand for: it may also have
    // changed rows of one ESN after the first, which the registry leaves alone. Otherwise it
    // is undone, and the rows go one by one.
    const bool unconfirmedTogether
        = planned.unconfirmed > 0 && loadUnconfirmedRows == planned.unconfirmed;
    if (!unconfirmedTogether && loadUnconfirmedRows != 0) {
        store.abandonBatch();
        store.beginBatch();
    }

    // The rows the one statement did not cover, then the commit and its sync of the log, run
    // beside the building of the index and the schedule: the writes use the records' stored
    // values and set only their row ids and services notes, which the index and the schedule
    // do not read, and the outcomes are taken in once both are done. In the store's own row
    // order, so that the rewrites walk its pages in order.
    struct Written
    {
        std::vector<std::pair<quint32, StoreStatus>> outcomes;
        StoreStatus committed;
    };
    std::future<Written> writing = std::async(std::launch::async, [&] {
        Written written;
        for (quint32 i = 0; i < loaded.size(); ++i) {
            RadioEntry &radio = *loaded[i];
            if (rowWrites[i] == LoadedRowWrite::Delete)
                written.outcomes.emplace_back(i, store.deleteSubscriber(radio));
            else if (rowWrites[i] == LoadedRowWrite::Update
                || (rowWrites[i] == LoadedRowWrite::Unconfirm && !unconfirmedTogether))
                written.outcomes.emplace_back(i, store.updateAvailability(radio));
        }
        written.committed = store.commitBatch();
        return written;
    });

    registry.addLoadedRadios(loaded, planned.byEsn, planned.kept);

    const Written written = writing.get();
    CommitPipeline &pipeline = registry.pipeline();
    auto outcome = written.outcomes.cbegin();
    for (quint32 i = 0; i < loaded.size(); ++i) {
        if (rowWrites[i] == LoadedRowWrite::None)
            continue;
        // The rows the one statement rewrote are as good as written one by one.
        if (outcome != written.outcomes.cend() && outcome->first == i)
            pipeline.keep(*loaded[i], (outcome++)->second, idle);
        else
            pipeline.keep(*loaded[i], StoreStatus(), idle);
    }
    pipeline.noteDirectCommit(written.committed, idle);
}

} // namespace TVL
