/*
 * Passes the first records of each kind and counts the rest until that kind's window ends. The
 * window opens with the kind's first record and is closed by the next log() after its end, by the
 * timer or by the destructor, and report() then sums up what was held back. One single-shot timer
 * serves all kinds.
 */
#include "registry/LogRateLimiter.h"

#include "registry/Clock.h"

namespace TVL {

LogRateLimiter::LogRateLimiter(const Clock &clock) : clock(clock)
{
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, &LogRateLimiter::reportSuppressed);
}

LogRateLimiter::~LogRateLimiter()
{
    // What was counted is said before the counts go, at the stop of the service.
    const qint64 now = clock.nowMsecs();
    for (auto it = windows.cbegin(); it != windows.cend(); ++it)
        report(it.key(), it.value(), now);
}

void LogRateLimiter::log(LogType type, const QString &text)
{
    log(type, text, text);
}

// The kind is the key of the window and the text its summary quotes, so records with differing
// texts can share one limit.
void LogRateLimiter::log(LogType type, const QString &text, const QString &kind)
{
    const qint64 now = clock.nowMsecs();
    auto found = windows.find(kind);
    // A clock set back also ends the window, which would otherwise stay open until the time caught
    // up.
    if (found != windows.end() && (now - found->start >= WindowMs || now < found->start)) {
        report(kind, *found, now);
        windows.erase(found);
        found = windows.end();
    }
    if (found == windows.end())
        found = windows.insert(kind, Count { now, 0, 0, type });
    if (found->logged < Limit) {
        ++found->logged;
        // Qualified, since the bare name would call this class's own log() again.
        TVL::log(type, text);
        return;
    }
    ++found->suppressed;
    // A running timer is left alone: reportSuppressed() visits every window and sets the next
    // wait.
    if (!timer.isActive())
        timer.start(int(std::max<qint64>(found->start + WindowMs - now, 0)));
}

void LogRateLimiter::reportSuppressed()
{
    const qint64 now = clock.nowMsecs();
    qint64 nextEnd = 0;
    for (auto it = windows.begin(); it != windows.end();) {
        const qint64 end = it->start + WindowMs;
        if (now >= end || now < it->start) {
            report(it.key(), *it, now);
            it = windows.erase(it);
            continue;
        }
        // Windows that suppressed nothing have nothing to report, so they do not keep the timer
        // going.
        if (it->suppressed > 0 && (nextEnd == 0 || end < nextEnd))
            nextEnd = end;
        ++it;
    }
    // Always a positive wait, as windows already ended were erased above.
    if (nextEnd != 0)
        timer.start(int(nextEnd - now));
}

QString LogRateLimiter::summaryText(qint64 suppressed, const QString &text, qint64 windowMs)
{
    return QStringLiteral("%1 more records \"%2\" were suppressed in the last %3 seconds")
        .arg(suppressed)
        .arg(text)
        .arg(windowMs / 1000);
}

void LogRateLimiter::report(const QString &text, const Count &window, qint64 now)
{
    if (window.suppressed == 0)
        return;
    // A window reported late (the clock jumped, or the event loop was busy) says how long it
    // really covered.
    const qint64 covered = now >= window.start ? std::max(now - window.start, WindowMs) : WindowMs;
    logWarning(summaryText(window.suppressed, text, covered));
}

} // namespace TVL
