/*
 * Passes each record to the observer and then to the sink, or to standard error without one; the
 * three hooks are process-wide and swapped by exchange, which hands the old one back.
 */
#include "base/Log.h"

#include <cstdio>
#include <utility>

namespace TVL {

namespace {

// A local static is built on first use, so logging works even during static initialization.
LogSink &sink()
{
    static LogSink installed;
    return installed;
}

LogObserver &observer()
{
    static LogObserver installed;
    return installed;
}

LogFlush &flusher()
{
    static LogFlush installed;
    return installed;
}

} // namespace

LogSink setLogSink(LogSink newSink)
{
    return std::exchange(sink(), std::move(newSink));
}

LogObserver setLogObserver(LogObserver newObserver)
{
    return std::exchange(observer(), std::move(newObserver));
}

void log(LogType type, const QString &text)
{
    if (const LogObserver &installed = observer())
        installed(type, text);
    if (const LogSink &installed = sink())
        installed(type, text);
    else
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

LogFlush setLogFlush(LogFlush newFlush)
{
    return std::exchange(flusher(), std::move(newFlush));
}

void flushLog()
{
    if (const LogFlush &installed = flusher())
        installed();
}

} // namespace TVL
