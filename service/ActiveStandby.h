#pragma once

#include "registry/ActiveRole.h"
#include "storage/Leadership.h"
#include "storage/LeadershipThread.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <memory>

namespace TVL {

// The lead of one instance among several on a shared store, as the service object sees it: the
// leadership's thread keeps after the lock, the role decides on its events and on the clock,
// and this object tells the service when to take up the radios and applications and when to
// let them go. A service on a store nobody else shares has none: it is active all the time.
class ActiveStandby : public QObject
{
    Q_OBJECT

public:
    // Tries for the lead once a period, and writes the heartbeat that proves it as often.
    static constexpr std::chrono::milliseconds Period { 1000 };

    // instance is this instance's name in the heartbeats.
    ActiveStandby(std::unique_ptr<Leadership> leadership, ActiveRole::Settings settings,
        const QString &instance);
    ~ActiveStandby() override;

    // Begins as a standby and tries for the lead.
    void start();
    // A clean stop: the lead, if held, is released for a standby to take. The record to log,
    // none for a standby.
    std::optional<QString> stop();
    bool isActive() const { return role.isActive(); }

    // Runs this program again in this process, with the command line it was started with, so
    // that an instance which gave up the lead stands by afresh: nothing of the lead it held
    // (the registry, a group still in the store's hands, a session a partition keeps open)
    // outlives it, and the process keeps its PID for the service manager. Returns only when
    // that fails, with why.
    static QString startOver();
    // Set in the environment of the program that startOver() runs.
    static constexpr const char *StartedOverVariable = "TAVELLE_STARTED_OVER";

Q_SIGNALS:
    // The lead is taken: load the registry as load says, bind the ports, answer; record says
    // which case applied.
    void activated(ActiveRole::Load load, const QString &record);
    // The lead is gone or unproved for too long: stop acknowledging at once, close the ports.
    void steppedDown(const QString &record);

private:
    void take(const QString &predecessor, qint64 ageMilliseconds);
    void lose(const QString &reason);
    void expire();
    qint64 now() const { return monotonic.elapsed(); }

    ActiveRole role;
    QString instance;
    LeadershipThread thread;
    // Several times a bound's worth of checks, so that a step-down past the bound is late by a
    // fraction of a second at most.
    QTimer expiry;
    QElapsedTimer monotonic;
};

} // namespace TVL
