#pragma once

#include "base/Log.h"
#include "qtservice/QtService.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// Captures every logged event while it lives: the system's records, which reach the event log
// through the sink the service object installs or, without one, come straight here, and the
// service framework's own.
class LogCapture
{
public:
    using Entry = QPair<QtServiceBase::MessageType, QString>;

    LogCapture()
    {
        QtServiceBase::setLogSink([this](QtServiceBase::MessageType type, const QString &text) {
            entries.append({ type, text });
        });
        previous = TVL::setLogSink([this](TVL::LogType type, const QString &text) {
            entries.append({ QtServiceBase::MessageType(type), text });
        });
    }
    ~LogCapture()
    {
        TVL::setLogSink(std::move(previous));
        QtServiceBase::setLogSink(nullptr);
    }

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

private:
    TVL::LogSink previous;
};
