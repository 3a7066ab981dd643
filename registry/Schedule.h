#pragma once

#include "base/RadioEntry.h"

#include <QTimer>

#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <utility>

namespace TVL {

// One ordered set of records behind the one single-shot timer armed for its first record, never
// a timer per record. Every change of the set re-arms the timer; the owner says how long the
// first record makes it wait and what runs when it fires. The fields the order reads must not
// change while a record is in the set: remove it, change them, add it again.
template <typename Order> class Schedule
{
public:
    // Plain pointers: the owner keeps each record alive while it is in the set.
    using Set = std::set<RadioEntry *, Order>;
    // Milliseconds from now until the timer is to fire for this first record; 0 or less fires
    // at once.
    using Wait = std::function<qint64(const RadioEntry &first)>;

    explicit Schedule(Wait wait, Qt::TimerType type = Qt::CoarseTimer) : wait(std::move(wait))
    {
        timer.setSingleShot(true);
        timer.setTimerType(type);
    }

    // Runs slot on context each time the timer fires.
    template <typename Object, typename Slot> void onExpiry(Object *context, Slot slot)
    {
        QObject::connect(&timer, &QTimer::timeout, context, slot);
    }

    void add(const RadioPointer &radio)
    {
        entries.insert(radio.get());
        rearm();
    }
    void remove(const RadioPointer &radio)
    {
        entries.erase(radio.get());
        rearm();
    }
    // Appends a record that sorts after every record held, without re-arming: a caller that
    // fills the set in order re-arms once at the end.
    void append(const RadioPointer &radio) { entries.emplace_hint(entries.end(), radio.get()); }
    // While held the timer stays stopped whatever changes; letting go re-arms it.
    void setHeld(bool hold)
    {
        held = hold;
        rearm();
    }
    // Arms the timer for the first record, or stops it when there is none or it is held.
    void rearm()
    {
        timer.stop();
        if (entries.empty() || held)
            return;
        // QTimer takes a signed 32-bit interval; longer waits are held at the longest it takes.
        const qint64 msecs = wait(**entries.begin());
        timer.start(int(std::clamp<qint64>(msecs, 0, std::numeric_limits<int>::max())));
    }
    // Stops the timer and forgets every record.
    void clear()
    {
        timer.stop();
        entries.clear();
    }

    const Set &records() const { return entries; }
    bool empty() const { return entries.empty(); }
    RadioEntry *first() const { return *entries.begin(); }
    // The armed interval in ms, or -1 when the timer is stopped.
    int interval() const { return timer.isActive() ? timer.interval() : -1; }
    // The ms until the timer fires, or -1 when it is stopped.
    int remaining() const { return timer.isActive() ? timer.remainingTime() : -1; }

private:
    Set entries;
    Wait wait;
    QTimer timer;
    bool held = false;
};

} // namespace TVL
