#pragma once

#include "console/ConsoleOverview.h"
#include "console/LogRing.h"
#include "console/RadioHistory.h"
#include "console/RateHistory.h"

#include <QJsonObject>
#include <QObject>
#include <QTimer>

#include <optional>

class QUrlQuery;

namespace TVL {

class ApplicationManager;
class Registry;

// The console's data side as its server sees it: the rings fed while it lives (the registry's
// radioChanged and probeDue into the history, the log's observer into the log ring, a sample a
// second into the rates) and the JSON bodies of the data routes. It reads the registry and the
// application manager and changes neither.
class ConsoleData : public QObject
{
    Q_OBJECT

public:
    static constexpr int SampleInterval = 1000;

    // The registry and the application manager outlive it. Installs the log's observer, which
    // it puts back when it goes.
    ConsoleData(Registry &registry, const ApplicationManager &applications,
        const ConsoleOverview::Facts &facts);
    ~ConsoleData() override;

    // GET /api/overview, /api/history and /api/applications.
    QJsonObject overview() const;
    QJsonObject rates() const { return rateHistory.toJson(); }
    QJsonObject applicationList() const;
    // GET /api/radios: the page, or nothing and an error naming the bad parameter.
    std::optional<QJsonObject> radios(const QUrlQuery &parameters, QString &error) const;
    // GET /api/radio: {"radio":RadioRow, "history":[...]}; nothing for an ESN that is not 16
    // hexadecimal digits or not in the registry.
    std::optional<QJsonObject> radio(const QString &esn) const;
    // GET /api/log, or nothing and an error naming the bad parameter.
    std::optional<QJsonObject> log(const QUrlQuery &parameters, QString &error) const;

    // The log ring, for a follower: since() and setNotify().
    LogRing &logRecords() { return logRing; }

Q_SIGNALS:
    // A change of the radio has committed and entered its history: a page that shows it may
    // be sent its row.
    void radioCommitted(const TVL::Esn &esn);

private:
    void sample();

    Registry &registry;
    const ApplicationManager &applications;
    const ConsoleOverview::Facts facts;
    RadioHistory changes;
    LogRing logRing;
    RateHistory rateHistory;
    QTimer sampleTimer;
    LogObserver previousObserver;
};

} // namespace TVL
