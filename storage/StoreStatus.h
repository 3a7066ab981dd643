#pragma once

#include "base/Log.h"

#include <QString>

#include <vector>

namespace TVL {

// What a store or schema operation has to say, as a value: nothing when all went well,
// otherwise the records it reports, in the order they arose. The caller logs them once, with
// report(), and goes on as its design says. Empty and cheap to pass on success.
class [[nodiscard]] StoreStatus
{
public:
    struct Record
    {
        LogType type;
        QString text;
    };

    // Success with nothing to report.
    StoreStatus() = default;
    static StoreStatus error(const QString &text);

    // False once an Error was added.
    bool ok() const { return !failed; }
    explicit operator bool() const { return ok(); }
    const std::vector<Record> &records() const { return entries; }
    // The records' texts joined by "; ", for a reason given in one line.
    QString text() const;

    void addError(const QString &text);
    void addWarning(const QString &text);
    // Appends the other's records, and its failure.
    void append(const StoreStatus &other);
    // Logs every record, in order, through logTo when given, and counts each Error in the
    // metrics. A caller whose records can repeat without bound (a full disk fails every write)
    // passes its rate-limited log.
    void report(const LogSink &logTo = LogSink()) const;

private:
    std::vector<Record> entries;
    bool failed = false;
};

} // namespace TVL
