#include "qtservice/EventLog.h"

#include <QCoreApplication>
#include <QFile>
#include <QList>

#include <errno.h> // program_invocation_short_name
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

EventLog::Destination destination = EventLog::StandardError;
QtServiceBase::LogSink sink;
// openlog(3) keeps the pointer, so the text lives as long as the process.
QByteArray syslogIdent;
// The journal's native socket, opened at the first entry sent to it; -1 until then, or when it
// cannot be had.
QByteArray journalSocketPath = "/run/systemd/journal/socket";
int journalSocket = -1;
bool journalSocketTried = false;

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

// Sends one entry to the journal's native socket; false when it could not, and the caller
// writes the event to the stream instead.
bool sendJournalEntry(QtServiceBase::MessageType type, const QString &text)
{
    if (!journalSocketTried) {
        journalSocketTried = true;
        journalSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (journalSocket < 0 || size_t(journalSocketPath.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, journalSocketPath.constData(), size_t(journalSocketPath.size()));
    // The name the journal gives the stream's entries: the program's, as systemd starts it.
    static const QByteArray identifier(program_invocation_short_name);
    const QByteArray entry = EventLog::journalEntry(type, text, identifier);
    // What the stream holds of this event's earlier records goes first.
    flushPending();
    ssize_t sent;
    do
        sent = ::sendto(journalSocket, entry.constData(), size_t(entry.size()), MSG_NOSIGNAL,
            reinterpret_cast<const sockaddr *>(&address), sizeof address);
    while (sent < 0 && errno == EINTR);
    return sent == entry.size();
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

// Appends the foreground record of an event happening now to pending; text is in UTF-8.
void appendForegroundRecord(QtServiceBase::MessageType type, QByteArrayView text)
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
    pending += text;
    pending += '\n';
}

// Appends "<3>" to "<6>": what the journal's stream reads as the priority of the line after it.
void appendJournalPrefix(QByteArray &out, QtServiceBase::MessageType type)
{
    const char prefix[] = { '<', char('0' + EventLog::syslogPriority(type)), '>' };
    out.append(prefix, sizeof prefix);
}

} // namespace

void EventLog::setDestination(
    Destination newDestination, const QString &ident, const QString &journalSocket)
{
    destination = newDestination;
    if (!journalSocket.isEmpty())
        journalSocketPath = QFile::encodeName(journalSocket);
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
        appendForegroundRecord(type, text.toUtf8());
        scheduleFlush();
        break;
    case Journal: {
        qsizetype end = text.size();
        while (end > 0 && text[end - 1] == u'\n')
            --end;
        if (QStringView(text).left(end).contains(u'\n') && sendJournalEntry(type, text))
            break;
        pending += journalRecord(type, text);
        scheduleFlush();
        break;
    }
    case Syslog:
        syslog(syslogPriority(type), "%s", text.toUtf8().constData());
        break;
    }
}

void EventLog::writeUtf8(QtServiceBase::MessageType type, QByteArrayView text)
{
    // A sink takes texts, and an event of several lines may become one journal entry: both are
    // write()'s to handle.
    if (sink || text.contains('\n')) {
        write(type, QString::fromUtf8(text));
        return;
    }
    switch (destination) {
    case StandardError:
        appendForegroundRecord(type, text);
        break;
    case Journal:
        appendJournalPrefix(pending, type);
        pending += text;
        pending += '\n';
        break;
    case Syslog:
        syslog(syslogPriority(type), "%.*s", int(text.size()), text.data());
        return;
    }
    scheduleFlush();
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
    QByteArray prefix;
    appendJournalPrefix(prefix, type);
    QList<QByteArray> lines = text.toUtf8().split('\n');
    if (lines.size() > 1 && lines.last().isEmpty())
        lines.removeLast();
    QByteArray record;
    for (const QByteArray &line : lines)
        record += prefix + line + '\n';
    return record;
}

QByteArray EventLog::journalEntry(
    QtServiceBase::MessageType type, const QString &text, const QByteArray &identifier)
{
    QByteArray message = text.toUtf8();
    while (message.endsWith('\n'))
        message.chop(1);
    QByteArray entry = "PRIORITY=" + QByteArray::number(syslogPriority(type))
        + "\nSYSLOG_IDENTIFIER=" + identifier + "\nMESSAGE\n";
    const quint64 size = quint64(message.size());
    for (int shift = 0; shift < 64; shift += 8)
        entry += char(size >> shift);
    return entry + message + '\n';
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
