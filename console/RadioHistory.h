#pragma once

#include "base/RadioEntry.h"
#include "registry/Outbox.h"

#include <QJsonArray>
#include <QString>

#include <functional>
#include <unordered_map>
#include <vector>

namespace TVL {

class Clock;

// The recent changes of the radios, for the console's page of one radio: registrations, moves,
// probes, state changes and deregistrations, in a ring of fixed-size entries that holds at most
// capacity of them (the oldest go first), with each radio's entries found without a walk. An
// entry and its index take about 90 bytes: 9 MB at the default capacity.
//
// It is told what applications are told: every record change the registry signals
// (radioChanged) and every probe (probeDue). Like a RadioStatus, a change enters the history
// only once the outbox has released the group of store writes that made it, so the console
// never shows a change that a failure could take back. What a change was (a registration, a
// move, a state change) is read by comparing the record with the radio's newest entry.
class RadioHistory : private Outbox::Subscriber
{
public:
    static constexpr qsizetype DefaultCapacity = 100000;

    enum class Kind : quint8 { Registered, Moved, Deregistered, Probed, State };

    struct Event
    {
        qint64 time = 0;
        Kind kind = Kind::Registered;
        QString text;
    };

    // The clock and the outbox outlive the history, which takes part in the outbox while it
    // lives.
    RadioHistory(Outbox &outbox, const Clock &clock, qsizetype capacity = DefaultCapacity);
    ~RadioHistory() override;
    Q_DISABLE_COPY_MOVE(RadioHistory)

    // Registry::radioChanged: the record as applications are sent it.
    void radioChanged(const RadioEntry &radio);
    // Registry::probeDue: a Discovery probe goes to the radio now.
    void probeDue(const RadioEntry &radio);
    // Called with the radio's ESN as each entry enters the ring; it must not change the
    // registry.
    void setNotify(std::function<void(const Esn &)> notify) { notifier = std::move(notify); }

    // The radio's entries still held, newest first.
    std::vector<Event> of(const Esn &esn) const;
    qsizetype size() const { return qsizetype(held); }
    qsizetype capacity() const { return qsizetype(ring.size()); }

    // [{"time":ms, "kind":"registered|moved|deregistered|probed|state", "text":"..."}...].
    static QJsonArray toJson(const std::vector<Event> &events);
    static QString kindName(Kind kind);

private:
    // What the record showed at the change, all the text of an entry is made from.
    struct Snapshot
    {
        quint64 esn = 0;
        qint64 time = 0;
        quint32 primary = 0; // 0: none
        quint32 secondary = 0;
        Availability availability = Deregistered;
        quint16 attempts = 0;
        bool probe = false;
    };
    struct Entry
    {
        Snapshot now;
        Kind kind = Kind::Registered;
        // Whether the entry is of the secondary registration.
        bool secondary = false;
        // The address the radio left (a move, a deregistration); 0 for none.
        quint32 from = 0;
        // The sequence number of the radio's entry before this one; 0 for none.
        quint64 previous = 0;
    };

    void release(quint64 group) override;
    Snapshot snapshot(const RadioEntry &radio, bool probe) const;
    // Classifies the change against the radio's newest entry and stores it.
    void add(const Snapshot &change);
    const Entry *entryAt(quint64 sequence) const;
    static QString text(const Entry &entry);

    Outbox &outbox;
    const Clock &clock;
    Outbox::Queue<Snapshot> pending;
    std::vector<Entry> ring;
    // Entries are numbered from 1; the newest has number next - 1, the oldest next - held.
    quint64 next = 1;
    size_t held = 0;
    // Each radio's newest entry.
    std::unordered_map<quint64, quint64> newest;
    std::function<void(const Esn &)> notifier;
};

} // namespace TVL
