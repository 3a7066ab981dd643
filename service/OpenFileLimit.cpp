/*
 * Reads the process's descriptor limits and writes them back with the soft one raised, which needs
 * no privilege up to the hard limit.
 */
#include "service/OpenFileLimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace TVL {

QString OpenFileLimit::raise()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    if (limit.rlim_cur == limit.rlim_max)
        return QString();
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    return QString();
}

} // namespace TVL
