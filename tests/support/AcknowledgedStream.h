#pragma once

// Radios of the fleet registering against the real binary, each ESN numbered, and the ones the
// service acknowledged: an acknowledgement is a promise that the row is stored.

#include "FleetSocket.h"
#include "TestRadio.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QSet>

// The ESN of the fleet's radio number index, "BE4EC402" then the index in four bytes.
inline QByteArray esnOf(int index)
{
    QByteArray esn("\xBE\x4E\xC4\x02", 4);
    esn.append(char(index >> 24)).append(char(index >> 16)).append(char(index >> 8));
    return esn.append(char(index));
}

// Registers radios from the fleet socket and keeps count of the acknowledged ones.
class Stream
{
public:
    explicit Stream(quint16 port) : port(port) { }

    // Sends radios first..first+count-1 with up to 32 outstanding and waits for their
    // acknowledgements, running the event loop between rounds (the service's log is read
    // through it: a full pipe would stop the service). A registration unanswered for a second is
    // sent again, as a radio does; false when one stays unanswered for 10 seconds.
    bool registerRadios(int first, int count)
    {
        int next = first;
        QHash<QString, std::pair<int, qint64>> outstanding; // ESN: index, last sent
        QElapsedTimer clock;
        clock.start();
        qint64 lastAnswer = 0;
        const auto send = [&](int index) {
            outstanding.insert(
                QString::fromLatin1(esnOf(index).toHex().toUpper()), { index, clock.elapsed() });
            return socket.send(
                FleetSocket::address(index), port, TestRadio::registration(esnOf(index), { 1, 3 }));
        };
        while (next < first + count || !outstanding.isEmpty()) {
            while (outstanding.size() < 32 && next < first + count) {
                if (!send(next++))
                    return false;
            }
            std::vector<QByteArray> received;
            socket.receive(received, 50);
            for (const QByteArray &datagram : received) {
                const QString esn
                    = QString::fromLatin1(FleetSocket::acknowledgedEsn(datagram).toHex().toUpper());
                if (outstanding.remove(esn)) {
                    acknowledged.insert(esn);
                    lastAnswer = clock.elapsed();
                }
            }
            if (clock.elapsed() - lastAnswer > 10000)
                return false;
            for (const auto &[index, sent] : std::as_const(outstanding)) {
                if (clock.elapsed() - sent > 1000 && !send(index))
                    return false;
            }
            QCoreApplication::processEvents();
        }
        return true;
    }

    FleetSocket socket;
    QSet<QString> acknowledged;

private:
    quint16 port;
};
