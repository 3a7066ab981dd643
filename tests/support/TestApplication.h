#pragma once

// A client application for end-to-end tests: a TCP connection that collects the RadioStatus
// messages the service pushes, parsed here byte by byte rather than with the service's codec.

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>

#include <vector>

struct RadioStatusMessage
{
    QByteArray esn;
    QByteArray suid;
    bool secondary = false;
    quint32 address = 0;
    int availability = -1;
    QByteArray services;
};

class TestApplication
{
public:
    explicit TestApplication(quint16 port, const QHostAddress &host = QHostAddress::LocalHost)
    {
        socket.connectToHost(host, port);
        QVERIFY(socket.waitForConnected(5000));
    }

    // Waits until at least n messages have arrived.
    bool waitFor(size_t n, int timeout = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        while (messages.size() < n && timer.elapsed() < timeout) {
            socket.waitForReadyRead(50);
            parse();
        }
        return messages.size() >= n;
    }
    // Takes in whatever has arrived, without waiting.
    void poll()
    {
        socket.waitForReadyRead(0);
        parse();
    }
    // True when no message comes within the wait.
    bool quiet(int wait = 300)
    {
        const size_t before = messages.size();
        waitFor(before + 1, wait);
        return messages.size() == before;
    }

    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }
    static QByteArray rediscovery(const QByteArray &esn, quint32 address)
    {
        QByteArray m("TVLA\x04\x02\x0c\x00", 8);
        m.append(esn);
        for (int i = 0; i < 4; ++i)
            m.append(char(address >> (8 * i)));
        return m;
    }

    QTcpSocket socket;
    std::vector<RadioStatusMessage> messages;
    // Bytes that did not parse as a RadioStatus.
    QByteArray garbage;

private:
    void parse()
    {
        buffer += socket.readAll();
        while (buffer.size() >= 8) {
            const int length = quint8(buffer[6]) | quint8(buffer[7]) << 8;
            if (buffer.size() < 8 + length)
                return;
            if (!buffer.startsWith(QByteArray("TVLA\x04\x01", 6)) || length < 22
                || length != 22 + quint8(buffer[29])) {
                garbage += buffer;
                buffer.clear();
                return;
            }
            RadioStatusMessage m;
            m.esn = buffer.mid(8, 8);
            m.suid = buffer.mid(16, 7);
            m.secondary = buffer[23] != 0;
            for (int i = 0; i < 4; ++i)
                m.address |= quint32(quint8(buffer[24 + i])) << (8 * i);
            m.availability = quint8(buffer[28]);
            m.services = buffer.mid(30, quint8(buffer[29]));
            messages.push_back(m);
            buffer.remove(0, 8 + length);
        }
    }

    QByteArray buffer;
};
