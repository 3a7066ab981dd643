/*
 * Counts commits one group at a time; releasing items and sending them are separate passes over
 * the subscribers.
 */
#include "registry/Outbox.h"

namespace TVL {

void Outbox::releaseCommitted()
{
    Q_ASSERT(committed < handedOver);
    ++committed;
    for (Subscriber *subscriber : subscribers)
        subscriber->release(committed);
}

void Outbox::sendReleased()
{
    for (Subscriber *subscriber : subscribers)
        subscriber->send();
}

} // namespace TVL
