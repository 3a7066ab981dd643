#pragma once

#include "service/HttpRequestParser.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <functional>

class QTcpSocket;

namespace TVL {

// One connection to the metrics endpoint. Its requests are answered one at a time, in the order
// they came, and the next is read only once the answer before it has gone out: a client that
// pipelines GETs without end, or never reads its answers, holds one answer and at most
// HttpRequestParser::MaximumHeadBytes of requests here and as much in the socket's buffer,
// and TCP holds it back. A connection that brings no whole request, or does not take its
// answer, for IdleTimeoutMs is closed. An answer that ends the connection (a refusal,
// "Connection: close", HTTP/1.0) is followed by the end of the stream, and the peer has
// LingerMs to read it and close before the connection is reset.
class MetricsConnection : public QObject
{
    Q_OBJECT

public:
    static constexpr int IdleTimeoutMs = 10000;
    static constexpr int LingerMs = 2000;

    // Takes the socket over and deletes itself once it is closed; exposition gives the text of
    // GET /metrics, unreadiness why GET /-/ready is refused (empty when it is not); both
    // outlive the connection.
    MetricsConnection(QTcpSocket *socket, const std::function<QByteArray()> &exposition,
        const std::function<QString()> &unreadiness, QObject *parent);

private:
    // Reads the next request, once no answer is on its way, and answers it.
    void serve();
    void respond(const HttpRequestParser::Request &request);
    void answer(int status, const QByteArray &contentType, const QByteArray &body, bool keepAlive,
        const QByteArray &extraHeaders = QByteArray());
    // The answer written has gone out to the system.
    void drained();

    QTcpSocket *const socket;
    const std::function<QByteArray()> &exposition;
    const std::function<QString()> &unreadiness;
    HttpRequestParser parser;
    QTimer idle;
    // The last answer ends the connection.
    bool closing = false;
};

} // namespace TVL
