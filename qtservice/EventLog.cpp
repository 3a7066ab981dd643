#include "EventLog.h"

#include <QList>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

namespace {

EventLog::Destination destination = EventLog::StandardError;
QtServiceBase::LogSink sink;
// openlog(3) keeps the pointer, so the text lives as long as the process.
QByteArray syslogIdent;

void writeStandardError(const QByteArray &bytes)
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
        writeStandardError(foregroundRecord(QDateTime::currentDateTime(), type, text));
        break;
    case Journal:
        writeStandardError(journalRecord(type, text));
        break;
    case Syslog:
        syslog(syslogPriority(type), "%s", text.toUtf8().constData());
        break;
    }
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
