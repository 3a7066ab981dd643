#pragma once

#include "base/RadioEntry.h"
#include "storage/StoreStatus.h"

#include <functional>
#include <vector>

namespace TVL {

class Database;
class Registry;
class Store;
class StoreIdle;

// The start-up's load, with the threads it runs beside the event loop's, in one place: for
// tvl.db the check of the file's pages and the read of the rows on a connection of their own;
// on any engine the one statement that makes every recently Registered row Unconfirmed, the
// writes of the other adjustments, and the filling of the registry. The rules that adjust a loaded
// radio are the registry's (Registry::adjustLoadedRadio); the order of the work and who may touch
// what meanwhile are this file's.
class Startup
{
public:
    // The store is open; it and the registry outlive this object.
    Startup(Store &store, Registry &registry);

    // Reads every stored radio into list, on a connection of its own, beside the store's.
    using ReadApart = std::function<StoreStatus(std::vector<RadioPointer> &list)>;
    // Loads every stored radio into the registry, adjusted for the time it was away: a store
    // whose schema is current already, read through the store itself, or by readApart, beside
    // the load's one statement, when given. A failed read is reported and leaves the registry
    // empty, as for tvl.db.
    void load(const StoreIdle &idle, const ReadApart &readApart = {});
    // For a takeover from an instance that led until moments ago: every radio as stored, its
    // state, its attempts and its contact time, so that the 12-hour check goes on from there;
    // only the records that hold nothing but a secondary registration go, as at any load.
    void loadKeepingStates(const StoreIdle &idle);
    // For tvl.db, the store attached to database: checks the file for damage, makes its schema
    // current with upgradeSchema (which reports its own failure), then loads as load() does.
    // Returns false, with damage reported through reportDamage, when the file is damaged or its
    // schema cannot be made current; the registry is then left empty.
    bool loadFile(Database &database, const std::function<bool()> &upgradeSchema,
        const std::function<void(const StoreStatus &)> &reportDamage, const StoreIdle &idle);

private:
    // Opens the load's transaction and marks every stored Registered radio with a recent
    // contact Unconfirmed in one statement. Runs on the check's thread, while nothing else
    // touches the store.
    void beginLoad();
    // The records' side of the load, which touches neither the store nor the registry and so
    // may run before the check of the file has passed: the records sorted by ESN, the later
    // ones of an ESN stored twice left out, each adjusted for loadTime.
    struct Plan;
    Plan plan(std::vector<RadioPointer> &loaded) const;
    // Brings the radios read into the registry and writes the adjustments.
    void loadRadios(std::vector<RadioPointer> loaded, Plan planned, const StoreIdle &idle);

    Store &store;
    Registry &registry;
    // The time the load adjusts the records for, taken as it begins; and, set by beginLoad(),
    // the rows its one statement changed (-1: it failed).
    bool loadBegun = false;
    bool keepStates = false;
    qint64 loadTime = 0;
    qint64 loadUnconfirmedRows = 0;
};

} // namespace TVL
