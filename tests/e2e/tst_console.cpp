// The web console of the real binary over loopback: nothing without a login, the login and its
// limit, the CSRF token of actions, the headers of every answer, the overview against the
// status report, TLS, the token file and --console-token, and the live updates of a WebSocket
// client, fast ones and a slow one.

#include "ServiceProcess.h"
#include "TestRadio.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTest>
#include <QWebSocket>

#include <sys/socket.h>
#include <sys/stat.h>

namespace {

// What request() could read of an HTTP answer. A failed connection or handshake leaves it as
// constructed, so a test can tell "no answer" from a refusal by the status.
struct Reply
{
    // Stays 0 until a whole header block has arrived; the TLS case relies on this to show that
    // plain HTTP gets no answer.
    int status = 0;
    // Header names in lower case.
    QMap<QByteArray, QByteArray> headers;
    // Filled once as many bytes as Content-Length names have arrived. An answer cut short keeps
    // its status and headers but has an empty body.
    QByteArray body;
    // A body that is not a JSON object gives an empty object, so a field looked up in it reads as
    // an empty string, 0 or false rather than failing by itself.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// One request on a connection of its own, read to the end of its answer.
Reply request(quint16 port, const QByteArray &method, const QByteArray &path,
    const QList<QPair<QByteArray, QByteArray>> &headers = {}, const QByteArray &body = {},
    bool tls = false)
{
    // One socket type serves both cases: with connectToHost() a QSslSocket stays unencrypted and
    // behaves as a plain TCP socket.
    QSslSocket socket;
    Reply reply;
    if (tls) {
        // The certificate of the TLS case is self-signed, so verifying the peer would end the
        // handshake before any request is sent.
        socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        if (!socket.waitForEncrypted(5000))
            return reply;
    } else {
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(5000))
            return reply;
    }
    // Content-Length is sent even when it is 0, so the end of the request is plain whether or not
    // there is a body. The caller's headers follow these.
    QByteArray head = method + ' ' + path
        + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    for (const auto &[name, value] : headers)
        head += name + ": " + value + "\r\n";
    socket.write(head + "\r\n" + body);
    QByteArray received;
    // Index of the blank line that ends the headers, -1 until it has come; length is set in the
    // same step and is not used before.
    qsizetype end = -1;
    qsizetype length = -1;
    QElapsedTimer timer;
    timer.start();
    // The 5 s bound the whole answer, not each read. Only blocking waits are used, so the test's
    // own event loop does not run meanwhile.
    while (timer.elapsed() < 5000) {
        // The assignment inside the condition makes the headers be parsed once: as soon as end is
        // 0 or more, later passes skip the block and only wait for the body.
        if (end < 0 && (end = received.indexOf("\r\n\r\n")) >= 0) {
            // Splitting at the line feed leaves a carriage return at the end of the lines, which
            // trimmed() takes off the values below.
            const QList<QByteArray> lines = received.left(end).split('\n');
            // "HTTP/1.1 401 Unauthorized" split at spaces has 401 at index 1; a line without a
            // second word gives 0.
            reply.status = lines.first().split(' ').value(1).toInt();
            for (const QByteArray &line : lines.mid(1)) {
                // The first colon ends the name, so a value with colons of its own, such as a URL
                // with a port, stays whole. A name that comes twice keeps its last value.
                const qsizetype colon = line.indexOf(':');
                reply.headers.insert(
                    line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
            }
            // An answer without Content-Length counts as length 0 and is complete, with an empty
            // body, at the end of its headers.
            length = reply.headers.value("content-length").toLongLong();
        }
        // The 4 is the blank line's "\r\n\r\n". With end at 100 and a length of 20, the answer is
        // complete at 124 bytes and its body starts at 104.
        if (end >= 0 && received.size() >= end + 4 + length) {
            reply.body = received.mid(end + 4, length);
            return reply;
        }
        // 200 ms without data on an open connection just means another pass until the 5 s are
        // over; the loop ends early only when the connection is gone.
        if (!socket.waitForReadyRead(200) && socket.state() != QAbstractSocket::ConnectedState)
            break;
        received += socket.readAll();
    }
    return reply;
}

// "Name: value" lines as a request's headers.
QList<QPair<QByteArray, QByteArray>> headerList(const QByteArray &lines)
{
    QList<QPair<QByteArray, QByteArray>> headers;
    for (const QByteArray &line : lines.split('\n'))
        if (const qsizetype colon = line.indexOf(':'); colon > 0)
            headers.append({ line.left(colon), line.mid(colon + 1).trimmed() });
    return headers;
}

// Lower case, as the console's JSON spells an ESN: 8 bytes become 16 digits. The log spells it in
// upper case, so a search there has to convert it.
QByteArray esnHex(const QByteArray &esn)
{
    return esn.toHex();
}

} // namespace

// Qt Test runs the cases in the order of their declaration, and those that need no settings of
// their own share one service. Radios and sessions of earlier cases are therefore still there:
// cases use ESNs and addresses of their own and compare totals as lower bounds. Cases with other
// settings start a service themselves.
class tst_Console : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void refusedWithoutSession_data();
    void refusedWithoutSession();
    void webSocketRefused_data();
    void webSocketRefused();
    void loginSetsTheSessionAndItsHeaders();
    void actionsNeedTheCsrfToken_data();
    void actionsNeedTheCsrfToken();
    void overviewMatchesTheStatusReport();
    void probeAgainSendsADiscovery();
    void liveUpdateReachesTheWatchingClient();
    void deregisteredRadioIsSentDeregistered();
    void logoutClosesTheSessionsLiveSockets();
    void sessionPushedOutClosesItsLiveSockets();
    void slowClientIsSentResync();
    void liveClientOutlastsTheIdleTimeout();
    void wrongTokensAreRefusedAndLimited();
    void servedOverTlsWithCertificateAndKey();
    void tokenFileIsPrivateAndPrinted();
    void tokenFileWithWrongModeKeepsTheConsoleClosed();
    void passwordFileReplacesTheToken();
    void noConsoleWithoutPort();
    void cleanupTestCase();

private:
    // Starts a service with the console on; its port, or 0.
    static quint16 startConsole(ServiceProcess &service, const QByteArray &extra = {});
    QByteArray token() const;
    // Logs in: the cookie's "tvl_session=..." and the CSRF token.
    bool login(QByteArray &cookie, QByteArray &csrf);
    // A WebSocket to /api/live with the cookie and an Origin of this console.
    std::unique_ptr<QWebSocket> openLive(const QByteArray &cookie, const QByteArray &origin = {});

