#pragma once

#include <QtGlobal>

namespace TVL {

// The process's own figures as every Prometheus client exports them (process_*), read from
// /proc at the moment of a scrape. A figure that cannot be read is -1 and left out.
struct ProcessFigures
{
    double cpuSeconds = -1;
    qint64 residentBytes = -1;
    qint64 virtualBytes = -1;
    qint64 openDescriptors = -1;
    qint64 maximumDescriptors = -1;
    // Seconds since the epoch.
    double startTimeSeconds = -1;

    static ProcessFigures read();
};

} // namespace TVL
