#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class QLocalSocket;
struct ControlRequest;
class QSocketNotifier;

// The running service's end of the control socket: a Unix stream socket that only its owner
// may use (mode 0600). Each connection carries one request line and gets one answer line (see
// ControlRequest); the requests come out as signals, answered before they are emitted, but for
// a backup, whose connection is handed on with it to carry the copy. Running out of
// descriptors pauses accepting for a while; the socket stays, so the controlling commands still
// find the service once descriptors are free again.
class ControlServer : public QObject
{
    Q_OBJECT

public:
    ControlServer();
    ~ControlServer() override;

    // Listens on path, replacing a stale socket that no process serves. Refuses when another
    // file is in the way (a Warning) or another process serves the socket (an Error: another
    // instance runs); the service then goes on without control. Returns whether it listens.
    bool listen(const QString &path, const QString &serviceName);
    // Stops listening and removes the socket file.
    void close();
    // Answers a backup's connection with "error <problem>" on one line, and closes it.
    static void refuse(int connection, const QString &problem);

    // The JSON object answered to a report request.
    void setReporter(std::function<QByteArray()> reporter) { report = std::move(reporter); }
    // The text answered, in base64, to a metrics request.
    void setMetrics(std::function<QByteArray()> exposition) { metrics = std::move(exposition); }
    // The answer line (without its line feed) to a lookup, list or reload request, made on the
    // event loop; they are refused until this is set.
    void setQueries(std::function<QByteArray(const ControlRequest &)> answerer)
    {
        queries = std::move(answerer);
    }
    // Whether a command code is known; unknown ones are refused and not emitted. None is known
    // until this is set.
    void setCommandFilter(std::function<bool(int)> filter) { knowsCommand = std::move(filter); }
    // How long accepting pauses when no descriptor is left.
    static constexpr int DescriptorPauseMs = 1000;

signals:
    void terminateRequested();
    void pauseRequested();
    void resumeRequested();
    void commandRequested(int code);
    // connection is the request's socket, non-blocking, now the receiver's to send the copy on
    // and to close; path is where the client puts the copy, for the records only.
    void backupRequested(int connection, const QString &path);

private slots:
    void connectionArrived();
    void requestArrived();

private:
    void answer(QLocalSocket *connection, const QByteArray &line);

    int listening = -1;
    QSocketNotifier *notifier = nullptr;
    QTimer resumeTimer;
    QString socketPath;
    std::function<QByteArray()> report;
    std::function<QByteArray()> metrics;
    std::function<bool(int)> knowsCommand;
    std::function<QByteArray(const ControlRequest &)> queries;
};