    // The shared service, started by initTestCase() and stopped by cleanupTestCase().
    ServiceProcess service;
    // The console's TCP port on the shared service, not to be mixed up with service.port, to which
    // the test radios send their datagrams.
    quint16 port = 0;
};

// Asks for port 0 and reads the port actually taken from the service's own log record. The result
// is 0 both when the service does not start and when it runs without announcing a console, so
// cases that expect a closed console also check the logged reason.
quint16 tst_Console::startConsole(ServiceProcess &process, const QByteArray &extra)
{
    process.configure("consolePort=0\n" + extra);
    if (!process.start())
        return 0;
    static const QRegularExpression record("Console: https?://127\\.0\\.0\\.1:(\\d+)/");
    for (const QString &text : process.records)
        if (const QRegularExpressionMatch match = record.match(text); match.hasMatch())
            return quint16(match.captured(1).toUInt());
    return 0;
}

void tst_Console::initTestCase()
{
    // The radio socket on 127.0.0.1 alone, so that a test radio can take the service's port on
    // an address of its own and receive the probes sent to it.
    port = startConsole(service, "radioAddress=127.0.0.1\nminimumDiscoveryPeriod=1\n");
    // When initTestCase() fails, Qt Test does not run the cases, which would otherwise each fail
    // on port 0.
    QVERIFY(port != 0);
}

QByteArray tst_Console::token() const
{
    // Read from the file on each call, without its line end. If the file cannot be opened the
    // token is empty and the login that uses it fails. It belongs to the shared service; other
    // services' tokens must be read from their own directories.
    QFile file(service.directory() + "/console.token");
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

// Each call opens one more session, which counts towards the most the service keeps. Both results
// are overwritten even if the login fails, so callers must check the return value before using
// them.
bool tst_Console::login(QByteArray &cookie, QByteArray &csrf)
{
    const Reply reply = request(port, "POST", "/api/login", {},
        QJsonDocument(QJsonObject { { "token", QString::fromLatin1(token()) } }).toJson());
    // Keeps "tvl_session=..." and drops the flags after the first semicolon, so the result can be
    // sent back as the value of a Cookie header.
    cookie = reply.headers.value("set-cookie").split(';').first();
    csrf = reply.json().value("csrf").toString().toLatin1();
    return reply.status == 200 && cookie.startsWith("tvl_session=") && !csrf.isEmpty();
}

// Returns before the connection is made: the upgrade goes on in the event loop, so the caller has
// to wait for ConnectedState or for a signal. The caller owns the socket, and destroying it ends
// the connection.
std::unique_ptr<QWebSocket> tst_Console::openLive(
    const QByteArray &cookie, const QByteArray &origin)
{
    auto socket = std::make_unique<QWebSocket>();
    QNetworkRequest upgrade(QUrl(QStringLiteral("ws://127.0.0.1:%1/api/live").arg(port)));
    // An empty cookie sends no Cookie header at all, which is how webSocketRefused() acts as a
    // browser without a session.
    if (!cookie.isEmpty())
        upgrade.setRawHeader("Cookie", cookie);
    upgrade.setRawHeader(
        "Origin", origin.isEmpty() ? "http://127.0.0.1:" + QByteArray::number(port) : origin);
    socket->open(upgrade);
    return socket;
}

void tst_Console::refusedWithoutSession_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    // Lines of "Name: value" that headerList() splits. The status column also chooses which checks
    // the test makes, JSON for 401 or the redirect for 303.
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<int>("status");
    const QByteArray none;

    // The API answers 401; a page sends the browser to the login, keeping where it was going.
    for (const char *path :
        { "/api/overview", "/api/history", "/api/radios?limit=5", "/api/radio?esn=1122334455667788",
            "/api/applications", "/api/log", "/api/session", "/api/live", "/api/nothing" })
        QTest::newRow(path) << QByteArray("GET") << QByteArray(path) << none << 401;
    // The last path is one the other cases read with GET. It too expects 401, so the missing login
    // is reported before anything about the method.
    for (const char *path : { "/api/logout", "/api/probing", "/api/radio/probe", "/api/overview" })
        QTest::newRow(QByteArray("POST ").append(path).constData())
            << QByteArray("POST") << QByteArray(path) << none << 401;
    // An unknown page redirects as the known ones do, so without a login the answer does not tell
    // which pages exist.
    for (const char *path : { "/", "/radios", "/radio?esn=1122334455667788", "/applications",
             "/log", "/static/chart.js", "/static/overview.js", "/nothing" })
        QTest::newRow(path) << QByteArray("GET") << QByteArray(path) << none << 303;
    QTest::newRow("DELETE /api/overview")
        << QByteArray("DELETE") << QByteArray("/api/overview") << none << 401;
    // 64 characters is the length of a real session value, as loginSetsTheSessionAndItsHeaders()
    // checks, so the cookie has the right form and names no session.
    QTest::newRow("a made-up cookie") << QByteArray("GET") << QByteArray("/api/overview")
                                      << "Cookie: tvl_session=" + QByteArray(64, 'a') << 401;
    // The WebSocket: refused before the upgrade, with the same answer.
    const QByteArray upgrade = "Upgrade: websocket\nConnection: Upgrade\nSec-WebSocket-Version: "
                               "13\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";
    // The handshake is sent as an ordinary request, so request() can read the status of the
    // refusal, which QWebSocket would not hand out as a plain answer.
    QTest::newRow("WebSocket /api/live")
        << QByteArray("GET") << QByteArray("/api/live") << upgrade << 401;
    QTest::newRow("WebSocket /api/live, made-up cookie")
        << QByteArray("GET") << QByteArray("/api/live")
        << upgrade + "\nCookie: tvl_session=" + QByteArray(64, 'a') << 401;
}

