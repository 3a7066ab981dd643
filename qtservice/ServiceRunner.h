#pragma once

#include "ControlServer.h"
#include "ServiceNotifier.h"
#include "SignalWatcher.h"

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
    // controlPath is the control socket's path, empty for none. The application object must
    // exist already.
    ServiceRunner(QtServiceBase *service, const QString &controlPath);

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
    // Hands a backup request to the service, which answers it through the control socket.
    void backup(quint64 ticket, const QString &path);

private:
    void stopService();

    QtServiceBase *service;
    QString controlPath;
    SignalWatcher signalWatcher;
    ServiceNotifier notifier;
    ControlServer control;
    QTimer statusTimer;
    QTimer watchdogTimer;
    QString lastStatus;
    bool started = false;
    bool stopping = false;
};
