#pragma once

#include "QtService.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// Captures every logged event while it lives.
class LogCapture
{
public:
    using Entry = QPair<QtServiceBase::MessageType, QString>;

    LogCapture()
    {
        QtServiceBase::setLogSink([this](QtServiceBase::MessageType type, const QString &text) {
            entries.append({ type, text });
        });
    }
    ~LogCapture() { QtServiceBase::setLogSink(nullptr); }

    QStringList texts() const
    {
        QStringList all;
        for (const Entry &e : entries)
            all.append(e.second);
        return all;
    }
    // Texts logged with the given type.
    QStringList texts(QtServiceBase::MessageType type) const
    {
        QStringList all;
        for (const Entry &e : entries)
            if (e.first == type)
                all.append(e.second);
        return all;
    }
    int count(const QString &text) const { return int(texts().count(text)); }
    void clear() { entries.clear(); }

    QList<Entry> entries;
};
