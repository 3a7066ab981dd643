#pragma once

#include "base/Log.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

namespace TVL {

class Clock;

// Keeps a flood of one record from filling the log: of each text, the first Limit records in a
// window of WindowMs ms are logged, the rest only counted, and when the window ends one Warning
// says how many more of that text were suppressed. A journal that is flooded drops records of
// its own choosing; this drops only repeats, and says so. Every record a peer can make the
// service repeat at will goes through one of these.
class LogRateLimiter : public QObject
{
    Q_OBJECT

public:
    static constexpr int Limit = 100;
    static constexpr qint64 WindowMs = 10000;

    explicit LogRateLimiter(const Clock &clock);
    ~LogRateLimiter() override;

    // Logs text as type, or counts it when Limit records of it are logged in this window.
    void log(LogType type, const QString &text);
    // The same for a text that names what varies (an ESN, an address): the records of one kind
    // share a window, so a peer that varies the text cannot escape the limit, and the summary
    // names the kind.
    void log(LogType type, const QString &text, const QString &kind);
    // Reports, and forgets, every text whose window has ended; called by the timer that
    // runs while anything is being counted.
    void reportSuppressed();

    // The records logged with this text's summary:
    // "%1 more records "%2" were suppressed in the last %3 seconds".
    static QString summaryText(qint64 suppressed, const QString &text, qint64 windowMs);

private:
    struct Count
    {
        qint64 start = 0;
        int logged = 0;
        qint64 suppressed = 0;
        LogType type = LogType::Warning;
    };

    // Logs the summary of a window that has ended, if it suppressed anything.
    static void report(const QString &text, const Count &window, qint64 now);

    const Clock &clock;
    QHash<QString, Count> windows;
    QTimer timer;
};

} // namespace TVL
