// The metrics endpoint's request framing: whole requests out of bytes that come in any pieces,
// the connection's fate (keep-alive, HTTP/1.0, Connection: close), pipelined requests one at a
// time, and every malformed or oversized head refused with its status, holding no more than
// the bound.

#include "service/HttpRequestParser.h"

#include <QTest>

using TVL::HttpRequestParser;
using Outcome = HttpRequestParser::Outcome;

// Checks how HttpRequestParser cuts a byte stream into requests. Bytes go in through append() and
// next() then answers Incomplete, Request or Refused; a taken request leaves the buffer, so
// calling next() again moves on to the one behind it. The table-driven test runs its rows through
// feed(), while the others drive a parser by hand to choose where the bytes are split or to look
// at the buffer between calls. Outcome is declared as a metatype because it is a column type in
// that table.
Q_DECLARE_METATYPE(HttpRequestParser::Outcome)

namespace {

// Feeds bytes as a connection would, at most room() at a time, and takes a request as soon as
// one is whole; stops at the first request or refusal.
HttpRequestParser::Result feed(HttpRequestParser &parser, QByteArray bytes)
{
    // Passing bytes by value lets the loop eat its own copy. The body runs once even for empty
    // input, so result comes from a real next() call. The loop relies on a full parser not
    // answering Incomplete: with room() at 0 nothing more would be taken and bytes would never
    // shrink.
    HttpRequestParser::Result result;
    do {
        const qsizetype taken = std::min(parser.room(), bytes.size());
        parser.append(bytes.first(taken));
        bytes.remove(0, taken);
        result = parser.next();
    } while (result.outcome == Outcome::Incomplete && !bytes.isEmpty());
    return result;
}

} // namespace

class tst_HttpRequestParser : public QObject
{
    Q_OBJECT

private slots:
    void oneRequest_data();
    void oneRequest();
    void anyCutGivesTheSameRequest();
    void pipelinedRequestsComeOneAtATime();
    void anEndlessHeadIsRefusedAtTheBound();
};

