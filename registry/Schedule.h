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
    using Set = std::set<RadioPointer, Order>;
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
        entries.insert(radio);
        rearm();
    }
    void remove(const RadioPointer &radio)
    {
        entries.erase(radio);
        rearm();
    }
    // Appends a record that sorts after every record held, without re-arming: a caller that
    // fills the set in order re-arms once at the end.
    void append(const RadioPointer &radio) { entries.emplace_hint(entries.end(), radio); }
    // Arms the timer for the first record, or stops it when there is none.
    void rearm()
    {
        timer.stop();
        if (entries.empty())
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
    const RadioPointer &first() const { return *entries.begin(); }
    // The armed interval in ms, or -1 when the timer is stopped.
    int interval() const { return timer.isActive() ? timer.interval() : -1; }

private:
    Set entries;
    Wait wait;
    QTimer timer;
};

} // namespace TVL