void tst_Console::refusedWithoutSession()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, headers);
    QFETCH(int, status);
    // The same body goes with all rows. It has the form that /api/probing takes, so that row is
    // refused for want of a session and not for its content.
    const Reply reply = request(port, method, path, headerList(headers), "{\"paused\":true}");
    QCOMPARE(reply.status, status);
    // The path comes back percent-encoded except for its slashes: "/radio?esn=1122334455667788" is
    // expected as "/login?next=/radio%3Fesn%3D1122334455667788", so its query is not taken for
    // part of the login page's own.
    if (status == 401)
        QCOMPARE(reply.json().value("error").toString(), QStringLiteral("login required"));
    else
        QCOMPARE(reply.headers.value("location"),
            "/login?next=" + QUrl::toPercentEncoding(QString::fromLatin1(path), "/"));
    // Checked for both kinds of refusal, the JSON one and the redirect.
    QCOMPARE(reply.headers.value("content-security-policy"),
        QByteArray("default-src 'self'; frame-ancestors 'none'"));
}

void tst_Console::webSocketRefused_data()
{
    QTest::addColumn<QByteArray>("path");
    // "self" stands for this console's own origin, filled in by the test; an empty value means
    // that no Origin header is sent.
    QTest::addColumn<QByteArray>("origin");
    QTest::addColumn<int>("status");
    QTest::newRow("another site's page")
        << QByteArray("/api/live") << QByteArray("http://evil.example") << 403;
    QTest::newRow("no Origin") << QByteArray("/api/live") << QByteArray() << 403;
    // The origin is right here, so the 404 can only come from the path.
    QTest::newRow("another path") << QByteArray("/api/overview") << QByteArray("self") << 404;
}

// With a session, the upgrade is still refused from a page that is not this console's, or
// anywhere but /api/live.
void tst_Console::webSocketRefused()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, origin);
    QFETCH(int, status);
    QByteArray cookie, csrf;
    // With a valid session the refusal cannot come from the login check, which leaves the origin
    // and the path as the reasons under test.
    QVERIFY(login(cookie, csrf));
    QByteArray lines = "Upgrade: websocket\nConnection: Upgrade\nSec-WebSocket-Version: 13\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\nCookie: "
        + cookie;
    if (origin == "self")
        origin = "http://127.0.0.1:" + QByteArray::number(port);
    if (!origin.isEmpty())
        lines += "\nOrigin: " + origin;
    // A refused upgrade is an ordinary HTTP answer with a Content-Length, so request() can read it
    // to its end.
    const Reply reply = request(port, "GET", path, headerList(lines));
    QCOMPARE(reply.status, status);
    QVERIFY(!reply.json().value("error").toString().isEmpty());

    // A browser's WebSocket without the cookie never opens.
    const auto socket = openLive({});
    // openLive() has only begun to connect; the spy is in place before wait() runs the event loop
    // in which the refusal arrives.
    QSignalSpy failed(socket.get(), &QWebSocket::disconnected);
    QVERIFY(failed.wait(5000));
    QVERIFY(socket->state() != QAbstractSocket::ConnectedState);
}

void tst_Console::loginSetsTheSessionAndItsHeaders()
{
    // Sent by hand rather than with login(), which keeps only the first part of the cookie, while
    // this case needs its flags and the other headers.
    const Reply reply = request(port, "POST", "/api/login", {},
        QJsonDocument(QJsonObject { { "token", QString::fromLatin1(token()) } }).toJson());
    QCOMPARE(reply.status, 200);
    const QList<QByteArray> cookie = reply.headers.value("set-cookie").split(';');
    QVERIFY(cookie.first().startsWith("tvl_session="));
    // 12 characters of "tvl_session=" and 64 of session value.
    QCOMPARE(cookie.first().size(), qsizetype(12 + 64));
    QList<QByteArray> flags;
    for (const QByteArray &flag : cookie.mid(1))
        flags.append(flag.trimmed());
    // Compared in order and as a whole: over plain HTTP there must be no Secure flag, which the
    // TLS case expects at the end.
    QCOMPARE(flags, (QList<QByteArray> { "HttpOnly", "SameSite=Strict", "Path=/" }));
    QCOMPARE(reply.headers.value("cache-control"), QByteArray("no-store"));
    QCOMPARE(reply.headers.value("x-content-type-options"), QByteArray("nosniff"));
    QCOMPARE(reply.headers.value("referrer-policy"), QByteArray("no-referrer"));

    // The session opens what was closed, and tells the page its CSRF token again.
    const Reply session = request(port, "GET", "/api/session", { { "Cookie", cookie.first() } });
    QCOMPARE(session.status, 200);
    // The token belongs to the session and is not made anew for each answer, so a page loaded
    // again can go on with it.
    QCOMPARE(session.json().value("csrf"), reply.json().value("csrf"));
    const Reply chart = request(port, "GET", "/static/chart.js", { { "Cookie", cookie.first() } });
    QCOMPARE(chart.status, 200);
    // A lower bound rather than the exact size: enough to tell the real script from an error page
    // or a cut answer, without breaking when the script changes.
    QVERIFY(chart.body.size() > 100000);
    // The no-store of the login's answer must not be put on static files, or the browser would
    // fetch this large script again for each page.
    QVERIFY(!chart.headers.contains("cache-control"));
    QCOMPARE(chart.headers.value("content-security-policy"),
        QByteArray("default-src 'self'; frame-ancestors 'none'"));

    // A logout ends the session.
    const Reply logout = request(port, "POST", "/api/logout",
        { { "Cookie", cookie.first() },
            { "X-CSRF-Token", reply.json().value("csrf").toString().toLatin1() } });
    QCOMPARE(logout.status, 200);
    QCOMPARE(request(port, "GET", "/api/session", { { "Cookie", cookie.first() } }).status, 401);
}

