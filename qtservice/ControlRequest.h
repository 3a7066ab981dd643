#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <optional>

// One request on the control socket and the answers to it. A request is one line of text:
// "status", "report", "metrics", "terminate", "pause", "resume", "command <code>",
// "backup <absolute path>", "lookup <key>", "list <limit> <state or -> <after or ->" or
// "reload", followed by a line feed; the answer is one line: "running <pid>" to status,
// "report <JSON object>" to report, "metrics <the exposition in base64>" to metrics,
// "stopping <pid>" to terminate, "answer <JSON object>" to lookup, list and reload, "ok" to the
// others, or "error <reason>" to a request that is not understood, refused or could not be done
// ("error unknown command <code>" to a code the service does not know). A backup's connection is
// handed to the service, which sends the copy on it in a form of its own (or refuses with "error
// <reason>"); the path is where the command writes the copy, told to the service for its records
// only.
struct ControlRequest
{
    enum Kind {
        Status,
        Report,
        Metrics,
        Terminate,
        Pause,
        Resume,
        Command,
        Backup,
        Lookup,
        List,
        Reload
    };

    ControlRequest(Kind kind = Status, int code = 0, const QString &path = QString())
        : kind(kind), code(code), path(path)
    {
    }

    Kind kind = Status;
    // Command: the code for processCommand().
    int code = 0;
    // Backup: where the command puts the copy, an absolute path (see pathProblem()).
    QString path;
    // Lookup: what names the record, as the user typed it (one line, no line break). List: the
    // key after which the page begins, empty for the first page; a word without blanks.
    QString key;
    // List: the state the records are to have, empty for any; a word without blanks.
    QString state;
    // List: the most records in the answer, 1 to MaximumListLimit.
    int limit = DefaultListLimit;

    // A page of a list holds this many records unless asked for fewer or more, and never more
    // than the maximum: a record takes a few hundred bytes of the answer, whose length is
    // bounded.
    static constexpr int DefaultListLimit = 100;
    static constexpr int MaximumListLimit = 1000;

    // The longest path a backup request carries, in bytes of its local 8-bit form: PATH_MAX
    // less the terminating zero.
    static constexpr qsizetype MaximumPathLength = 4095;
    // The longest request or answer line the service reads, line feed included; longer is
    // refused. A backup request with the longest path fits.
    static constexpr qsizetype MaximumLength = MaximumPathLength + 16;
    // The longest answer line a client reads, line feed included: a report fits many times.
    static constexpr qsizetype MaximumAnswerLength = 1024 * 1024;

    // The request in line (without its line feed), or nothing when it is not exactly one of
    // the forms above.
    static std::optional<ControlRequest> parse(QByteArrayView line);
    // The line to send, line feed included.
    QByteArray line() const;

    // Why path cannot be sent as a backup target (not absolute, holds a line feed, carriage
    // return or zero byte, or is longer than MaximumPathLength), or empty when it can.
    static QString pathProblem(const QString &path);

    // Why the fields of a Lookup or List request cannot travel in its line (a key with a line
    // break, an empty lookup key, a list key or state with a blank, a limit out of range), or
    // empty when they can.
    QString argumentProblem() const;

    // A decimal int with an optional minus sign and nothing else, or nothing.
    static std::optional<int> parseCode(QStringView text);
    // The process id in an answer "<word> <pid>", or 0 when the answer is not of that form.
    static qint64 pidInAnswer(QByteArrayView answer, QByteArrayView word);
};
