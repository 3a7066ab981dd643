/*
 * Compares two stores in memory and writes the difference to the target in one batch. copy() loads
 * both sides whole, pairs their radios by ESN, skips the pairs that sameRow() finds equal, writes
 * the others and deletes what the source does not have. The batch begins only after both reads
 * have succeeded and a target in use has been refused or accepted, so the earlier returns have
 * nothing to abandon.
 */
#include "service/StoreCopy.h"

#include <QStringList>

#include <unordered_map>

namespace TVL {

namespace {

QString recordsText(const StoreStatus &status)
{
    QStringList texts;
    for (const StoreStatus::Record &record : status.records())
        texts.append(record.text);
    return texts.join(QStringLiteral("; "));
}

} // namespace

// The row id is not compared. Times are compared as stored: 5000 ms and 5999 ms are both 5 s and
// count as the same.
bool StoreCopy::sameRow(const RadioEntry &a, const RadioEntry &b)
{
    // The store keeps whole seconds.
    return a.esn == b.esn && a.primary.suid == b.primary.suid
        && a.primary.ipAddress == b.primary.ipAddress && a.protocolVersion == b.protocolVersion
        && a.availability == b.availability && a.numDiscoveryAttempts == b.numDiscoveryAttempts
        && a.lastDiscoveryAttempt / 1000 == b.lastDiscoveryAttempt / 1000
        && a.lastContactTime / 1000 == b.lastContactTime / 1000
        && a.primary.services == b.primary.services;
}

QString StoreCopy::copy(Store &source, Store &target, bool replace, Counts &counts)
{
    // Cleared first, so that an early return leaves zeros and not the counts of a former call.
    counts = Counts();
    std::vector<RadioPointer> radios;
    if (const StoreStatus read = source.loadSubscribers(radios); !read.ok())
        return QStringLiteral("the source cannot be read: %1").arg(recordsText(read));
    std::vector<RadioPointer> held;
    if (const StoreStatus read = target.loadSubscribers(held); !read.ok())
        return QStringLiteral("the target cannot be read: %1").arg(recordsText(read));
    if (!held.empty() && !replace)
        return QStringLiteral("the target holds %1 radios already; --replace makes it hold the "
                              "source's instead")
            .arg(held.size());

    // Holds the target's radios that no source radio has matched yet. Each match is taken out, so
    // what remains after the loop is what has to be deleted.
    std::unordered_map<quint64, RadioPointer> byEsn;
    byEsn.reserve(held.size());
    for (const RadioPointer &radio : held)
        byEsn.emplace(esnKey(radio->esn), radio);
    target.beginBatch();
    // A failure between the start of the batch and its commit must pass through here, or the batch
    // would stay open with part of the copy in it.
    const auto failed = [&target](const StoreStatus &status) {
        target.abandonBatch();
        return QStringLiteral("the target cannot be written: %1").arg(recordsText(status));
    };
    std::vector<RadioPointer> writes;
    for (const RadioPointer &radio : radios) {
        const auto found = byEsn.find(esnKey(radio->esn));
        if (found != byEsn.end() && sameRow(*radio, *found->second)) {
            ++counts.unchanged;
            byEsn.erase(found);
            continue;
        }
        const bool existed = found != byEsn.end();
        if (existed)
            byEsn.erase(found);
        // The source's row id means nothing in the target, which finds the row by its ESN.
        radio->rowId = 0;
        writes.push_back(radio);
        // The conditional names one of the two counters itself, not a copy of its value, so the
        // increment reaches counts.
        ++(existed ? counts.replaced : counts.copied);
    }
    if (const StoreStatus written = target.writeSubscribers(writes); !written.ok())
        return failed(written);
    for (auto &[esn, radio] : byEsn) {
        if (const StoreStatus deleted = target.deleteSubscriber(*radio); !deleted.ok())
            return failed(deleted);
        ++counts.removed;
    }
    if (const StoreStatus committed = target.commitBatch(); !committed.ok())
        return QStringLiteral("the target cannot be written: %1").arg(recordsText(committed));
    return QString();
}

} // namespace TVL
