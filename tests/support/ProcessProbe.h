#pragma once

// What a test reads about a running service from /proc: its open files and the datagrams the
// kernel dropped at its UDP port because its queue was full. Bounds on memory are scaled for the
// AddressSanitizer build, whose allocator pads every block and shadows the heap, so the same
// program holds several times the memory.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

namespace ProcessProbe {

#if defined(__SANITIZE_ADDRESS__)
constexpr int MemoryScale = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int MemoryScale = 4;
#else
constexpr int MemoryScale = 1;
#endif
#else
constexpr int MemoryScale = 1;
#endif

// AddressSanitizer also keeps freed blocks in a quarantine of up to 256 MiB before reusing
// them, which a bound on resident memory would measure instead of the service. Gives the
// process, not yet started, a small one.
inline void limitQuarantine(QProcess &process)
{
    if (MemoryScale == 1)
        return;
    QProcessEnvironment environment = process.processEnvironment();
    QString options = environment.value("ASAN_OPTIONS");
    options += QString(options.isEmpty() ? "" : ":") + "quarantine_size_mb=4";
    environment.insert("ASAN_OPTIONS", options);
    process.setProcessEnvironment(environment);
}

// The number of open file descriptors of the process, or -1.
inline int openFiles(qint64 pid)
{
    QDir fds(QString("/proc/%1/fd").arg(pid));
    if (!fds.exists())
        return -1;
    return int(fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

// Datagrams dropped so far at the IPv4 UDP socket bound to port (on any address), or -1 when
// no such socket is listed.
inline qint64 udpDrops(quint16 port)
{
    QFile table("/proc/net/udp");
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray local = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // sl, local_address, ..., drops last.
        if (fields.size() >= 13 && fields[1].endsWith(local))
            return fields.last().toLongLong();
    }
    return -1;
}

} // namespace ProcessProbe
