#include "EventLog.h"

#include <QCoreApplication>
#include <QList>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace {

EventLog::Destination destination = EventLog::StandardError;
QtServiceBase::LogSink sink;
// openlog(3) keeps the pointer, so the text lives as long as the process.
QByteArray syslogIdent;

void writeAll(const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(STDERR_FILENO, bytes.constData() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += n;
    }
}

// Records wait here until the event being handled is done, then go out in one write: in a
// registration storm one write per record would cost more than the registration itself.
QByteArray pending;
bool flushPosted = false;
constexpr qsizetype FlushThreshold = 64 * 1024;

void flushPending()
{
    flushPosted = false;
    writeAll(pending);
    pending.truncate(0); // keeps the buffer for the next pass
}

// The records just added to pending go out at the end of the event being handled.
void scheduleFlush()
{
    QCoreApplication *application = QCoreApplication::instance();
    if (pending.size() >= FlushThreshold || !application) {
        flushPending();
        return;
    }
    if (!flushPosted) {
        flushPosted = true;
        QMetaObject::invokeMethod(application, flushPending, Qt::QueuedConnection);
        // What is still waiting when the event loop has ended goes out at exit.
        static const bool registered = std::atexit(flushPending) == 0;
        Q_UNUSED(registered);
    }
}

// "yyyy-MM-ddTHH:mm:ss" of the local time, worked out once per second: the conversion to
// local time looks at the time zone files every time.
QByteArray secondsText(qint64 second)
{
    static qint64 cachedSecond = std::numeric_limits<qint64>::min();
    static QByteArray cached;
    if (second != cachedSecond) {
        cached = QDateTime::fromSecsSinceEpoch(second)
                     .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"))
                     .toLatin1();
        cachedSecond = second;
    }
    return cached;
}

// Appends the foreground record of an event happening now to pending.
void appendForegroundRecord(QtServiceBase::MessageType type, const QString &text)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 second = now >= 0 ? now / 1000 : (now - 999) / 1000;
    const int millis = int(now - second * 1000);
    pending += secondsText(second);
    const char fraction[] = { '.', char('0' + millis / 100), char('0' + millis / 10 % 10),
        char('0' + millis % 10), ' ' };
    pending.append(fraction, sizeof fraction);
    static const QByteArray words[] = { "Success: ", "Error: ", "Warning: ", "Information: " };
    pending += words[type];
    pending += text.toUtf8();
    pending += '\n';
}

} // namespace

void EventLog::setDestination(Destination newDestination, const QString &ident)
{
    destination = newDestination;
    if (destination == Syslog) {
        syslogIdent = ident.toUtf8();
        openlog(syslogIdent.constData(), LOG_PID, LOG_DAEMON);
    }
}

EventLog::Destination EventLog::serviceDestination()
{
    struct stat status;
    if (fstat(STDERR_FILENO, &status) != 0)
        return Syslog;
    return matchesJournalStream(
               qgetenv("JOURNAL_STREAM"), quint64(status.st_dev), quint64(status.st_ino))
        ? Journal
        : Syslog;
}

void EventLog::write(QtServiceBase::MessageType type, const QString &text)
{
    if (sink) {
        sink(type, text);
        return;
    }
    switch (destination) {
    case StandardError:
        appendForegroundRecord(type, text);
        scheduleFlush();
        break;
    case Journal:
        pending += journalRecord(type, text);
        scheduleFlush();
        break;
    case Syslog:
        syslog(syslogPriority(type), "%s", text.toUtf8().constData());
        break;
    }
}

void EventLog::flush()
{
    if (!pending.isEmpty())
        flushPending();
}

void EventLog::setSink(QtServiceBase::LogSink newSink)
{
    sink = std::move(newSink);
}

QByteArray EventLog::foregroundRecord(
    const QDateTime &time, QtServiceBase::MessageType type, const QString &text)
{
    return (time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + u' '
        + QtServiceBase::typeName(type) + QStringLiteral(": ") + text + u'\n')
        .toUtf8();
}

QByteArray EventLog::journalRecord(QtServiceBase::MessageType type, const QString &text)
{
    const QByteArray prefix = '<' + QByteArray::number(syslogPriority(type)) + '>';
    QList<QByteArray> lines = text.toUtf8().split('\n');
    if (lines.size() > 1 && lines.last().isEmpty())
        lines.removeLast();
    QByteArray record;
    for (const QByteArray &line : lines)
        record += prefix + line + '\n';
    return record;
}

int EventLog::syslogPriority(QtServiceBase::MessageType type)
{
    switch (type) {
    case QtServiceBase::Error:
        return LOG_ERR;
    case QtServiceBase::Warning:
        return LOG_WARNING;
    case QtServiceBase::Success:
        return LOG_NOTICE;
    case QtServiceBase::Information:
        break;
    }
    return LOG_INFO;
}

bool EventLog::matchesJournalStream(const QByteArray &variable, quint64 device, quint64 inode)
{
    const qsizetype colon = variable.indexOf(':');
    if (colon <= 0)
        return false;
    bool deviceOk = false;
    bool inodeOk = false;
    const quint64 streamDevice = variable.left(colon).toULongLong(&deviceOk, 10);
    const quint64 streamInode = variable.mid(colon + 1).toULongLong(&inodeOk, 10);
    return deviceOk && inodeOk && streamDevice == device && streamInode == inode;
}
