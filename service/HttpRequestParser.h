#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace TVL {

// The requests of one HTTP/1.0 or HTTP/1.1 connection, framed from its bytes as they arrive:
// bytes in, one whole request (or the reason it is refused) out, no socket. It holds at most
// MaximumHeadBytes of them, so a peer that sends an endless header costs that much and no more.
// Requests carry no body: one that announces a body is refused, since the only thing served is
// a GET.
class HttpRequestParser
{
public:
    // The most a request line and its header lines may take, with their line ends.
    static constexpr qsizetype MaximumHeadBytes = 8192;

    struct Request
    {
        QByteArray method;
        QByteArray target;
        // Whether the connection may carry another request after this one's answer: HTTP/1.1
        // without "Connection: close". An HTTP/1.0 request always ends its connection.
        bool keepAlive = false;
    };

    enum class Outcome { Incomplete, Request, Refused };
    struct Result
    {
        Outcome outcome = Outcome::Incomplete;
        Request request;
        // For a refusal: the status to answer (400, 431 or 505) and what was wrong.
        int status = 0;
        QByteArray reason;
    };

    // Adds the bytes that came next; the caller gives at most room() of them.
    void append(QByteArrayView bytes);
    // How many more bytes it takes now.
    qsizetype room() const { return MaximumHeadBytes - buffer.size(); }
    // The bytes held, not yet taken by a request.
    qsizetype buffered() const { return buffer.size(); }
    // Takes the first whole request out of the bytes held. Incomplete: more bytes are needed
    // (and room() is above zero). After a refusal nothing more may be read from the connection,
    // since where the next request would start is not known.
    Result next();

private:
    QByteArray buffer;
};

} // namespace TVL
