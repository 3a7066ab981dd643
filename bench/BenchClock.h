#pragma once

#include <cstdint>
#include <ctime>

namespace Bench {

// The monotonic clock in nanoseconds; every figure of the benchmark is a difference of two.
inline int64_t nowNs()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline double seconds(int64_t ns)
{
    return double(ns) / 1e9;
}

constexpr int64_t NsPerSecond = 1000000000;
constexpr int64_t NsPerMs = 1000000;

// CPU time (user and system) of the calling thread, in seconds.
inline double threadCpuSeconds()
{
    timespec ts;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

} // namespace Bench