void tst_Console::actionsNeedTheCsrfToken_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("token");
    QTest::addColumn<int>("status");
    // Values of the token column. The test function is outside this scope and compares with the
    // numbers, 1 for Wrong and 2 for Right, so the order here must not change.
    enum { None, Wrong, Right };
    // Each action gets two rows, without a token and with a wrong one, and both expect 403. The
    // bodies are well formed, so the token is what the refusal is about.
    for (const auto &[path, body] : { std::pair { "/api/probing", "{\"paused\":false}" },
             std::pair { "/api/radio/probe", "{\"esn\":\"00000000000000aa\"}" },
             std::pair { "/api/logout", "{}" } }) {
        QTest::newRow(QByteArray(path).append(" without").constData())
            << QByteArray(path) << QByteArray(body) << int(None) << 403;
        QTest::newRow(QByteArray(path).append(" wrong").constData())
            << QByteArray(path) << QByteArray(body) << int(Wrong) << 403;
    }
    // With the right token the answers differ by what the action finds: 200 for done, 404 for a
    // well-formed ESN no radio has, 400 for text that is no ESN. The last two show that the
    // request got past the token check.
    QTest::newRow("probing right")
        << QByteArray("/api/probing") << QByteArray("{\"paused\":false}") << int(Right) << 200;
    QTest::newRow("probe of an unknown radio, right")
        << QByteArray("/api/radio/probe") << QByteArray("{\"esn\":\"00000000000000aa\"}")
        << int(Right) << 404;
    // Two digits where an ESN has 16.
    QTest::newRow("probe of no ESN, right")
        << QByteArray("/api/radio/probe") << QByteArray("{\"esn\":\"12\"}") << int(Right) << 400;
}

void tst_Console::actionsNeedTheCsrfToken()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);
    QFETCH(int, token);
    QFETCH(int, status);
    QByteArray cookie, csrf;
    // Each row logs in anew, so a row that ended its session could not affect the next one.
    QVERIFY(login(cookie, csrf));
    QList<QPair<QByteArray, QByteArray>> headers { { "Cookie", cookie } };
    // The wrong token has the right length and differs in its content alone.
    if (token == 1)
        headers.append({ "X-CSRF-Token", QByteArray(csrf.size(), '0') });
    else if (token == 2)
        headers.append({ "X-CSRF-Token", csrf });
    const Reply reply = request(port, "POST", path, headers, body);
    QCOMPARE(reply.status, status);
    // Missing and wrong tokens get the same text, so the answer does not tell them apart.
    if (status == 403)
        QCOMPARE(
            reply.json().value("error").toString(), QStringLiteral("missing or wrong CSRF token"));
    // A refused logout leaves the session open.
    QCOMPARE(request(port, "GET", "/api/session", { { "Cookie", cookie } }).status,
        path == "/api/logout" && status == 200 ? 401 : 200);
}

void tst_Console::overviewMatchesTheStatusReport()
{
    // Each from an address of its own: a registration from a held address takes it over.
    for (quint32 i = 1; i <= 5; ++i) {
        TestRadio radio(QStringLiteral("127.0.0.%1").arg(20 + i), service.port);
        radio.send(TestRadio::registration(TestRadio::numberedEsn(0x30, i), { 1 }));
        QVERIFY(radio.receive().isValid());
    }
    QByteArray cookie, csrf;
    QVERIFY(login(cookie, csrf));
    // Taken before the status report, with nothing sent by the test's radios in between, so that
    // both describe the same registry.
    const QJsonObject overview
        = request(port, "GET", "/api/overview", { { "Cookie", cookie } }).json();

    QProcess status;
    // The second process gets the service's environment, so that it reports on this service and
    // not on another one of the machine.
    status.setProcessEnvironment(service.process.processEnvironment());
    status.start(TAVELLE_BINARY, { "--status", "--json" });
    QVERIFY(status.waitForFinished(20000));
    const QJsonObject report = QJsonDocument::fromJson(status.readAllStandardOutput()).object();
    const QJsonObject radios = report.value("radios").toObject();
    // Without this a failed report would go unnoticed for a while: a missing number reads as 0 and
    // would equal another missing one.
    QVERIFY(!radios.isEmpty());
    const QJsonObject counts = overview.value("counts").toObject();
    QCOMPARE(counts.value("Registered").toInteger(), radios.value("registered").toInteger());
    QCOMPARE(counts.value("Unconfirmed").toInteger(), radios.value("unconfirmed").toInteger());
    QCOMPARE(counts.value("Lost").toInteger(), radios.value("lost").toInteger());
    QCOMPARE(overview.value("radios").toInteger(), radios.value("total").toInteger());
    // At least five, not exactly five, since radios of other cases may still be registered with
    // the shared service.
    QVERIFY(overview.value("radios").toInteger() >= 5);
    QCOMPARE(overview.value("applications").toInteger(),
        report.value("applicationsConnected").toInteger());
    QCOMPARE(overview.value("paused").toBool(),
        report.value("discovery").toObject().value("paused").toBool());
    QCOMPARE(overview.value("store").toObject().value("location").toString(),
        report.value("database").toObject().value("path").toString());
    // The status report lists the console among the listeners.
    const QJsonObject console = report.value("listeners").toObject().value("console").toObject();
    QCOMPARE(console.value("port").toInteger(), qint64(port));
    QCOMPARE(console.value("bound").toBool(), true);
}

