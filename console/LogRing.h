#pragma once

#include "base/Log.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class QUrlQuery;

namespace TVL {

class Clock;

// The last records of the log, kept in memory for the console: a bounded ring that a record
// costs one copy into (the text is shared, not copied), filterable by type and text, and a
// sequence number per record so that a follower asks for what came after the last it saw.
class LogRing
{
public:
    static constexpr qsizetype DefaultCapacity = 1000;

    struct Record
    {
        quint64 sequence = 0;
        qint64 time = 0;
        LogType type = LogType::Information;
        QString text;
    };

    // Which records a reader wants: of one type or all, and holding a text (any case) or all.
    struct Filter
    {
        std::optional<LogType> type;
        QString text;

        // From the parameters type and text of /api/log; an unknown parameter or type gives
        // nothing and an error naming it.
        static std::optional<Filter> parse(const QUrlQuery &parameters, QString &error);
        bool matches(const Record &record) const;
    };

    // The clock outlives the ring.
    explicit LogRing(const Clock &clock, qsizetype capacity = DefaultCapacity);

    // One more record; the oldest goes once the ring is full. Installed as the log's observer.
    void append(LogType type, const QString &text);
    // Called after every append, so that a server can gather the new records when it next
    // sends; it must not log.
    void setNotify(std::function<void()> notify) { notifier = std::move(notify); }

    // The records the filter passes, oldest first.
    std::vector<Record> records(const Filter &filter = {}) const;
    // The records after sequence, oldest first.
    std::vector<Record> since(quint64 sequence) const;
    // The sequence number of the newest record; 0 before the first.
    quint64 lastSequence() const { return next - 1; }
    qsizetype size() const { return qsizetype(held); }

    // {"time":ms, "type":"Error", "text":"..."}.
    static QJsonObject toJson(const Record &record);
    // {"records":[...]}.
    static QJsonObject toJson(const std::vector<Record> &records);
    static QString typeName(LogType type);

private:
    // The i-th record held, 0 the oldest.
    const Record &at(size_t i) const { return ring[(next - held + i) % ring.size()]; }

    const Clock &clock;
    // The slots, written in turn: record n is in slot n % capacity, so an append is an
    // assignment into a slot and never an allocation.
    std::vector<Record> ring;
    size_t held = 0;
    quint64 next = 1;
    std::function<void()> notifier;
};

} // namespace TVL
