#include "base/ProcessFigures.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>

#include <sys/resource.h>
#include <unistd.h>

namespace TVL {

namespace {

QByteArray readFile(const char *path)
{
    QFile file(QString::fromLatin1(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The boot time from /proc/stat's "btime" line, in seconds since the epoch; -1 when unknown.
qint64 bootTime()
{
    for (const QByteArray &line : readFile("/proc/stat").split('\n')) {
        if (line.startsWith("btime "))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

} // namespace

ProcessFigures ProcessFigures::read()
{
    ProcessFigures figures;
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    const long page = ::sysconf(_SC_PAGESIZE);

    // The fields after the command name, which is in parentheses and may hold blanks: state is
    // field 3, utime 14, stime 15, starttime 22, vsize 23, rss 24 (proc(5)).
    const QByteArray stat = readFile("/proc/self/stat");
    const qsizetype close = stat.lastIndexOf(')');
    const QList<QByteArray> fields
        = close < 0 ? QList<QByteArray>() : stat.mid(close + 2).trimmed().split(' ');
    const auto field = [&fields](int number) {
        const qsizetype at = number - 3;
        return at < fields.size() ? fields.at(at).toLongLong() : -1;
    };
    if (fields.size() >= 22 && ticks > 0) {
        figures.cpuSeconds = double(field(14) + field(15)) / ticks;
        figures.virtualBytes = field(23);
        figures.residentBytes = field(24) * page;
        if (const qint64 boot = bootTime(); boot >= 0)
            figures.startTimeSeconds = double(boot) + double(field(22)) / ticks;
    }

    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    if (descriptors.exists())
        figures.openDescriptors = qint64(
            descriptors.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        figures.maximumDescriptors = limit.rlim_cur == RLIM_INFINITY ? -1 : qint64(limit.rlim_cur);
    return figures;
}

} // namespace TVL
