#pragma once

// A radio for end-to-end tests: a UDP socket on its own loopback address, building its
// datagrams byte by byte here rather than with the service's codec, so a codec fault shows.

#include <QByteArray>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTest>
#include <QUdpSocket>

#include <vector>

class TestRadio
{
public:
    // address: 127.0.0.2, 127.0.0.3, ...; the port is chosen by the system.
    explicit TestRadio(const QString &address, quint16 servicePort)
        : servicePort(servicePort), address(address)
    {
        QVERIFY2(socket.bind(QHostAddress(address), 0), qPrintable(socket.errorString()));
    }

    static QByteArray header(quint8 version, const QByteArray &esn, quint8 opcode, quint16 length)
    {
        QByteArray d("TVLS");
        d.append(char(version));
        d.append(esn.left(8).leftJustified(8, '\0'));
        d.append(char(opcode));
        d.append(char(length & 0xFF));
        d.append(char(length >> 8));
        return d;
    }
    static QByteArray registration(
        const QByteArray &esn, const std::vector<quint8> &services, quint8 version = 1)
    {
        QByteArray d = header(version, esn, 1, quint16(1 + services.size()));
        d.append(char(services.size()));
        for (quint8 s : services)
            d.append(char(s));
        return d;
    }
    static QByteArray extended(quint8 version, const QByteArray &esn, const QByteArray &suid,
        bool secondary, const std::vector<quint8> &services)
    {
        QByteArray d = header(version, esn, 5, quint16(9 + services.size()));
        d.append(suid.left(7).leftJustified(7, '\0'));
        d.append(char(secondary ? 1 : 0));
        d.append(char(services.size()));
        for (quint8 s : services)
            d.append(char(s));
        return d;
    }
    // The ESN of radio number of a fleet: first, three zero bytes and number big-endian, so
    // that the radios of a fleet sort in their numbers' order.
    static QByteArray numberedEsn(quint8 first, quint32 number)
    {
        QByteArray esn(1, char(first));
        esn.append(3, '\0');
        for (int shift = 24; shift >= 0; shift -= 8)
            esn.append(char(number >> shift));
        return esn;
    }
    static QByteArray deregistration(const QByteArray &esn, quint8 version = 2)
    {
        return header(version, esn, 3, 0);
    }

    void send(const QByteArray &datagram)
    {
        QCOMPARE(socket.writeDatagram(datagram, QHostAddress::LocalHost, servicePort),
            qint64(datagram.size()));
    }

    // The next datagram that reaches this radio, or an empty one after the timeout.
    QNetworkDatagram receive(int timeout = 5000)
    {
        if (!socket.hasPendingDatagrams())
            socket.waitForReadyRead(timeout);
        if (!socket.hasPendingDatagrams())
            return QNetworkDatagram();
        return socket.receiveDatagram();
    }
    // True when nothing arrives within the wait.
    bool silent(int wait = 300)
    {
        if (socket.hasPendingDatagrams())
            return false;
        return !socket.waitForReadyRead(wait);
    }

    quint16 localPort() const { return socket.localPort(); }

    quint16 servicePort;
    QString address;
    QUdpSocket socket;
};