void tst_Console::probeAgainSendsADiscovery()
{
    // The probe goes to the radio's address at the service's port, where the radio listens.
    TestRadio radio("127.0.0.3", service.port);
    QUdpSocket probed;
    QVERIFY(probed.bind(QHostAddress("127.0.0.3"), service.port));
    const QByteArray esn = TestRadio::numberedEsn(0x40, 1);
    radio.send(TestRadio::registration(esn, { 1 }));
    QVERIFY(radio.receive().isValid());
    QByteArray cookie, csrf;
    QVERIFY(login(cookie, csrf));
    const QByteArray body = "{\"esn\":\"" + esnHex(esn) + "\"}";
    QCOMPARE(request(port, "POST", "/api/radio/probe", { { "Cookie", cookie } }, body).status, 403);
    // No datagram within 500 ms: the refused request must have had no effect besides its 403. It
    // also makes sure that the datagram read further down belongs to the accepted request.
    QVERIFY(!probed.waitForReadyRead(500));
    const Reply reply = request(
        port, "POST", "/api/radio/probe", { { "Cookie", cookie }, { "X-CSRF-Token", csrf } }, body);
    // 202 says the probe is accepted, not that it has been sent, hence the wait of up to 10 s for
    // it.
    QCOMPARE(reply.status, 202);
    // The probe may have come while request() was still waiting for its answer. waitForReadyRead()
    // reports new arrivals, so what is already pending is asked for first.
    QVERIFY(probed.hasPendingDatagrams() || probed.waitForReadyRead(10000));
    const QNetworkDatagram discovery = probed.receiveDatagram();
    // The datagram is 16 bytes long and carries the ESN in bytes 5 to 12.
    QCOMPARE(discovery.data().size(), 16);
    QCOMPARE(discovery.data().mid(5, 8), esn);
}

void tst_Console::liveUpdateReachesTheWatchingClient()
{
    QByteArray cookie, csrf;
    QVERIFY(login(cookie, csrf));
    const QByteArray esn = TestRadio::numberedEsn(0x50, 1);
    const auto socket = openLive(cookie);
    // QTRY runs the event loop while it waits, without which the handshake started by openLive()
    // would not proceed.
    QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::ConnectedState, 5000);
    QList<QJsonObject> updates;
    // All updates are kept, because the radio's row and its log record may come in different ones.
    connect(
        socket.get(), &QWebSocket::textMessageReceived, this, [&updates](const QString &message) {
            updates.append(QJsonDocument::fromJson(message.toUtf8()).object());
        });
    socket->sendTextMessage(
        QString::fromLatin1("{\"watch\":[\"" + esnHex(esn) + "\"],\"log\":true}"));
    // The watch is taken before the radio comes.
    QTRY_VERIFY_WITH_TIMEOUT(!updates.isEmpty(), 3000);
    // The first update shows that the stream runs, not that the watch has been read; the pause
    // gives the service time to take it before the radio registers.
    QTest::qWait(200);

    TestRadio radio("127.0.0.4", service.port);
    QElapsedTimer sent;
    sent.start();
    radio.send(TestRadio::registration(esn, { 1 }));
    // Looks through all updates so far rather than the last one, as further updates without the
    // row may follow it.
    const auto rowArrived = [&updates, &esn] {
        for (const QJsonObject &update : updates)
            for (const QJsonValue &row : update.value("radios").toArray())
                if (row.toObject().value("esn").toString() == QString::fromLatin1(esnHex(esn)))
                    return true;
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(rowArrived(), 1000);
    qInfo("The registration reached the client after %lld ms", sent.elapsed());
    const QJsonObject last = updates.last();
    QCOMPARE(last.value("type").toString(), QStringLiteral("update"));
    QVERIFY(last.value("overview").toObject().value("counts").toObject().contains("Registered"));
    // The log is followed: the registration's record came too.
    bool logged = false;
    // Not waited for: the record has to be in an update that came no later than the one in which
    // the row was seen.
    for (const QJsonObject &update : updates)
        for (const QJsonValue &record : update.value("log").toArray())
            logged = logged
                || record.toObject().value("text").toString().contains(
                    QString::fromLatin1(esnHex(esn).toUpper()));
    QVERIFY(logged);
    // At most 10 a second.
    updates.clear();
    // Ten a second for 2 s are 20 updates, and one more may fall on the edge of the window, which
    // gives the 21 allowed.
    QTest::qWait(2000);
    QVERIFY2(updates.size() <= 21, qPrintable(QString::number(updates.size())));
}

// A radio whose only registration goes leaves the registry, yet the page that shows it is told
// that it went: its row comes once more, Deregistered.
void tst_Console::deregisteredRadioIsSentDeregistered()
{
    QByteArray cookie, csrf;
    QVERIFY(login(cookie, csrf));
    const QByteArray esn = TestRadio::numberedEsn(0x51, 1);
    TestRadio radio("127.0.0.5", service.port);
    radio.send(TestRadio::registration(esn, { 1 }));
    // The radio is registered and answered before the live socket opens, so that the registration
    // itself brings no row that would be counted below.
    QVERIFY(!radio.receive(3000).data().isEmpty());
    const auto socket = openLive(cookie);
    QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::ConnectedState, 5000);
    QList<QJsonObject> rows;
    connect(
        socket.get(), &QWebSocket::textMessageReceived, this, [&rows, &esn](const QString &text) {
            const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
            for (const QJsonValue &row : message.value("radios").toArray())
                if (row.toObject().value("esn").toString() == QString::fromLatin1(esnHex(esn)))
                    rows.append(row.toObject());
        });
    // Counts all messages, since rows holds only those about this radio and is expected to stay
    // empty until it deregisters.
    int messages = 0;
    connect(socket.get(), &QWebSocket::textMessageReceived, this, [&messages] { ++messages; });
    socket->sendTextMessage(QString::fromLatin1("{\"watch\":[\"" + esnHex(esn) + "\"]}"));
    QTRY_VERIFY_WITH_TIMEOUT(messages > 0, 3000);
    QTest::qWait(200);

    radio.send(TestRadio::deregistration(esn));
    // Exactly one row: one sent merely because the watch was taken would make two and fail here.
    QTRY_COMPARE_WITH_TIMEOUT(rows.size(), 1, 2000);
    const QJsonObject row = rows.first();
    QCOMPARE(row.value("state").toString(), QStringLiteral("Deregistered"));
    // The address goes with the registration, while the services of the last record are still
    // sent, as checked next.
    QVERIFY(row.value("address").isNull());
    // The record it had: its SUID and services stay readable on the page.
    QCOMPARE(row.value("services").toArray(), QJsonArray { QStringLiteral("1") });
    // Once, not on every update after: the radio is gone.
    QTest::qWait(1200);
    // The 1200 ms leave room for several further updates, any of which would add a row if the
    // radio were still reported.
    QCOMPARE(rows.size(), 1);
}

