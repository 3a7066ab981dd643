/*
 * Gathers a connection's bytes in one buffer and cuts whole request heads from its front. Each
 * call of next() scans the buffer from its start, so an unfinished head is read again but no
 * parsing state is kept between calls. The lines are views into the buffer, checked in order: the
 * request line, then the headers. Only an accepted request is removed; a refused one stays, so
 * asking again gives the refusal again.
 */
#include "service/HttpRequestParser.h"

#include <QList>

namespace TVL {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The characters of a method or a header name (RFC 9110's tchar).
bool isTokenCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c)
        || QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text)
        if (!isTokenCharacter(c))
            return false;
    return true;
}

// Control characters, tab aside, have no place in a target or a header value; a bare CR among
// them is what request smuggling hides behind.
bool hasControlCharacter(QByteArrayView text, bool spaceToo)
{
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20; the
        // cast lets them through, UTF-8 among them.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f || (spaceToo && (c == ' ' || c == '\t')))
            return true;
    }
    return false;
}

HttpRequestParser::Result refused(int status, const char *reason)
{
    HttpRequestParser::Result result;
    result.outcome = HttpRequestParser::Outcome::Refused;
    result.status = status;
    result.reason = reason;
    return result;
}

} // namespace

void HttpRequestParser::append(QByteArrayView bytes)
{
    // A release build drops the assertion, so the limit then rests on the caller, which reads at
    // most room() bytes from its socket.
    Q_ASSERT(bytes.size() <= room());
    buffer.append(bytes);
}

HttpRequestParser::Result HttpRequestParser::next()
{
    // Empty lines before a request line are skipped, as HTTP/1.1 asks of a server.
    qsizetype start = 0;
    while (start < buffer.size() && (buffer[start] == '\r' || buffer[start] == '\n'))
        ++start;
    // The head's lines, each without its line end; it ends at the first empty one.
    QList<QByteArrayView> lines;
    qsizetype end = -1;
    for (qsizetype at = start; at < buffer.size();) {
        const qsizetype lineEnd = buffer.indexOf('\n', at);
        if (lineEnd < 0)
            break;
        QByteArrayView line(buffer.constData() + at, lineEnd - at);
        if (line.endsWith('\r'))
            line.chop(1);
        at = lineEnd + 1;
        if (line.isEmpty()) {
            end = at;
            break;
        }
        lines.append(line);
    }
    // Leading empty lines count towards the limit too. Once the buffer is full, room() is zero and
    // no further byte could complete the head, so it is refused rather than waited for.
    if (end < 0) {
        if (buffer.size() >= MaximumHeadBytes)
            return refused(431, "the request line and headers are longer than 8192 bytes");
        return Result();
    }

    // There is at least one line here: the scan began at a byte that is neither CR nor LF, so the
    // first line cannot be the empty one that ends the head.
    const QByteArrayView requestLine = lines.first();
    const qsizetype methodEnd = requestLine.indexOf(' ');
    const qsizetype targetEnd = methodEnd < 0 ? -1 : requestLine.indexOf(' ', methodEnd + 1);
    // "GET /metrics HTTP/1.1" has its spaces at 3 and 12, so the target is the 8 bytes from 4. A
    // line with one space or three is refused.
    if (targetEnd < 0 || requestLine.indexOf(' ', targetEnd + 1) >= 0)
        return refused(400, "the request line is not: method, target and version");
    Result result;
    result.outcome = Outcome::Request;
    Request &request = result.request;
    const QByteArrayView method = requestLine.first(methodEnd);
    const QByteArrayView target = requestLine.sliced(methodEnd + 1, targetEnd - methodEnd - 1);
    const QByteArrayView version = requestLine.sliced(targetEnd + 1);
    if (!isToken(method))
        return refused(400, "the method is not a token");
    if (target.isEmpty() || hasControlCharacter(target, true))
        return refused(400, "the target is empty or holds control characters");
    if (version == "HTTP/1.1")
        request.keepAlive = true;
    else if (version != "HTTP/1.0") {
        const bool wellFormed = version.size() == 8 && version.startsWith("HTTP/")
            && isDigit(version[5]) && version[6] == '.' && isDigit(version[7]);
        return wellFormed ? refused(505, "only HTTP/1.0 and HTTP/1.1 are served")
                          : refused(400, "the version is not HTTP/<digit>.<digit>");
    }
    request.method = method.toByteArray();
    request.target = target.toByteArray();

    for (const QByteArrayView line : QList(lines.cbegin() + 1, lines.cend())) {
        if (line.startsWith(' ') || line.startsWith('\t'))
            return refused(400, "a header line is folded");
        const qsizetype colon = line.indexOf(':');
        // The name runs right up to the colon, so "Host : x" is refused for its space and ": x"
        // for its empty name.
        if (colon < 0 || !isToken(line.first(colon)))
            return refused(400, "a header line has no name, or a name that is not a token");
        const QByteArrayView name = line.first(colon);
        const QByteArrayView value = line.sliced(colon + 1).trimmed();
        if (hasControlCharacter(value, false))
            return refused(400, "a header value holds control characters");
        if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
            return refused(400, "a request body is not accepted");
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            bool number = !value.isEmpty();
            for (const char c : value)
                number = number && isDigit(c);
            if (!number)
                return refused(400, "Content-Length is not a number");
            if (value.toByteArray().toULongLong() != 0 || value.size() > 20)
                return refused(400, "a request body is not accepted");
        }
        if (name.compare("Connection", Qt::CaseInsensitive) == 0)
            for (const QByteArray &option : value.toByteArray().split(','))
                if (option.trimmed().compare("close", Qt::CaseInsensitive) == 0)
                    request.keepAlive = false;
    }
    // The views in lines end here; the request holds copies. What stays in the buffer begins the
    // next pipelined request.
    buffer.remove(0, end);
    return result;
}

} // namespace TVL
