#pragma once

#include "FleetSocket.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTcpSocket>
#include <QTimer>

#include <memory>
#include <vector>

// A steady mixed load on a running service over loopback, for as long as it is told: a fleet of
// radios that register and re-register (now and then with other services), deregister and come
// back, hold secondary registrations renewed every 10 seconds (a few left to lapse), and
// applications that stay and read, ask for radios to be probed, or connect and go again. The
// load is paced by one 100 ms tick and bounded in rate and time; it stops by itself.
class SoakLoad : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        quint16 port = 0;
        int seconds = 0;
        int radios = 2000;
    };

    explicit SoakLoad(const Options &options);
    ~SoakLoad() override;

    // Begins the load; finished() follows once its time is up.
    void start();
    // What was sent and received so far, one line.
    QString summary() const;

Q_SIGNALS:
    void finished();

private Q_SLOTS:
    void tick();

private:
    struct Radio
    {
        QByteArray esn;
        qint64 nextPrimary = 0; // ms into the run when its primary registration is due
        quint8 services = 1; // the service codes it registers with, one bit each
        bool secondary = false; // holds a secondary registration from a second address
        qint64 nextSecondary = 0;
    };

    // A client application: counts the RadioStatus messages it reads.
    struct Application
    {
        std::unique_ptr<QTcpSocket> socket;
        QByteArray buffer;
        qint64 until = -1; // when it goes again; -1 for one that stays
    };

    void registerPrimary(int index, qint64 now);
    void renewSecondary(int index, qint64 now);
    void deregisterOne(qint64 now);
    void requestProbe();
    void collectAcknowledgements();
    void connectApplication(qint64 until);
    void readApplication(Application &application);

    Options options;
    FleetSocket fleet;
    std::vector<Radio> radios;
    std::vector<std::unique_ptr<Application>> applications;
    QTimer ticker;
    QElapsedTimer clock;
    qint64 nextChurn = 0;
    qint64 nextProbeRequest = 0;

    // Counts for the summary.
    qint64 primaries = 0, secondaries = 0, deregistrations = 0, probeRequests = 0,
           acknowledgements = 0, connections = 0, statusMessages = 0;
};