// Logging out ends the session's live stream at once, in every tab of it; another session's
// stays open.
void tst_Console::logoutClosesTheSessionsLiveSockets()
{
    QByteArray cookie, csrf, otherCookie, otherCsrf;
    QVERIFY(login(cookie, csrf));
    QVERIFY(login(otherCookie, otherCsrf));
    // Two sockets with one cookie stand for two tabs of the same browser session.
    const auto first = openLive(cookie);
    const auto second = openLive(cookie);
    const auto other = openLive(otherCookie);
    // All three must be open before the logout. One still in its handshake would be refused for
    // its dead cookie, not closed by the logout.
    for (QWebSocket *socket : { first.get(), second.get(), other.get() })
        QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::ConnectedState, 5000);
    QCOMPARE(
        request(port, "POST", "/api/logout", { { "Cookie", cookie }, { "X-CSRF-Token", csrf } })
            .status,
        200);
    for (QWebSocket *socket : { first.get(), second.get() }) {
        QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, 2000);
        QCOMPARE(socket->closeCode(), QWebSocketProtocol::CloseCodeNormal);
    }
    // Gives a closing of the wrong socket time to arrive before the other session's is found still
    // open.
    QTest::qWait(300);
    QCOMPARE(other->state(), QAbstractSocket::ConnectedState);
}

// A session that ends without a logout, here the least recently used one pushed out by logins
// past the most kept, closes its live pages as a logout does: they would otherwise go on
// streaming on a session that no longer is.
void tst_Console::sessionPushedOutClosesItsLiveSockets()
{
    QByteArray cookie, csrf;
    QVERIFY(login(cookie, csrf));
    const auto socket = openLive(cookie);
    QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::ConnectedState, 5000);
    QByteArray newest, newestCsrf;
    // At most 64 sessions are kept.
    for (int i = 0; i < 63; ++i)
        QVERIFY(login(newest, newestCsrf));
    // The first login and these 63 make 64 sessions, as many as are kept. Sessions left by earlier
    // cases were used less recently and are pushed out before this one, so it must still be open
    // here.
    QTest::qWait(300);
    QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
    // The 65th session since the start of this case, which pushes out the first.
    QVERIFY(login(newest, newestCsrf));
    QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, 2000);
    QCOMPARE(socket->closeCode(), QWebSocketProtocol::CloseCodeNormal);
    // The session itself is gone, not just its live stream: the cookie no longer opens the API.
    QCOMPARE(request(port, "GET", "/api/session", { { "Cookie", cookie } }).status, 401);
}

// A client that stops reading is sent resync once its queue passes its bound, and what waited
// for it is dropped rather than kept.
void tst_Console::slowClientIsSentResync()
{
    QByteArray cookie, csrf;
    QVERIFY(login(cookie, csrf));
    constexpr int Radios = 250;
    QByteArray watch = "{\"watch\":[";
    for (int i = 1; i <= Radios; ++i)
        watch += (i > 1 ? ",\"" : "\"") + esnHex(TestRadio::numberedEsn(0x60, quint32(i))) + '"';
    watch += "]}";

    // A client by hand, with a small receive buffer, that never reads after the handshake.
    QTcpSocket socket;
    socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    socket.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(socket.waitForConnected(5000));
    socket.write("GET /api/live HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://127.0.0.1:"
        + QByteArray::number(port) + "\r\nCookie: " + cookie + "\r\n\r\n");
    // peek() leaves the answer in the socket, so looking for the 101 does not start the reading
    // that this client must not do.
    QTRY_VERIFY_WITH_TIMEOUT(socket.peek(12).startsWith("HTTP/1.1 101"), 5000);
    // One masked text frame (mask of zeros) with the watch list.
    QByteArray frame;
    // 0x81 marks a text frame that is the whole message: the final-fragment bit 0x80 with opcode
    // 1.
    frame.append(char(0x81));
    // 0x80 says that the frame is masked, as a client's must be; 126 says that the length follows
    // in two bytes, high byte first. The list has 4761 bytes, too many for the 7-bit form, and is
    // sent as 0x12 0x99.
    frame.append(char(0x80 | 126));
    frame.append(char(watch.size() >> 8));
    frame.append(char(watch.size() & 0xFF));
    frame.append(QByteArray(4, '\0'));
    frame.append(watch);
    socket.write(frame);
    QVERIFY(socket.waitForBytesWritten(5000));
    // Caps what Qt takes from the system. Without it the event loop, which runs in each qWait()
    // below, would go on reading into Qt's own buffer, and the service would see a client that
    // keeps up.
    socket.setReadBufferSize(4096);

    // Every radio changes again and again: each update carries all of them. Unread, the
    // updates fill the system's buffers and then the client's queue in the service.
    std::vector<std::unique_ptr<QUdpSocket>> radios;
    // The sockets stay open for the whole storm, each on an address of its own: were the address
    // shared, each registration would take it over from the radio before.
    for (int i = 1; i <= Radios; ++i) {
        radios.push_back(std::make_unique<QUdpSocket>());
        QVERIFY(radios.back()->bind(QHostAddress(QStringLiteral("127.0.1.%1").arg(i))));
    }
    // Raw bytes of the stream, frame headers included. A server's frames are not masked, so the
    // JSON text can be searched for as it is.
    QByteArray received;
    QElapsedTimer storm;
    storm.start();
    for (int round = 0; storm.elapsed() < 90000 && !received.contains("\"type\":\"resync\"");
         ++round) {
        for (int i = 1; i <= Radios; ++i) {
            QUdpSocket &radio = *radios[size_t(i - 1)];
            // The service alternates, 1 in even rounds and 2 in odd ones, so that each
            // registration changes the radio's record. Repeating the same one might give the
            // client nothing new.
            radio.writeDatagram(TestRadio::registration(TestRadio::numberedEsn(0x60, quint32(i)),
                                    { quint8(1 + round % 2) }),
                QHostAddress::LocalHost, service.port);
            // The answers are thrown away unchecked, just to keep them from piling up in 250
            // sockets.
            while (radio.hasPendingDatagrams())
                radio.receiveDatagram();
        }
        // Sets the pace of the rounds to that of the updates, at most 10 a second, and lets the
        // event loop run.
        QTest::qWait(100);
        // The system holds some megabytes for the connection before the service's queue
        // grows: what came is read only after a long while.
        if (round % 150 == 149) {
            // Comes in rounds 149, 299 and so on, at least 15 s apart. A size of 0 lifts the cap,
            // and reading goes on until the stream pauses for 300 ms, 5 s have passed or resync
            // has been seen; then the cap is put back and the client is slow again.
            socket.setReadBufferSize(0);
            QElapsedTimer reading;
            reading.start();
            while (reading.elapsed() < 5000 && socket.waitForReadyRead(300)
                && !received.contains("\"type\":\"resync\""))
                received += socket.readAll();
            socket.setReadBufferSize(4096);
        }
    }
    // Stricter than the search in the loop: the message must be this whole object, with no other
    // field.
    QVERIFY2(received.contains("{\"type\":\"resync\"}"),
        qPrintable(QStringLiteral("%1 bytes received").arg(received.size())));
    // It stays connected, to go on once it has caught up.
    QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
}

