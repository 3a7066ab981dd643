#pragma once

#include "RadioOptions.h"
#include "radio/RadioMessage.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QTimer>
#include <QUdpSocket>

#include <deque>
#include <memory>
#include <vector>

namespace TVL {

// Simulates the radios of the options, one UDP socket each. Registrations go out through a
// window: at most options.window await their acknowledgement at once, each is sent again after
// a second without one and given up after the third try; acknowledgements free the window as
// they come. Every datagram from the service is checked against the radio it reached.
class RadioSimulator : public QObject
{
    Q_OBJECT

public:
    explicit RadioSimulator(const RadioOptions &options);
    ~RadioSimulator() override;

    // Binds the sockets and begins registering. False, with the reason on standard error, when
    // the service's address cannot be resolved or a radio's address cannot be bound.
    bool start();

    // Deregisters every radio that sent a registration, prints the summary and emits
    // finished(). A second call while deregistering ends at once; later calls do nothing.
    void stop();

signals:
    // Everything is done: 0 when every registration was acknowledged correctly, else 1.
    void finished(int exitCode);

private slots:
    void sendWaiting();
    void ackTimerExpired();
    void renewalTimerExpired();
    void deregistrationTick();

private:
    struct Radio
    {
        Esn esn {}; // the header's ESN
        Esn expectedEsn {}; // the ESN the service answers with
        Suid suid {};
        quint32 address = 0;
        std::unique_ptr<QUdpSocket> socket;
        bool wanted = false; // a registration is to be sent
        bool awaiting = false; // one was sent and awaits its acknowledgement
        bool probed = false; // the next registration answers a probe
        bool firstRoundDone = false; // the first registration was acknowledged or given up
        bool everSent = false;
        int attempts = 0;
        quint64 serial = 0; // of the latest send, to match entries of inFlight
    };
    // A registration in flight; entries whose serial is stale are skipped when they come up.
    struct InFlight
    {
        int radio;
        quint64 serial;
        qint64 deadline;
    };
    struct Counts
    {
        int registrationsSent = 0;
        int retries = 0;
        int acknowledged = 0;
        int ackMismatches = 0;
        int unacknowledged = 0;
        int unexpectedAcks = 0;
        int probesReceived = 0;
        int probeMismatches = 0;
        int probesAnswered = 0;
        int unexpectedDatagrams = 0;
        int deregistrationsSent = 0;
    };

    bool bind(int index);
    // Says why radio index could not bind where; out of file descriptors, how many radios
    // the current limit allowed.
    void reportBindFailure(int index, const QString &where);
    void releaseSpareDescriptors();
    void datagramsArrived(int index);
    void handleDatagram(
        int index, const quint8 *data, qsizetype size, const QHostAddress &from, quint16 fromPort);
    void acknowledged(int index, bool correct);
    // Asks for a registration of the radio; urgent ones (probe answers) go first.
    void request(int index, bool urgent);
    void send(int index);
    void settle(int index);
    void armAckTimer();
    void finishFirstRound(int index);
    void printSummary() const;
    QString describe(int index) const;
    // With --verbose, one line per datagram.
    void trace(bool outgoing, const quint8 *data, qsizetype size, quint32 local, quint16 localPort,
        const QHostAddress &remote, quint16 remotePort) const;

    RadioOptions options;
    QHostAddress service;
    std::vector<Radio> radios;
    std::deque<int> waiting;
    std::deque<InFlight> inFlight;
    int awaitingCount = 0;
    int firstRoundCount = 0;
    int firstRoundAcknowledged = 0;
    bool sendScheduled = false;
    int deafRadios = 0; // radios that could not bind the probe port
    // Held from start() on and given back when the descriptors run out, so that the report and
    // the teardown still have some (a pipe's two, which is what a check of memory needs).
    int spareDescriptors[2] = { -1, -1 };
    quint64 nextSerial = 1;
    Counts counts;

    RadioMessage message;
    QElapsedTimer clock;
    QTimer ackTimer;
    QTimer renewalTimer;
    QTimer deregistrationTimer;
    size_t nextDeregistration = 0;
    bool stopping = false;
    bool done = false; // finished() was emitted
};

} // namespace TVL
