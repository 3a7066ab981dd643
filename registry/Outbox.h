#pragma once

#include <QtGlobal>

#include <algorithm>
#include <utility>
#include <vector>

namespace TVL {

// The one gate between memory and the outside world: what the service may say only once the
// store holds it (a registration's acknowledgement, a radio's RadioStatus, the part of an
// application's dump that shows changes not yet committed) is tagged with the group of changes
// that made it and leaves when that group has committed, in the order it was put in.
//
// Groups are numbered from 1 in the order they are handed to the store; the store commits them
// in that order, so a group's commit releases it and every group before it. What is put in now
// belongs to openGroup(), the group being filled.
//
// Each kind of output is a subscriber that holds its own items, tagged (Queue does that), and
// is told, in the order of subscription, when a group has committed and when the time to send
// has come: after the next group is in the store's hands, so that the sending runs beside its
// commit.
class Outbox
{
public:
    class Subscriber
    {
    public:
        virtual ~Subscriber() = default;
        // The group committed: everything tagged with it or an earlier group may leave.
        virtual void release(quint64 group) = 0;
        // The released items are to be sent now.
        virtual void send() { }
    };

    // Items of one kind, tagged with their group, released in the order they were put in.
    template <typename Item> class Queue
    {
    public:
        void put(quint64 group, Item item) { items.push_back({ group, std::move(item) }); }
        // Hands each item of group or earlier to take, oldest first, and forgets it.
        template <typename Take> void release(quint64 group, Take &&take)
        {
            for (; head < items.size() && items[head].first <= group; ++head)
                take(items[head].second);
            // The released items go once they are half of what is kept, so that a queue that
            // never empties (the next group fills while one commits) stays bounded.
            if (head == items.size()) {
                items.clear();
                head = 0;
            } else if (head > items.size() / 2) {
                items.erase(items.begin(), items.begin() + qsizetype(head));
                head = 0;
            }
        }
        // The newest item tagged with group, if one is waiting: for output that gathers a
        // group's items into one.
        Item *find(quint64 group)
        {
            for (size_t i = items.size(); i > head && items[i - 1].first >= group; --i)
                if (items[i - 1].first == group)
                    return &items[i - 1].second;
            return nullptr;
        }

    private:
        std::vector<std::pair<quint64, Item>> items;
        size_t head = 0;
    };

    // The subscriber outlives its subscription.
    void subscribe(Subscriber *subscriber) { subscribers.push_back(subscriber); }
    void unsubscribe(Subscriber *subscriber) { std::erase(subscribers, subscriber); }

    // The group being filled: the tag of what is put in now.
    quint64 openGroup() const { return handedOver + 1; }
    // The last group committed (0 before the first): what carries its tag or an earlier one
    // has left or may leave.
    quint64 committedGroup() const { return committed; }
    bool isCommitted(quint64 group) const { return group <= committed; }

    // The commit pipeline's side. The open group goes to the store; a new one opens.
    void handOver() { ++handedOver; }
    // The oldest group handed over has committed (or its failure is reported): its items go.
    void releaseCommitted();
    // Tells every subscriber to send what it has released.
    void sendReleased();

private:
    std::vector<Subscriber *> subscribers;
    quint64 handedOver = 0;
    quint64 committed = 0;
};

} // namespace TVL