// An idle HTTP connection is closed after 30 s; a WebSocket, whose page may stay open for days,
// is not.
void tst_Console::liveClientOutlastsTheIdleTimeout()
{
    QByteArray cookie, csrf;
    QVERIFY(login(cookie, csrf));
    const auto socket = openLive(cookie);
    QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::ConnectedState, 5000);
    int updates = 0;
    connect(socket.get(), &QWebSocket::textMessageReceived, this, [&updates] { ++updates; });
    // Just past the 30 s after which an idle HTTP connection is closed. The client sends nothing
    // in this time, not even a watch.
    QTest::qWait(32000);
    QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
    // The socket's state alone might lag behind; an update that arrives after the wait shows that
    // the stream still works.
    const int before = updates;
    QTRY_VERIFY_WITH_TIMEOUT(updates > before, 3000);
}

void tst_Console::wrongTokensAreRefusedAndLimited()
{
    // From an address of its own, so that the other cases' logins are not limited.
    const auto attempt = [this](const QByteArray &secret) {
        // Not request(), which cannot choose the address it connects from. The status is returned,
        // or 0 if there was no connection or no answer.
        QTcpSocket socket;
        socket.bind(QHostAddress("127.0.0.9"));
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(5000))
            return 0;
        const QByteArray body = "{\"token\":\"" + secret + "\"}";
        socket.write("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        QByteArray answer;
        // The headers are enough here, as only the status line is used; the rest of the answer
        // goes with the socket.
        while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(5000))
            answer += socket.readAll();
        return answer.split(' ').value(1).toInt();
    };
    // Five wrong tokens are each looked at and refused with 401; the sixth attempt from the same
    // address gets 429.
    for (int i = 0; i < 5; ++i)
        QCOMPARE(attempt(QByteArray(64, 'f')), 401);
    QCOMPARE(attempt(QByteArray(64, 'f')), 429);
    // Limited means unread: the right token too waits for the window to end.
    QCOMPARE(attempt(token()), 429);
    QVERIFY(service.waitForLog("Warning: Console login from 127.0.0.9 refused: wrong token"));
    QVERIFY(service.waitForLog("Warning: Console login from 127.0.0.9 refused unread"));
    // One Warning for the wrong ones, however many: the log's rate limit.
    QCOMPARE(service.countLogged("Console login from 127.0.0.9 refused: wrong token"), 1);
}

void tst_Console::servedOverTlsWithCertificateAndKey()
{
    ServiceProcess secure;
    // The directory has to exist before the service starts, because the certificate and the key
    // are written into it first.
    QDir().mkpath(secure.directory());
    QProcess openssl;
    // A self-signed certificate for one day, with a key written without a passphrase (-nodes), as
    // the console takes only an unencrypted one.
    openssl.start("openssl",
        { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
            "-keyout", secure.directory() + "/console.key", "-out",
            secure.directory() + "/console.pem" });
    QVERIFY(openssl.waitForFinished(30000));
    QCOMPARE(openssl.exitCode(), 0);
    const quint16 securePort
        = startConsole(secure, "consoleCertificate=console.pem\nconsoleKey=console.key\n");
    QVERIFY(securePort != 0);
    QVERIFY(secure.hasLogged(QStringLiteral("Console: https://127.0.0.1:%1/").arg(securePort)));
    // token() reads the shared service's file, so this service's token is read from its own
    // directory.
    QFile file(secure.directory() + "/console.token");
    QVERIFY(file.open(QIODevice::ReadOnly));
    const Reply reply = request(securePort, "POST", "/api/login", {},
        "{\"token\":\"" + file.readAll().trimmed() + "\"}", true);
    QCOMPARE(reply.status, 200);
    // The flag comes last, after those that the plain HTTP login has.
    QVERIFY(reply.headers.value("set-cookie").endsWith("; Secure"));
    // Plain HTTP gets no answer there.
    QCOMPARE(request(securePort, "GET", "/api/overview").status, 0);
    QCOMPARE(secure.terminate(), 0);

    // A key that is not one keeps the console closed, and says why.
    ServiceProcess broken;
    QDir().mkpath(broken.directory());
    // The certificate is the valid one from above, so the key is the one thing that can keep this
    // console closed.
    QFile::copy(secure.directory() + "/console.pem", broken.directory() + "/console.pem");
    QFile key(broken.directory() + "/console.key");
    QVERIFY(key.open(QIODevice::WriteOnly));
    key.write("not a key\n");
    key.close();
    QCOMPARE(startConsole(broken, "consoleCertificate=console.pem\nconsoleKey=console.key\n"),
        quint16(0));
    // The record gives the full path although the setting named the file relative to the service's
    // directory.
    QVERIFY(broken.hasLogged("Error: Console not started: Console key " + broken.directory()
        + "/console.key cannot be read as an unencrypted PEM"));
}

