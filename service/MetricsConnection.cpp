#include "service/MetricsConnection.h"

#include "http/HttpSecurityHeaders.h"

#include <QTcpSocket>

#include <sys/socket.h>

namespace TVL {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 503:
        return "Service Unavailable";
    case 431:
        return "Request Header Fields Too Large";
    case 505:
        return "HTTP Version Not Supported";
    }
    return "Error";
}

const QByteArray PlainText = QByteArrayLiteral("text/plain; charset=utf-8");

} // namespace

MetricsConnection::MetricsConnection(QTcpSocket *socket,
    const std::function<QByteArray()> &exposition, const std::function<QString()> &unreadiness,
    QObject *parent)
    : QObject(parent), socket(socket), exposition(exposition), unreadiness(unreadiness)
{
    socket->setParent(this);
    // What waits unread stays in the system's buffers, where TCP holds the peer back.
    socket->setReadBufferSize(HttpRequestParser::MaximumHeadBytes);
    idle.setSingleShot(true);
    connect(&idle, &QTimer::timeout, this, [this] {
        this->socket->abort();
        deleteLater();
    });
    idle.start(IdleTimeoutMs);
    connect(socket, &QTcpSocket::readyRead, this, &MetricsConnection::serve);
    connect(socket, &QTcpSocket::bytesWritten, this, &MetricsConnection::drained);
    connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    serve();
}

void MetricsConnection::serve()
{
    if (closing || socket->bytesToWrite() > 0)
        return;
    parser.append(socket->read(parser.room()));
    const HttpRequestParser::Result result = parser.next();
    switch (result.outcome) {
    case HttpRequestParser::Outcome::Incomplete:
        break;
    case HttpRequestParser::Outcome::Refused:
        answer(result.status, PlainText, result.reason + '\n', false);
        break;
    case HttpRequestParser::Outcome::Request:
        respond(result.request);
        break;
    }
}

void MetricsConnection::respond(const HttpRequestParser::Request &request)
{
    const QByteArray path = request.target.split('?').first();
    if (request.method != "GET")
        answer(405, PlainText, "only GET is served\n", request.keepAlive, "Allow: GET\r\n");
    else if (path == "/metrics")
        answer(200, QByteArrayLiteral("text/plain; version=0.0.4; charset=utf-8"), exposition(),
            request.keepAlive);
    // Answered on the event loop, so an answer at all says that it turns.
    else if (path == "/-/healthy")
        answer(200, PlainText, "Healthy\n", request.keepAlive);
    else if (path == "/-/ready") {
        const QString reason = unreadiness();
        if (reason.isEmpty())
            answer(200, PlainText, "Ready\n", request.keepAlive);
        else
            answer(503, PlainText, "Not ready: " + reason.toUtf8() + '\n', request.keepAlive);
    } else
        answer(404, PlainText, "only /metrics, /-/healthy and /-/ready are served\n",
            request.keepAlive);
}

void MetricsConnection::answer(int status, const QByteArray &contentType, const QByteArray &body,
    bool keepAlive, const QByteArray &extraHeaders)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status)
        + "\r\nContent-Type: " + contentType + "\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n" + HttpSecurityHeaders::text() + extraHeaders;
    if (!keepAlive)
        head += "Connection: close\r\n";
    socket->write(head + "\r\n" + body);
    closing = !keepAlive;
    // The peer has as long to take the answer as it had to send the request.
    idle.start(IdleTimeoutMs);
}

void MetricsConnection::drained()
{
    if (socket->bytesToWrite() > 0)
        return;
    if (!closing) {
        idle.start(IdleTimeoutMs);
        serve();
        return;
    }
    // The end of the answer goes out as the end of the stream, and the peer has a while to
    // read it and close: closing now, with its request unread, would reset the connection and
    // could cost it the answer. What it still sends is left unread, so it costs no time here.
    ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
    idle.start(LingerMs);
}

} // namespace TVL
