#include "registry/CommitPipeline.h"

#include "base/Log.h"
#include "base/Metrics.h"
#include "registry/Clock.h"
#include "registry/LogRateLimiter.h"
#include "registry/RadioIndex.h"
#include "storage/Store.h"

#include <algorithm>

namespace TVL {

CommitPipeline::CommitPipeline(
    Store &store, const Clock &clock, const RadioIndex &index, LogRateLimiter &repeatedRecords)
    : store(store),
      clock(clock),
      index(index),
      limitedLog([&repeatedRecords](
                     LogType type, const QString &text) { repeatedRecords.log(type, text); }),
      storeThread(store)
{
    connect(&storeThread, &StoreThread::committed, this, &CommitPipeline::groupCommitted);
    retryTimer.setSingleShot(true);
    connect(&retryTimer, &QTimer::timeout, this, &CommitPipeline::retryStore);
    // A second in which a group commits is skipped: that group's own check follows.
    connect(&idleCheckTimer, &QTimer::timeout, this, [this] {
        if (idleCheck && !storeThread.busy())
            idleCheck(StoreIdle());
    });
}

CommitPipeline::~CommitPipeline()
{
    drain();
    storeThread.stop();
}

void CommitPipeline::endGroup()
{
    fillingOpen = true;
    // Otherwise the group waits for the one in the store's hands, or for the next try of a
    // store without its server, and gathers what ends meanwhile.
    if (!storeThread.busy() && !retryTimer.isActive())
        submitFilling();
}

bool CommitPipeline::writePending(const RadioEntry &radio) const
{
    return radio.storeGroup != 0
        && (radio.storeGroup == filling.number
            || (storeThread.busy() && radio.storeGroup == committing));
}

void CommitPipeline::queueWrite(StoreWrite::Kind kind, const RadioPointer &radio)
{
    StoreWrite &write = filling.writes.emplace_back();
    write.kind = kind;
    write.radio = radio;
    RadioEntry &row = write.row;
    row.esn = radio->esn;
    row.protocolVersion = radio->protocolVersion;
    row.primary.suid = radio->primary.suid;
    row.primary.ipAddress = radio->primary.ipAddress;
    row.availability = radio->availability;
    row.numDiscoveryAttempts = radio->numDiscoveryAttempts;
    row.lastDiscoveryAttempt = radio->lastDiscoveryAttempt;
    row.lastContactTime = radio->lastContactTime;
    // An earlier write still on its way may delete the row or insert a new one: the record's
    // row id is not yet what the store will have, so the store finds the row by its ESN. The
    // services note needs no such care: it is set at once when the services change and cleared
    // only when the radio's last write has stored them.
    row.rowId = writePending(*radio) ? 0 : radio->rowId;
    row.servicesUnsaved = radio->servicesUnsaved;
    // Even a rewrite that needs only the row may have to write the services: the store does
    // once a failed commit has made it look every row up.
    if (kind != StoreWrite::Delete)
        row.primary.services = radio->primary.services;
    radio->storeGroup = filling.number;
}

void CommitPipeline::startThread()
{
    storeThread.start();
    if (serverLost())
        retryTimer.start(0);
}

void CommitPipeline::stopThread()
{
    storeThread.stop();
    retryTimer.stop();
}

void CommitPipeline::submitFilling()
{
    fillingOpen = false;
    StoreGroup group = std::move(filling);
    filling = StoreGroup();
    filling.number = group.number + 1 == 0 ? 1 : group.number + 1;
    // The next group is most often about as large: one allocation instead of a dozen.
    filling.writes.reserve(std::min(group.writes.size(), MaximumGroupWrites));
    committing = group.number;
    out.handOver();
    storeThread.submit(std::move(group));
}

void CommitPipeline::groupCommitted(StoreGroup &group)
{
    const bool ok = group.committed.ok();
    // Every try on a lost server fails the same way, each of its writes with it: the loss has
    // its one Error below, and its end one record, however many tries it takes.
    const bool report = !group.serverLost;
    for (StoreWrite &write : group.writes) {
        if (report)
            write.status.report(limitedLog);
        unsaved.written(write.row.esn, write.ok);
        // A later write of the radio, still on its way, will say more.
        if (write.radio && write.radio->storeGroup == group.number) {
            write.radio->rowId = ok ? write.row.rowId : 0;
            write.radio->servicesUnsaved = !ok || write.row.servicesUnsaved;
        }
    }
    if (report)
        group.committed.report(limitedLog);
    noteCommit(group.committed, group.commitNanoseconds, group.operations);
    if (group.serverLost) {
        holdForServer(group.committed);
        return;
    }
    if (ok && serverLost()) {
        logInformation(QStringLiteral("The store takes writes again after %1 s without its "
                                      "server: what waited for the commits goes out now")
                           .arg((clock.nowMsecs() - lostSince + 999) / 1000));
        retryDelay = 0;
    }
    if (ok && group.caughtUp > 0)
        logInformation(QStringLiteral("Database caught up: the rows of %1 radios that earlier "
                                      "failures kept from the disk are written")
                           .arg(group.caughtUp));
    if (unsaved.catchUpDue())
        catchUpStore();
    // The store is idle until the next group goes in: a commit into a log or file that is no
    // longer at the path is written again before anything it holds is acknowledged.
    if (idleCheck)
        idleCheck(StoreIdle());
    // The groups held while the server was lost are committed now, with this one.
    for (; heldGroups > 0; --heldGroups)
        out.releaseCommitted();
    out.releaseCommitted();
    Q_EMIT committed(out.committedGroup());
    // The next group first: the store works on it while the committed group's answers go out.
    if (fillingOpen && !storeThread.busy())
        submitFilling();
    out.sendReleased();
}

void CommitPipeline::drain()
{
    while (storeThread.busy() || fillingOpen) {
        if (storeThread.busy())
            storeThread.waitForCommit();
        else
            submitFilling();
    }
}

void CommitPipeline::runWhileIdle(const std::function<void(const StoreIdle &)> &work)
{
    drain();
    work(StoreIdle());
}

void CommitPipeline::setIdleCheck(std::function<void(const StoreIdle &)> check, int interval)
{
    idleCheck = std::move(check);
    idleCheckTimer.start(interval);
}

void CommitPipeline::clearIdleCheck()
{
    idleCheckTimer.stop();
    idleCheck = nullptr;
}

void CommitPipeline::keep(const RadioEntry &radio, const StoreStatus &status, const StoreIdle &)
{
    status.report(limitedLog);
    unsaved.written(radio.esn, status.ok());
}

void CommitPipeline::noteDirectCommit(const StoreStatus &committed, const StoreIdle &)
{
    committed.report(limitedLog);
    noteCommit(committed, store.lastCommitNanoseconds(), store.lastBatchOperations());
}

void CommitPipeline::noteCommit(
    const StoreStatus &committed, qint64 nanoseconds, quint64 operations)
{
    unsaved.batchEnded(committed.ok());
    lastCommitFailed = !committed.ok();
    if (lastCommitFailed)
        return;
    lastCommit = clock.nowMsecs();
    lastCommitDuration = nanoseconds;
    Metrics &metrics = Metrics::global();
    ++metrics.storeCommits;
    metrics.commitDuration.observe(double(nanoseconds) / 1e9);
    metrics.groupSize.observe(double(operations));
}

void CommitPipeline::catchUpStore()
{
    const std::vector<Esn> radios = unsaved.take();
    for (const Esn &esn : radios) {
        // Only a primary registration has a row; a radio that is gone, or kept by a secondary
        // registration alone, must have none.
        if (const RadioPointer radio = index.find(esn);
            radio && !radio->primary.ipAddress.isNull()) {
            queueWrite(StoreWrite::Rewrite, radio);
        } else {
            StoreWrite &gone = filling.writes.emplace_back();
            gone.kind = StoreWrite::Delete;
            gone.row.esn = esn;
        }
    }
    // After the writes queued already, which hold older values of the same rows.
    filling.caughtUp += qsizetype(radios.size());
    fillingOpen = true;
}

void CommitPipeline::holdForServer(const StoreStatus &committed)
{
    ++heldGroups;
    if (!serverLost()) {
        lostSince = clock.nowMsecs();
        retryDelay = FirstRetryMs;
        const auto &records = committed.records();
        logError(QStringLiteral("The store lost its server%1: the registrations of the commits "
                                "that fail stay in memory, unsaved, and none is acknowledged "
                                "until the store takes writes again; it is tried again in %2 s, "
                                "then less often")
                     .arg(records.empty() ? QString()
                                          : QStringLiteral(" (%1)").arg(records.front().text))
                     .arg(retryDelay / 1000));
    } else {
        retryDelay = std::min(retryDelay * 2, LongestRetryMs);
    }
    retryTimer.start(retryDelay);
}

void CommitPipeline::retryStore()
{
    if (storeThread.busy())
        return; // the group in hand says how it went, and starts the next wait if it failed
    catchUpStore();
    submitFilling();
}

void CommitPipeline::rewriteStore(const StoreIdle &idle)
{
    // They hold row ids of the old file; what they would write is written below.
    filling.writes.clear();
    filling.caughtUp = 0;
    store.beginBatch();
    for (const auto &[esn, radio] : index.map()) {
        if (radio->primary.ipAddress.isNull())
            continue;
        keep(*radio, store.writeSubscriber(*radio), idle);
    }
    noteDirectCommit(store.commitBatch(), idle);
}

} // namespace TVL
