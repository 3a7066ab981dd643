/*
 * Looks up the service object at each message, so text logged without one still goes out.
 */
#include "Log.h"

namespace TVL {

void log(QtServiceBase::MessageType type, const QString &text)
{
    if (QtServiceBase *service = QtServiceBase::instance())
        service->logMessage(text, type, EventId, 0, QByteArray());
    else
        QtServiceBase::writeEvent(type, text);
}

} // namespace TVL
