#pragma once

#include "QtService.h"

#include <QDateTime>

// Where the framework's events go, and the byte forms they take there. The destination is
// process-wide: standard error for a process in the foreground (the default), the journal's
// stream or syslog for the service under the service manager. A log sink, while set, takes
// every event instead.
class EventLog
{
public:
    enum Destination { StandardError, Journal, Syslog };

    // Sends later events to destination; ident names the process in syslog.
    static void setDestination(Destination destination, const QString &ident);
    // The destination of a service under the service manager: the journal when standard error
    // is the stream named by JOURNAL_STREAM, else syslog.
    static Destination serviceDestination();

    static void write(QtServiceBase::MessageType type, const QString &text);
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
    // The syslog(3) priority of a type: LOG_ERR, LOG_WARNING, LOG_NOTICE or LOG_INFO.
    static int syslogPriority(QtServiceBase::MessageType type);
    // Whether JOURNAL_STREAM's "device:inode" names the file with that device and inode.
    static bool matchesJournalStream(const QByteArray &variable, quint64 device, quint64 inode);
};
