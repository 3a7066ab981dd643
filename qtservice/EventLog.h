#pragma once

#include "qtservice/QtService.h"

#include <QDateTime>

// Where the framework's events go, and the byte forms they take there. The destination is
// process-wide: standard error for a process in the foreground (the default), the journal or
// syslog for the service under the service manager. A log sink, while set, takes every event
// instead. In the journal an event of one line goes through its stream, with the others of the
// event being handled, and one of several lines is sent to its native socket, as one entry
// whose MESSAGE holds the line feeds: the stream would make an entry of every line.
class EventLog
{
public:
    enum Destination { StandardError, Journal, Syslog };

    // Sends later events to destination; ident names the process in syslog. journalSocket is
    // the journal's native socket, empty for systemd's own (/run/systemd/journal/socket).
    static void setDestination(
        Destination destination, const QString &ident, const QString &journalSocket = QString());
    // The destination of a service under the service manager: the journal when standard error
    // is the stream named by JOURNAL_STREAM, else syslog.
    static Destination serviceDestination();

    static void write(QtServiceBase::MessageType type, const QString &text);
    // The same for a text already in UTF-8: a text of one line goes into the record as it is,
    // with no conversion on the way; the bytes and their order are those write() gives.
    static void writeUtf8(QtServiceBase::MessageType type, QByteArrayView text);
    // Writes out the records still held back for the end of the event being handled. Syslog
    // holds nothing back: each record is sent as it is logged.
    static void flush();
    static void setSink(QtServiceBase::LogSink sink);

    // The record for standard error: local time to the millisecond, the type word, ": ", the
    // text as it is (line feeds included) and a line feed.
    static QByteArray foregroundRecord(
        const QDateTime &time, QtServiceBase::MessageType type, const QString &text);
    // The record for the journal's stream: each line of the text behind the type's priority
    // prefix ("<3>" to "<6>"), so that a multi-line event keeps its priority. A text that ends
    // with a line feed gives no empty line after it.
    static QByteArray journalRecord(QtServiceBase::MessageType type, const QString &text);
    // The datagram for the journal's native socket: PRIORITY, SYSLOG_IDENTIFIER and MESSAGE, the
    // message in the binary form that may hold line feeds (its name, a line feed, its length as
    // 64 bits little-endian, the bytes, a line feed). Line feeds at the end of the text are
    // left out.
    static QByteArray journalEntry(
        QtServiceBase::MessageType type, const QString &text, const QByteArray &identifier);
    // The syslog(3) priority of a type: LOG_ERR, LOG_WARNING, LOG_NOTICE or LOG_INFO.
    static int syslogPriority(QtServiceBase::MessageType type);
    // Whether JOURNAL_STREAM's "device:inode" names the file with that device and inode.
    static bool matchesJournalStream(const QByteArray &variable, quint64 device, quint64 inode);
};
