#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <csignal>

// Turns SIGTERM, SIGINT and SIGHUP into signals on the event loop. The handler only writes the
// signal's number into a pipe; everything else happens on the loop, where the notifier reads
// it. One watcher at a time; it restores the handling it found when it goes. Should the pipe
// not be made, the signals keep their handling and the failure is logged as an Error.
class SignalWatcher : public QObject
{
    Q_OBJECT

public:
    SignalWatcher();
    ~SignalWatcher() override;

signals:
    // SIGTERM or SIGINT: stop in order.
    void terminateRequested();
    // SIGHUP: reload the configuration.
    void reloadRequested();

private slots:
    void signalArrived();

private:
    int pipe[2] = { -1, -1 };
    QSocketNotifier *notifier = nullptr;
    struct sigaction previous[3];
};
