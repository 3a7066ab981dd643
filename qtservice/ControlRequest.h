#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QStringView>

#include <optional>

// One request on the control socket and the answers to it. A request is one line of text:
// "status", "report", "metrics", "terminate", "pause", "resume" or "command <code>", followed by
// a line feed; the answer is one line: "running <pid>" to status, "report <JSON object>" to
// report, "metrics <the exposition in base64>" to metrics,
// "stopping <pid>" to terminate, "ok" to the others, or "error <reason>" to a request that is
// not understood or refused ("error unknown command <code>" to a code the service does not
// know).
struct ControlRequest
{
    enum Kind { Status, Report, Metrics, Terminate, Pause, Resume, Command };

    Kind kind = Status;
    // Command: the code for processCommand().
    int code = 0;

    // The longest request line the service reads, line feed included; longer is refused.
    static constexpr qsizetype MaximumLength = 64;
    // The longest answer line a client reads, line feed included: a report fits many times.
    static constexpr qsizetype MaximumAnswerLength = 1024 * 1024;

    // The request in line (without its line feed), or nothing when it is not exactly one of
    // the forms above.
    static std::optional<ControlRequest> parse(QByteArrayView line);
    // The line to send, line feed included.
    QByteArray line() const;

    // A decimal int with an optional minus sign and nothing else, or nothing.
    static std::optional<int> parseCode(QStringView text);
    // The process id in an answer "<word> <pid>", or 0 when the answer is not of that form.
    static qint64 pidInAnswer(QByteArrayView answer, QByteArrayView word);
};