void tst_HttpRequestParser::oneRequest_data()
{
    // Values in a row are streamed in the order of these columns. Status is 0 unless the row is
    // refused.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<bool>("keepAlive");

    const QByteArray host = "Host: 127.0.0.1:9362\r\n";
    QTest::newRow("HTTP/1.1 keeps the connection")
        << "GET /metrics HTTP/1.1\r\n" + host + "\r\n"
        << Outcome::Request << 0 << QByteArray("/metrics") << true;
    QTest::newRow("Connection: close")
        << "GET /metrics HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"
        << Outcome::Request << 0 << QByteArray("/metrics") << false;
    // The option is one item of a comma-separated list and differs in case, so comparing the whole
    // value with "close" would miss it. The row also has no Host header and is still framed.
    QTest::newRow("Connection options, any case")
        << QByteArray("GET /metrics HTTP/1.1\r\nconnection: TE, Close\r\n\r\n") << Outcome::Request
        << 0 << QByteArray("/metrics") << false;
    QTest::newRow("HTTP/1.0 ends the connection")
        << QByteArray("GET /metrics HTTP/1.0\r\n\r\n") << Outcome::Request << 0
        << QByteArray("/metrics") << false;
    QTest::newRow("HTTP/1.0 with keep-alive still ends it")
        << QByteArray("GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n") << Outcome::Request
        << 0 << QByteArray("/metrics") << false;
    // A lone \n ends a line, and the head, just as \r\n does. The query string stays part of the
    // target.
    QTest::newRow("bare line feeds") << QByteArray("GET /metrics?x=1 HTTP/1.1\nHost: a\n\n")
                                     << Outcome::Request << 0 << QByteArray("/metrics?x=1") << true;
    QTest::newRow("empty lines before the request line")
        << QByteArray("\r\n\r\nGET / HTTP/1.1\r\n\r\n") << Outcome::Request << 0 << QByteArray("/")
        << true;
    QTest::newRow("Content-Length 0") << QByteArray("GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                                      << Outcome::Request << 0 << QByteArray("/") << true;
    // The request line takes 16 bytes with its line end, "X: " 3 and the closing \r\n\r\n 4, so 23
    // plus 8169 letters make 8192. The closing empty line counts towards the limit.
    QTest::newRow("a head of exactly 8192 bytes")
        << "GET / HTTP/1.1\r\nX: " + QByteArray(8192 - 23, 'a') + "\r\n\r\n"
        << Outcome::Request << 0 << QByteArray("/") << true;
    QTest::newRow("other methods are framed too")
        << QByteArray("DELETE /metrics HTTP/1.1\r\n\r\n") << Outcome::Request << 0
        << QByteArray("/metrics") << true;

    QTest::newRow("head not ended")
        << "GET /metrics HTTP/1.1\r\n" + host << Outcome::Incomplete << 0 << QByteArray() << false;
    QTest::newRow("request line only, not ended")
        << QByteArray("GET /metrics HTTP/1.1") << Outcome::Incomplete << 0 << QByteArray() << false;

    // oneRequest() returns before it compares target and keepAlive for a refusal, so the last two
    // values are only there to fill the row.
    const auto refusal = [](const char *name, const QByteArray &bytes, int status) {
        QTest::newRow(name) << bytes << Outcome::Refused << status << QByteArray() << false;
    };
    refusal("two words", "GET /metrics\r\n\r\n", 400);
    refusal("four words", "GET /metrics HTTP/1.1 extra\r\n\r\n", 400);
    refusal("double space", "GET  /metrics HTTP/1.1\r\n\r\n", 400);
    refusal("method not a token", "G(T /metrics HTTP/1.1\r\n\r\n", 400);
    // The escape stops after 01 because r is not a hex digit; a letter from a to f in its place
    // would be read as part of it.
    refusal("control character in the target", "GET /met\x01rics HTTP/1.1\r\n\r\n", 400);
    refusal("not HTTP", "GET /metrics FTP/1.1\r\n\r\n", 400);
    // A well-formed HTTP version with another major number gets 505, while the foreign protocol
    // name in the row above is a plain 400.
    refusal("HTTP/2.0", "GET /metrics HTTP/2.0\r\n\r\n", 505);
    refusal("HTTP/0.9", "GET /metrics HTTP/0.9\r\n\r\n", 505);
    refusal("header without a colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", 400);
    refusal("space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400);
    refusal("empty header name", "GET / HTTP/1.1\r\n: a\r\n\r\n", 400);
    refusal("folded header", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", 400);
    refusal("bare CR in a value", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", 400);
    // The header alone decides: a length of 5 is refused although the five bytes are there,
    // whereas the length of 0 further up passes.
    refusal("a body by length", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 400);
    refusal("a length that is not a number", "GET / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", 400);
    refusal("a negative length", "GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400);
    refusal("a chunked body", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400);
    // One letter more than the longest accepted head. Once 8192 bytes are buffered the last \n is
    // still missing, so the head counts as too long.
    refusal("a head of 8193 bytes",
        "GET / HTTP/1.1\r\nX: " + QByteArray(8193 - 23, 'a') + "\r\n\r\n", 431);
}

void tst_HttpRequestParser::oneRequest()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Outcome, outcome);
    QFETCH(int, status);
    QFETCH(QByteArray, target);
    QFETCH(bool, keepAlive);

    HttpRequestParser parser;
    const HttpRequestParser::Result result = feed(parser, bytes);
    QCOMPARE(result.outcome, outcome);
    QCOMPARE(result.status, status);
    QVERIFY(parser.buffered() <= HttpRequestParser::MaximumHeadBytes);
    if (outcome == Outcome::Refused)
        QVERIFY(!result.reason.isEmpty());
    if (outcome != Outcome::Request)
        return;
    QCOMPARE(result.request.target, target);
    QCOMPARE(result.request.keepAlive, keepAlive);
    // The expected method is worked out from the input. Without trimmed(), the row that starts
    // with empty lines would give "\r\n\r\nGET" as its first piece.
    QCOMPARE(result.request.method, bytes.trimmed().split(' ').first());
    // Rows that get this far hold exactly one request, so a leftover byte would mean that the end
    // of the head was put in the wrong place.
    QCOMPARE(parser.buffered(), 0);
}

void tst_HttpRequestParser::anyCutGivesTheSameRequest()
{
    const QByteArray bytes = "GET /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    // There are 53 bytes, so cut runs from 0, where an empty append must still give Incomplete, to
    // 53, where the request is whole at once. Cuts 50 to 52 fall inside the closing \r\n\r\n,
    // where a search for the end could lose track between calls.
    for (qsizetype cut = 0; cut <= bytes.size(); ++cut) {
        HttpRequestParser parser;
        parser.append(bytes.first(cut));
        const HttpRequestParser::Result first = parser.next();
        QCOMPARE(first.outcome, cut == bytes.size() ? Outcome::Request : Outcome::Incomplete);
        if (cut == bytes.size())
            continue;
        parser.append(bytes.sliced(cut));
        // Succeeds only if the earlier Incomplete neither dropped nor consumed the first piece.
        const HttpRequestParser::Result whole = parser.next();
        QCOMPARE(whole.outcome, Outcome::Request);
        QCOMPARE(whole.request.target, "/metrics");
        QCOMPARE(whole.request.keepAlive, false);
    }
}

void tst_HttpRequestParser::pipelinedRequestsComeOneAtATime()
{
    HttpRequestParser parser;
    parser.append("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nConnection: close\r\n\r\nGET /c");
    const HttpRequestParser::Result a = parser.next();
    QCOMPARE(a.outcome, Outcome::Request);
    QCOMPARE(a.request.target, "/a");
    QVERIFY(a.request.keepAlive);
    const HttpRequestParser::Result b = parser.next();
    QCOMPARE(b.outcome, Outcome::Request);
    QCOMPARE(b.request.target, "/b");
    QVERIFY(!b.request.keepAlive);
    // The close asked for by /b does not stop the parser from looking at what follows; acting on
    // keepAlive is up to the caller. The six bytes of "GET /c" stay buffered as the start of a
    // third request.
    QCOMPARE(parser.next().outcome, Outcome::Incomplete);
    QCOMPARE(parser.buffered(), 6);
    parser.append(" HTTP/1.1\r\n\r\n");
    QCOMPARE(parser.next().request.target, "/c");
}

void tst_HttpRequestParser::anEndlessHeadIsRefusedAtTheBound()
{
    // A header line that never ends, as an attacker sends it: taken only up to the bound.
    HttpRequestParser parser;
    parser.append("GET /metrics HTTP/1.1\r\nX-Endless: ");
    const QByteArray chunk(1000, 'a');
    HttpRequestParser::Result result;
    int rounds = 0;
    // The cap of 100 keeps a parser that never refuses from looping forever. The opening is 34
    // bytes, eight chunks bring it to 8034 and the ninth is cut to 158 to fill 8192; the next call
    // refuses with rounds at 9, just under the check below.
    while ((result = parser.next()).outcome == Outcome::Incomplete && rounds++ < 100)
        parser.append(chunk.first(std::min(parser.room(), chunk.size())));
    QCOMPARE(result.outcome, Outcome::Refused);
    QCOMPARE(result.status, 431);
    // Refusing leaves the bytes in place, so the buffer is still exactly full.
    QCOMPARE(parser.buffered(), HttpRequestParser::MaximumHeadBytes);
    QCOMPARE(parser.room(), 0);
    QVERIFY(rounds < 10);
}

// Runs on QCoreApplication, so no display is needed. The moc include has to follow because the
// Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(tst_HttpRequestParser)
#include "tst_httprequestparser.moc"
