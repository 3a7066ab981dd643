/*
 * Keeps the active or standby state as a flag and the time of the lock's last proof. take() sets
 * both, proved() moves the time forward, and lost(), expire() and handOver() clear the flag.
 * Nothing here reads a clock or writes a log: times come in as arguments and texts go back to the
 * caller, so the calls must share one clock.
 */
#include "registry/ActiveRole.h"

namespace TVL {

namespace {

// Rounds to one decimal, so a gap of 60001 ms reads "60.0", the same as a bound of 60000.
QString seconds(qint64 milliseconds)
{
    return QString::number(double(milliseconds) / 1000.0, 'f', 1);
}

} // namespace

ActiveRole::Takeover ActiveRole::take(const std::optional<Heartbeat> &predecessor, qint64 now)
{
    active = true;
    // Taking the lock counts as its first proof; otherwise expire() would measure from an earlier
    // lead, or from 0.
    lastProof = now;
    if (!predecessor) {
        return { Load::StartupRules,
            QStringLiteral("Took the lead of the store; no instance led on it before, so the "
                           "start-up rules apply.") };
    }
    const qint64 gap = predecessor->ageMilliseconds;
    // The bound itself still keeps the states: by default 60000 does, 60001 does not.
    if (gap <= settings.takeoverBoundMilliseconds) {
        return { Load::KeepStates,
            QStringLiteral("Took the lead of the store over from instance %1, whose last "
                           "heartbeat was %2 s ago, within the bound of %3 s: every stored state "
                           "is kept.")
                .arg(predecessor->instance, seconds(gap),
                    seconds(settings.takeoverBoundMilliseconds)) };
    }
    return { Load::StartupRules,
        QStringLiteral("Took the lead of the store over from instance %1, whose last heartbeat "
                       "was %2 s ago, past the bound of %3 s: the start-up rules apply.")
            .arg(
                predecessor->instance, seconds(gap), seconds(settings.takeoverBoundMilliseconds)) };
}

void ActiveRole::proved(qint64 now)
{
    if (active)
        lastProof = now;
}

std::optional<QString> ActiveRole::lost(const QString &reason)
{
    if (!active)
        return std::nullopt;
    active = false;
    return QStringLiteral("Stepped down to standby: the leadership lock is lost (%1). No "
                          "acknowledgement leaves until the lead is taken again.")
        .arg(reason);
}

std::optional<QString> ActiveRole::expire(qint64 now)
{
    // With the default bound and a last proof at 10000, 13000 still holds and 13001 steps down.
    // The cleared flag then keeps later calls from repeating the record.
    if (!active || now - lastProof <= settings.checkBoundMilliseconds)
        return std::nullopt;
    active = false;
    return QStringLiteral("Stepped down to standby: no check of the leadership lock succeeded "
                          "for %1 s, past the bound of %2 s. No acknowledgement leaves until the "
                          "lead is taken again.")
        .arg(seconds(now - lastProof), seconds(settings.checkBoundMilliseconds));
}

QString ActiveRole::handOver()
{
    active = false;
    return QStringLiteral("Handed over the lead: the leadership lock is released for a standby "
                          "to take.");
}

} // namespace TVL
