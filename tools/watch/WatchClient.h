#pragma once

#include "ApplicationClientCodec.h"
#include "WatchOptions.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTcpSocket>
#include <QTimer>

#include <map>

namespace TVL {

// One connection to the service's application port at a time: takes the initial registry,
// prints it, then, as the options say, exits, sends a RediscoveryRequest, or follows the
// changes and reconnects whenever the connection drops.
class WatchClient : public QObject
{
    Q_OBJECT

public:
    explicit WatchClient(const WatchOptions &options);

    // Connects; finished() tells when the work is done.
    void start();

signals:
    // The program should end with this exit code.
    void finished(int exitCode);

private slots:
    void connected();
    void dataArrived();
    void connectionFailed();
    void settled();
    void requestWritten();
    void connectTimedOut();

private:
    enum class Phase { Connecting, Dump, Following, Closing, Done };

    void connectNow();
    void handle(const RadioStatusRecord &radio);
    void printRegistry();
    void sendRediscovery();
    // Why the service will ignore the request, going by the registry received; empty when it
    // will act on it.
    QString whyIgnored(const WatchOptions::Rediscovery &request) const;
    // Whether the radio passes every filter of the options.
    bool matches(const RadioStatusRecord &radio) const;
    // Ends the connection with a failure: gives up, or (following) tries again later.
    void fail(const QString &why);
    void finish(int exitCode);
    QString target() const;

    WatchOptions options;
    QTcpSocket socket;
    RadioStatusDecoder decoder;
    RadioStatusRecord record;
    // The initial registry as it arrives; a radio reported twice keeps its latest state.
    std::map<Esn, RadioStatusRecord> registry;

    QTimer settleTimer;
    QElapsedTimer sinceConnected;
    QTimer connectTimer;
    QTimer reconnectTimer;
    int reconnectDelay = 1;
    Phase phase = Phase::Connecting;
};

} // namespace TVL
