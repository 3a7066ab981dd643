#pragma once

#include "storage/Leadership.h"

#include <QString>

#include <optional>

namespace TVL {

// Whether this instance is the one that answers radios and applications, or a standby waiting
// for the lead, and what each change of that asks of the service: how to load the registry on
// taking the lead, and the record to log. It decides from the leadership's events and the
// clock alone, so the rules are the same whatever runs them.
//
// The active keeps the lead only while its heartbeats prove the lock: it steps down at once
// when one fails, and also when none has proved it for longer than the check bound, even while
// the check is still waiting for an answer. A partitioned active therefore stops acknowledging
// within the bound, before the store ends its session and frees the lock for another.
class ActiveRole
{
public:
    struct Settings
    {
        // How long the active may go without a heartbeat proving its lock.
        qint64 checkBoundMilliseconds = 3000;
        // A predecessor whose last heartbeat is at most this old left a store that was attended
        // until moments ago.
        qint64 takeoverBoundMilliseconds = 60000;
    };

    enum class Load {
        // Every stored state is kept, and the 12-hour check goes on from the stored contact
        // times: the store was attended until moments ago.
        KeepStates,
        // The start-up rules: nobody can say what happened to the radios meanwhile.
        StartupRules,
    };

    struct Takeover
    {
        Load load;
        // Which case applied, with the gap, naming the predecessor when there was one.
        QString record;
    };

    explicit ActiveRole(Settings settings) : settings(settings) { }

    bool isActive() const { return active; }

    // The lock is taken at now (milliseconds): the instance becomes active.
    Takeover take(const std::optional<Heartbeat> &predecessor, qint64 now);
    // A heartbeat proved the lock at now. Nothing while standing by.
    void proved(qint64 now);
    // The leadership reports the lock lost: steps down. The record to log, none while standing
    // by already.
    std::optional<QString> lost(const QString &reason);
    // Run at least once a second: steps down when no heartbeat has proved the lock for longer
    // than the bound. The record to log when it does.
    std::optional<QString> expire(qint64 now);
    // A clean stop of the active: the lock is given up for a standby to take.
    QString handOver();

private:
    Settings settings;
    bool active = false;
    qint64 lastProof = 0;
};

} // namespace TVL
