/*
 * Turns registry changes and probes into a bounded history for each radio. radioChanged() and
 * probeDue() queue a snapshot under the outbox's open group, and release() hands that group's
 * snapshots to add(), which classifies each, writes it into the ring and updates the index of
 * newest entries. of() starts from that index and follows the previous numbers backwards through
 * the ring.
 */
#include "console/RadioHistory.h"

#include "console/RadioRow.h"
#include "registry/Clock.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace TVL {

namespace {

QString addressText(quint32 address)
{
    return HostAddress(address).toString();
}

} // namespace

RadioHistory::RadioHistory(Outbox &outbox, const Clock &clock, qsizetype capacity)
    : outbox(outbox), clock(clock), ring(size_t(std::max<qsizetype>(capacity, 1)))
{
    // The index never has more radios than the ring has entries, so this reservation spares it
    // rehashing later.
    newest.reserve(ring.size());
    outbox.subscribe(this);
}

RadioHistory::~RadioHistory()
{
    outbox.unsubscribe(this);
}

RadioHistory::Snapshot RadioHistory::snapshot(const RadioEntry &radio, bool probe) const
{
    // Values and time are copied at the moment of the change, so a later release neither shifts
    // the time nor picks up newer record contents.
    return Snapshot { esnKey(radio.esn), clock.nowMsecs(), radio.primary.ipAddress.toIPv4Address(),
        radio.secondary.ipAddress.toIPv4Address(), radio.availability, radio.numDiscoveryAttempts,
        probe };
}

void RadioHistory::radioChanged(const RadioEntry &radio)
{
    pending.put(outbox.openGroup(), snapshot(radio, false));
}

void RadioHistory::probeDue(const RadioEntry &radio)
{
    pending.put(outbox.openGroup(), snapshot(radio, true));
}

void RadioHistory::release(quint64 group)
{
    pending.release(group, [this](const Snapshot &change) { add(change); });
}

const RadioHistory::Entry *RadioHistory::entryAt(quint64 sequence) const
{
    // Number 0 means no entry, and numbers below next - held are overwritten: with next 11 and
    // held 4, 6 gives null and 7 is found. Callers pass only numbers that add() has assigned; one
    // not yet assigned is not caught here.
    if (sequence == 0 || sequence + held < next)
        return nullptr;
    return &ring[sequence % ring.size()];
}

void RadioHistory::add(const Snapshot &change)
{
    const auto found = newest.find(change.esn);
    const Entry *last = found == newest.end() ? nullptr : entryAt(found->second);
    // A radio with no entry held is taken as one that had no registration.
    const Snapshot before = last ? last->now : Snapshot {};

    Entry entry { change, Kind::Registered, false, 0, last ? found->second : 0 };
    // Tested first, as a probe is recorded as such whatever its addresses; its snapshot still
    // becomes the one the next change is compared with.
    if (change.probe) {
        entry.kind = Kind::Probed;
    } else if (change.secondary != before.secondary) {
        // Secondary registrations come and go while the primary one stays as it was.
        entry.kind = change.secondary == 0 ? Kind::Deregistered
            : before.secondary == 0        ? Kind::Registered
                                           : Kind::Moved;
        entry.from = before.secondary;
        entry.secondary = true;
    } else if (change.availability == Deregistered) {
        entry.kind = Kind::Deregistered;
        entry.from = before.primary;
    } else if (change.availability == Registered) {
        // A move needs a registered predecessor with a different, nonzero primary address. A
        // repeat with the same address, or a return after deregistration, is recorded as
        // Registered with no address left.
        const bool moved = before.availability == Registered && before.primary != 0
            && before.primary != change.primary;
        entry.kind = moved ? Kind::Moved : Kind::Registered;
        entry.from = moved ? before.primary : 0;
    } else {
        entry.kind = Kind::State;
    }

    // The oldest entry gives up its slot, and its radio's index entry when it was its newest.
    const size_t slot = next % ring.size();
    // In a full ring the slot to reuse holds the oldest entry: with 4 slots and next 11, entries
    // 11 and 7 both map to slot 3. The index entry goes only if it still names 7, since a radio
    // with later entries must stay findable.
    if (held == ring.size()) {
        const quint64 oldest = next - held;
        const auto owner = newest.find(ring[slot].now.esn);
        if (owner != newest.end() && owner->second == oldest)
            newest.erase(owner);
    } else {
        ++held;
    }
    ring[slot] = entry;
    // The previous number may be that of the entry just overwritten; once next has advanced,
    // entryAt() returns null for it and the chain ends there.
    newest[change.esn] = next++;
    // Called last, so of() already includes the new entry when the callback runs.
    if (notifier) {
        Esn esn;
        qToBigEndian(change.esn, esn.data());
        notifier(esn);
    }
}

std::vector<RadioHistory::Event> RadioHistory::of(const Esn &esn) const
{
    std::vector<Event> events;
    const auto found = newest.find(esnKey(esn));
    // Each previous number is lower than its entry's own, so the walk ends at 0 or at the first
    // overwritten entry. An unknown radio gives an empty list.
    for (const Entry *entry = found == newest.end() ? nullptr : entryAt(found->second); entry;
         entry = entryAt(entry->previous))
        events.push_back({ entry->now.time, entry->kind, text(*entry) });
    return events;
}

QString RadioHistory::text(const Entry &entry)
{
    const Snapshot &now = entry.now;
    // A secondary registration's entries name the secondary address.
    const QString to = addressText(entry.secondary ? now.secondary : now.primary);
    const QString what = entry.secondary ? u"Secondary registration"_s : u"Registration"_s;
    switch (entry.kind) {
    case Kind::Probed:
        // The count in the snapshot is that before this probe, so 0 attempts reads as probe 1.
        return u"Discovery probe %1 sent to %2"_s.arg(now.attempts + 1)
            .arg(addressText(now.primary));
    case Kind::State:
        return u"%1 at address %2"_s.arg(RadioRow::stateName(now.availability), to);
    case Kind::Registered:
        return u"%1 with address %2"_s.arg(what, to);
    case Kind::Moved:
        return u"%1 moved from address %2 to %3"_s.arg(what, addressText(entry.from), to);
    case Kind::Deregistered:
        return u"%1 from address %2 ended"_s.arg(what, addressText(entry.from));
    }
    return {};
}

QString RadioHistory::kindName(Kind kind)
{
    switch (kind) {
    case Kind::Registered:
        return u"registered"_s;
    case Kind::Moved:
        return u"moved"_s;
    case Kind::Deregistered:
        return u"deregistered"_s;
    case Kind::Probed:
        return u"probed"_s;
    case Kind::State:
        break;
    }
    return u"state"_s;
}

QJsonArray RadioHistory::toJson(const std::vector<Event> &events)
{
    QJsonArray array;
    for (const Event &event : events)
        array.append(QJsonObject { { u"time"_s, event.time }, { u"kind"_s, kindName(event.kind) },
            { u"text"_s, event.text } });
    return array;
}

} // namespace TVL
