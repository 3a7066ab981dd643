/*
 * Collects the errors and warnings of store work in the order they arose and replays them to a
 * log. Warnings leave the failure flag alone, so a status that holds only warnings still counts as
 * success.
 */
#include "storage/StoreStatus.h"

#include <QStringList>

#include "base/Metrics.h"

namespace TVL {

StoreStatus StoreStatus::error(const QString &text)
{
    StoreStatus status;
    status.addError(text);
    return status;
}

void StoreStatus::addError(const QString &text)
{
    entries.push_back({ LogType::Error, text });
    failed = true;
}

void StoreStatus::addWarning(const QString &text)
{
    entries.push_back({ LogType::Warning, text });
}

void StoreStatus::append(const StoreStatus &other)
{
    entries.insert(entries.end(), other.entries.begin(), other.entries.end());
    // A failure sticks: appending a clean status never clears it. StoreThread::writeOne()
    // therefore sets write.ok apart from the status when a rewrite succeeds after a failed insert.
    failed = failed || other.failed;
}

QString StoreStatus::text() const
{
    QStringList texts;
    for (const Record &record : entries)
        texts.append(record.text);
    return texts.join(QStringLiteral("; "));
}

void StoreStatus::report(const LogSink &logTo) const
{
    for (const Record &record : entries) {
        if (logTo)
            logTo(record.type, record.text);
        else
            log(record.type, record.text);
        // Counted where it is logged, so the figures and the log tell one story.
        if (record.type == LogType::Error)
            Metrics::global().countStoreError(record.text);
    }
}

} // namespace TVL
