#include "base/Log.h"

#include <cstdio>
#include <utility>

namespace TVL {

namespace {

LogSink &sink()
{
    static LogSink installed;
    return installed;
}

} // namespace

LogSink setLogSink(LogSink newSink)
{
    return std::exchange(sink(), std::move(newSink));
}

void log(LogType type, const QString &text)
{
    if (const LogSink &installed = sink())
        installed(type, text);
    else
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

} // namespace TVL
