/*
 * Stores log records in a fixed set of slots, overwriting the oldest, and reads them back through
 * the window of sequence numbers from next - held to next - 1. A query is parsed into a Filter
 * that records() applies, while a follower passes since() the last number it saw; toJson() renders
 * either result.
 */
#include "console/LogRing.h"

#include "console/FormParameters.h"

#include "registry/Clock.h"

#include <QJsonArray>
#include <QUrlQuery>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace TVL {

// A capacity below 1 becomes 1, since the slot index is taken modulo the ring's size.
LogRing::LogRing(const Clock &clock, qsizetype capacity)
    : clock(clock), ring(size_t(std::max<qsizetype>(capacity, 1)))
{
}

void LogRing::append(LogType type, const QString &text)
{
    Record &slot = ring[next % ring.size()];
    slot.sequence = next++;
    slot.time = clock.nowMsecs();
    slot.type = type;
    slot.text = text;
    held = std::min(held + 1, ring.size());
    // Runs after the counters are updated, so the callback can already fetch this record with
    // since().
    if (notifier)
        notifier();
}

std::vector<LogRing::Record> LogRing::records(const Filter &filter) const
{
    std::vector<Record> out;
    for (size_t i = 0; i < held; ++i)
        if (filter.matches(at(i)))
            out.push_back(at(i));
    return out;
}

std::vector<LogRing::Record> LogRing::since(quint64 sequence) const
{
    // Sequence numbers are consecutive, so the first one after sequence is found by its
    // distance from the oldest held.
    std::vector<Record> out;
    // With next 11 and held 4 the oldest is 7: since(8) returns 9 and 10, since(3) starts at 7
    // because 4 to 6 are overwritten, and since(10) returns nothing.
    const quint64 oldest = next - held;
    for (quint64 n = std::max(sequence + 1, oldest); n < next; ++n)
        out.push_back(at(size_t(n - oldest)));
    return out;
}

QString LogRing::typeName(LogType type)
{
    switch (type) {
    case LogType::Success:
        return u"Success"_s;
    case LogType::Error:
        return u"Error"_s;
    case LogType::Warning:
        return u"Warning"_s;
    case LogType::Information:
        break;
    }
    return u"Information"_s;
}

std::optional<LogRing::Filter> LogRing::Filter::parse(const QUrlQuery &parameters, QString &error)
{
    Filter filter;
    for (const auto &[name, value] : FormParameters::of(parameters)) {
        if (name == u"text") {
            filter.text = value;
        } else if (name == u"type") {
            // An empty type sets no restriction instead of being refused as unknown.
            if (value.isEmpty())
                continue;
            for (LogType type :
                { LogType::Success, LogType::Error, LogType::Warning, LogType::Information })
                if (value == typeName(type))
                    filter.type = type;
            if (!filter.type) {
                error
                    = u"Parameter type \"%1\" is not Error, Warning, Information or Success."_s.arg(
                        value);
                return std::nullopt;
            }
        } else {
            error = u"Parameter %1 is not known."_s.arg(name);
            return std::nullopt;
        }
    }
    return filter;
}

bool LogRing::Filter::matches(const Record &record) const
{
    // An unset type and an empty text each pass, so a default Filter matches every record.
    return (!type || record.type == *type)
        && (text.isEmpty() || record.text.contains(text, Qt::CaseInsensitive));
}

QJsonObject LogRing::toJson(const Record &record)
{
    return QJsonObject { { u"time"_s, record.time }, { u"type"_s, typeName(record.type) },
        { u"text"_s, record.text } };
}

QJsonObject LogRing::toJson(const std::vector<Record> &records)
{
    QJsonArray array;
    for (const Record &record : records)
        array.append(toJson(record));
    return QJsonObject { { u"records"_s, array } };
}

} // namespace TVL
