#pragma once

#include <QString>

#include <functional>

namespace TVL {

// The kinds of record the event log knows, numbered as the service framework numbers them.
enum class LogType { Success = 0, Error, Warning, Information };

// Where every message of the system goes. The subsystems only call log() and its short forms;
// the service object installs the sink that writes the event log, so that the subsystems and
// the codecs build without the service framework. Without a sink a record goes to standard
// error.
using LogSink = std::function<void(LogType, const QString &)>;
// Installs sink (none: standard error) and returns the one it replaces, for the caller to put
// back. Not thread-safe: everything logs from the event-loop thread.
LogSink setLogSink(LogSink sink);

void log(LogType type, const QString &text);

// Sees every record before the sink writes it, without changing what the sink writes: the
// console keeps the last ones in memory. Installs observer (none: no observer) and returns the
// one it replaces. It must not log.
using LogObserver = std::function<void(LogType, const QString &)>;
LogObserver setLogObserver(LogObserver observer);

// What makes the records logged so far reach their destination at once. The sink may hold
// records back to write many at a time; before an operation that holds the thread for long
// (loading a large registry, rebuilding or rewriting the database) they must be out, or a kill
// during it takes along the very records that say what was going on.
using LogFlush = std::function<void()>;
// Installs flush (none: nothing is held back) and returns the one it replaces.
LogFlush setLogFlush(LogFlush flush);
// Writes out every record logged so far; called right before a long operation.
void flushLog();

inline void logError(const QString &text)
{
    log(LogType::Error, text);
}
inline void logWarning(const QString &text)
{
    log(LogType::Warning, text);
}
inline void logInformation(const QString &text)
{
    log(LogType::Information, text);
}
inline void logSuccess(const QString &text)
{
    log(LogType::Success, text);
}

} // namespace TVL
