#pragma once

#include "QtService.h"

namespace TVL {

// The event identity of the one message the event log knows: the text itself.
constexpr int EventId = int(0xC0000001);

// Every message of the system goes through here: the service framework's logMessage on the
// service object, or straight to the log when there is none.
void log(QtServiceBase::MessageType type, const QString &text);

inline void logError(const QString &text)
{
    log(QtServiceBase::Error, text);
}
inline void logWarning(const QString &text)
{
    log(QtServiceBase::Warning, text);
}
inline void logInformation(const QString &text)
{
    log(QtServiceBase::Information, text);
}
inline void logSuccess(const QString &text)
{
    log(QtServiceBase::Success, text);
}

} // namespace TVL