void tst_Console::tokenFileIsPrivateAndPrinted()
{
    const QString path = service.directory() + "/console.token";
    struct stat status
    {
    };
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &status), 0);
    // The mask 07777 takes in the set-ID and sticky bits besides the permissions, so none of those
    // may be set either.
    QCOMPARE(status.st_mode & 07777, mode_t(0600));
    // At least 128 bits, as hex.
    QVERIFY(token().size() >= 32);
    QProcess print;
    print.setProcessEnvironment(service.process.processEnvironment());
    print.start(TAVELLE_BINARY, { "--console-token" });
    QVERIFY(print.waitForFinished(10000));
    QCOMPARE(print.exitCode(), 0);
    // Standard output holds the token and a line end and nothing else, so that it can be passed on
    // to another command.
    QCOMPARE(print.readAllStandardOutput(), token() + '\n');

    // Where no console ever ran there is no token to print, and it says so.
    ServiceProcess fresh;
    // The directory exists and the token file in it does not, so the missing file is what the
    // command reports.
    QDir().mkpath(fresh.directory());
    print.setProcessEnvironment(fresh.process.processEnvironment());
    print.start(TAVELLE_BINARY, { "--console-token" });
    QVERIFY(print.waitForFinished(10000));
    // The failure shows in the exit code, and its text goes to standard error, away from where a
    // caller would read the token.
    QCOMPARE(print.exitCode(), 1);
    QVERIFY(print.readAllStandardError().startsWith("Console token file "
        + QFile::encodeName(fresh.directory()) + "/console.token cannot be read"));
}

void tst_Console::tokenFileWithWrongModeKeepsTheConsoleClosed()
{
    ServiceProcess loose;
    QDir().mkpath(loose.directory());
    QFile file(loose.directory() + "/console.token");
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The content has the form of a token, so the mode alone is what keeps the console closed.
    file.write(QByteArray(64, 'a') + '\n');
    file.close();
    // Read and write for the owner (6), nothing for the group (0) and read for others (4): the
    // 0604 of the expected record.
    QVERIFY(file.setPermissions(
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
    QCOMPARE(startConsole(loose), quint16(0));
    QVERIFY(loose.hasLogged("Error: Console not started: Console token file " + file.fileName()
        + " has mode 0604, not 0600"));
}

void tst_Console::passwordFileReplacesTheToken()
{
    ServiceProcess guarded;
    QDir().mkpath(guarded.directory());
    QFile file(guarded.directory() + "/console.password");
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The line end is not part of the password: the login below succeeds without it.
    file.write("correct horse battery staple\n");
    file.close();
    QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const quint16 guardedPort = startConsole(guarded, "consolePasswordFile=console.password\n");
    QVERIFY(guardedPort != 0);
    // No token is made when a password is asked instead.
    QVERIFY(!QFile::exists(guarded.directory() + "/console.token"));
    // The beginning of the right password is refused, so it must match as a whole.
    QCOMPARE(
        request(guardedPort, "POST", "/api/login", {}, "{\"password\":\"correct horse\"}").status,
        401);
    QCOMPARE(request(guardedPort, "POST", "/api/login", {},
                 "{\"password\":\"correct horse battery staple\"}")
                 .status,
        200);
    // The service has to be stopped before it is started again below on the same directory with
    // the changed file.
    QCOMPARE(guarded.terminate(), 0);

    // A password others may read keeps the console closed.
    QVERIFY(file.setPermissions(
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
    // The password is still the right one; only its file's mode has changed, from 0600 to 0640.
    QCOMPARE(startConsole(guarded, "consolePasswordFile=console.password\n"), quint16(0));
    QVERIFY(guarded.hasLogged("Error: Console not started: Console password file " + file.fileName()
        + " has mode 0640, not 0600"));
}

void tst_Console::noConsoleWithoutPort()
{
    ServiceProcess plain;
    // Leaves out the consolePort line that startConsole() adds, which is what turns the console
    // on.
    plain.configure();
    QVERIFY(plain.start());
    QVERIFY(!plain.hasLogged("Console"));
    QVERIFY(!QFile::exists(plain.directory() + "/console.token"));
    QProcess status;
    status.setProcessEnvironment(plain.process.processEnvironment());
    status.start(TAVELLE_BINARY, { "--status", "--json" });
    QVERIFY(status.waitForFinished(20000));
    const QJsonObject report = QJsonDocument::fromJson(status.readAllStandardOutput()).object();
    // Shows that the report was read and lists listeners; without this, a failed report would pass
    // the check for the missing console too.
    QVERIFY(report.value("listeners").toObject().contains("radio"));
    QVERIFY(!report.value("listeners").toObject().contains("console"));
}

void tst_Console::cleanupTestCase()
{
    // Runs after the last case, so a service that broke down or could not stop properly after all
    // of them is noticed here.
    QCOMPARE(service.terminate(), 0);
}

QTEST_MAIN(tst_Console)
#include "tst_console.moc"
