#pragma once

#include "base/RadioEntry.h"
#include "storage/StoreGroup.h"
#include "storage/StoreStatus.h"

#include <QString>

#include <span>
#include <vector>

namespace TVL {

// Where the registry keeps each radio's primary registration, whichever engine holds the rows:
// the one interface the registry and the store thread use. Each operation returns its failures
// as a StoreStatus of Errors for the caller to log; what a failed operation had written is
// rolled back, and the store never changes a record but for its rowId (and servicesUnsaved).
// An engine's own features (its files, its connections, its checks) stay with the engine, for
// the service that constructs it.
//
// The store is not thread-safe: one thread at a time uses it, the store thread while it holds a
// group, the caller's otherwise.
class Store
{
public:
    virtual ~Store() = default;

    // What the data is, for the operator: the engine's name ("SQLite") and where it keeps the
    // rows (the file's path), empty while the store is not attached to any.
    virtual QString engine() const = 0;
    virtual QString location() const = 0;

    // Writes the group's writes in one transaction and fills in their outcomes and the
    // commit's. A Register whose insert fails (a row of the ESN is stored already) falls back
    // to the rewrite of that row, so that it still ends as this registration's. A commit that
    // failed because the engine lost its server sets group.serverLost, so that nothing waiting
    // for it leaves until a later commit succeeds.
    virtual void write(StoreGroup &group) = 0;

    // A transaction for the writes of the start-up and of a rewrite of the whole registry:
    // every write between beginBatch and commitBatch is one, made durable once for all of them.
    // An operation that fails inside it still rolls back alone, with its own message. A batch
    // whose commit fails reports "Database write error" and is rolled back whole. Batches do not
    // nest; each beginBatch needs its commitBatch, or abandonBatch to roll all of it back.
    virtual void beginBatch() = 0;
    virtual StoreStatus commitBatch() = 0;
    virtual void abandonBatch() = 0;

    // Writes the radio's row into data the service did not write itself: the row stored under
    // its ESN is rewritten, services included, or a new one is inserted.
    [[nodiscard]] virtual StoreStatus writeSubscriber(RadioEntry &radio) = 0;
    // writeSubscriber for many radios of distinct ESNs inside a batch, which an engine may send
    // together; stops at the first that fails and returns its Errors, and then what it wrote of
    // them is for the caller to abandon with the batch.
    [[nodiscard]] virtual StoreStatus writeSubscribers(std::span<const RadioPointer> radios)
    {
        for (const RadioPointer &radio : radios) {
            if (StoreStatus written = writeSubscriber(*radio); !written.ok())
                return written;
        }
        return StoreStatus();
    }
    // Rewrites only the availability and the probe count of a radio whose row id is known and
    // whose other stored values are as the record holds them, as after loading.
    virtual StoreStatus updateAvailability(RadioEntry &radio) = 0;
    // Removes the radio's row and its services; a radio without a row is no error. Reports
    // "Database delete error" when the row cannot be deleted. Always clears rowId.
    virtual StoreStatus deleteSubscriber(RadioEntry &radio) = 0;
    // The start-up's adjustment of the commonest rows at once: every stored radio Registered
    // with a contact time (whole seconds) after contactAfter becomes Unconfirmed with no probes,
    // as updateAvailability would make them one by one. Inside a batch; returns the number of
    // radios changed, or -1 when none could be. Reports nothing: a caller whose records do not
    // stand for those radios abandons the batch.
    virtual qint64 markRecentRegisteredUnconfirmed(qint64 contactAfter) = 0;

    // Replaces the list's contents with one new record per stored radio, in the order of their
    // row ids, each with its row id and its services. A stored radio holding a value its record
    // or a RadioStatus cannot carry (StoredValues) is left out, and left stored as it is, with
    // an Error naming the radio, the field and the value. A failed read leaves the list empty
    // and reports "Database read error: stored radios not loaded".
    virtual StoreStatus loadSubscribers(std::vector<RadioPointer> &list) = 0;

    // The store's health: whether a statement found the data damaged since it was attached,
    // and the last commit that committed, how long it took and the rows it wrote.
    virtual bool foundDamage() const = 0;
    virtual qint64 lastCommitNanoseconds() const = 0;
    virtual quint64 lastBatchOperations() const = 0;
};

} // namespace TVL
