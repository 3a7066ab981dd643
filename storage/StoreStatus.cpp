#include "storage/StoreStatus.h"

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
    failed = failed || other.failed;
}

void StoreStatus::report() const
{
    for (const Record &record : entries)
        log(record.type, record.text);
}

} // namespace TVL
