#pragma once

#include "qtservice/ControlServer.h"
#include "qtservice/InstanceLock.h"
#include "qtservice/ServiceNotifier.h"
#include "qtservice/SignalWatcher.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

class QtServiceBase;

// The service at work, from the first turn of the event loop to its end: calls start() once
// the loop runs, reports to the service manager, serves the control socket and the signals,
// and on a stop request calls stop() and ends the loop.
class ServiceRunner : public QObject
{
    Q_OBJECT

public:
    // controlPath is the control socket's path, empty for none; lockPath the file that holds
    // the data directory, empty for none. In the foreground a start that cannot do its job
    // leaves the service running as it can; under the service manager the process ends with
    // exit code 1, so that the manager sees the failure. A lock that is held or cannot be
    // taken ends the process either way. The application object must exist.
    ServiceRunner(QtServiceBase *service, const QString &controlPath, const QString &lockPath,
        bool foreground);

    // Runs the event loop until the service stops; returns the loop's exit code.
    int run();

private slots:
    void begin();
    void terminate();
    void reload();
    void pollStatus();
    void pause();
    void resume();
    void processCommand(int code);
    // Hands a backup request and its connection to the service, which sends the copy on it.
    void backup(int connection, const QString &path);

private:
    void stopService();
    // The answer line to a lookup, list or reload request; a reload is done first.
    QByteArray query(const ControlRequest &request);
    // The answer to a report request: the service's report with the process id and uptime.
    QByteArray report() const;
    // Takes the data directory; false when this process must not start.
    bool lockDataDirectory();
    // Logs why the process ends and ends the event loop with exit code 1.
    void fail(const QString &reason);

    QtServiceBase *service;
    QString controlPath;
    QString lockPath;
    bool foreground;
    InstanceLock lock;
    SignalWatcher signalWatcher;
    ServiceNotifier notifier;
    ControlServer control;
    QElapsedTimer uptime;
    QTimer statusTimer;
    QTimer watchdogTimer;
    QString lastStatus;
    bool started = false;
    bool stopping = false;
};
