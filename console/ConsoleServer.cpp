/*
 * Serves the console over HTTP or HTTPS: pages, JSON routes, actions and the WebSocket for live
 * updates. start() prepares the login secrets, TLS and the listener, and has to succeed before
 * requests arrive. handleRequest() sends plain requests through answer(), which checks the login,
 * then the CSRF token of a POST, and only then picks a route. Upgrades go through upgradeRefusal()
 * instead and end as clients of the live side. Both ways look up the session by the same cookie,
 * and sessions found to have ended have their live clients closed.
 */
#include "console/ConsoleServer.h"

#include "base/Log.h"
#include "console/ConsoleLive.h"
#include "console/ConsoleOverview.h"
#include "console/ConsoleSockets.h"
#include "console/RadioQuery.h"
#include "console/RadioRow.h"
#include "http/HttpSecurityHeaders.h"
#include "registry/Clock.h"
#include "registry/Registry.h"

#include <QDateTime>
#include <QFile>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpSocket>
#include <QUrl>
#include <QtEndian>

using namespace Qt::StringLiterals;

namespace TVL {

namespace {

const QByteArray JsonType = "application/json; charset=utf-8";
// Read for requests and upgrades, set by login and cleared by logout: the name has to be the same
// in all of them.
const QByteArray SessionCookie = "tvl_session";

// The pages by their paths; each is a file of the console's resources.
const std::map<QString, QString> &pages()
{
    static const std::map<QString, QString> paths {
        { u"/"_s, u"overview.html"_s },
        { u"/radios"_s, u"radios.html"_s },
        { u"/radio"_s, u"radio.html"_s },
        { u"/applications"_s, u"applications.html"_s },
        { u"/log"_s, u"log.html"_s },
        { u"/login"_s, u"login.html"_s },
    };
    return paths;
}

// What may be fetched without a login: the login page and what it needs, its icon included.
bool isPublic(const QString &path, QHttpServerRequest::Method method)
{
    // Login is the one POST let through without a session, since it is what opens one.
    if (method == QHttpServerRequest::Method::Post)
        return path == u"/api/login";
    return method == QHttpServerRequest::Method::Get
        && (path == u"/login" || path == u"/static/console.css" || path == u"/static/login.js"
            || path == u"/static/favicon.svg");
}

// The value of one cookie of the request's Cookie header.
QByteArray cookie(const QByteArray &header, const QByteArray &name)
{
    // From "a=1; tvl_session=ab" the second part is trimmed and yields "ab". The '=' is part of
    // the match, so a cookie whose name merely begins the same is not taken. The first match wins,
    // and no match gives an empty value.
    for (const QByteArray &part : header.split(';')) {
        const QByteArray pair = part.trimmed();
        if (pair.startsWith(name + '='))
            return pair.mid(name.size() + 1);
    }
    return {};
}

// Goes by the ending alone, in lower case; any other name is sent as plain bytes.
QByteArray contentTypeOf(const QString &name)
{
    if (name.endsWith(u".html"))
        return "text/html; charset=utf-8";
    if (name.endsWith(u".css"))
        return "text/css; charset=utf-8";
    if (name.endsWith(u".js"))
        return "text/javascript; charset=utf-8";
    if (name.endsWith(u".png"))
        return "image/png";
    if (name.endsWith(u".svg"))
        return "image/svg+xml";
    return "application/octet-stream";
}

// The JSON object of a request's body; false when it is not one.
bool bodyObject(const QHttpServerRequest &request, QJsonObject &object)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(request.body(), &error);
    object = document.object();
    // An empty or broken body fails on the parse error, and a JSON array on isObject(). In these
    // cases the object handed back is empty, so looking up a field in it finds nothing.
    return error.error == QJsonParseError::NoError && document.isObject();
}

} // namespace

// The data side takes its facts from the member, because the parameter of the same name has been
// moved from by then. The member service therefore has to be declared before data.
ConsoleServer::ConsoleServer(Registry &registry, ApplicationManager &applications, Service service)
    : registry(registry),
      applications(applications),
      service(std::move(service)),
      data(registry, applications, this->service.facts)
{
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this,
        &ConsoleServer::webSocketConnected);
    // Expiring only ends the sessions; closing their WebSocket clients is the second step. The
    // timer does not run until start() has succeeded.
    connect(&sessionCheck, &QTimer::timeout, this, [this] {
        access.expire(this->registry.clockSource().nowMsecs());
        closeEndedSessions();
    });
    addDataRoutes();
}

ConsoleServer::~ConsoleServer()
{
    // The clients before the sockets under them.
    live.reset();
    listener.reset();
}

// Fills the table that answer() searches by exact path. The handlers check no login themselves:
// answer() reaches them only with a session and only for a GET, so a route added here is covered
// as well.
void ConsoleServer::addDataRoutes()
{
    // A body, or a 400 naming the parameter.
    const auto answered = [](const std::optional<QJsonObject> &body, const QString &problem) {
        return body ? json(200, *body) : error(400, problem);
    };
    dataRoutes[u"/api/overview"_s]
        = [this](const QUrlQuery &) { return json(200, data.overview()); };
    dataRoutes[u"/api/history"_s] = [this](const QUrlQuery &) { return json(200, data.rates()); };
    dataRoutes[u"/api/applications"_s]
        = [this](const QUrlQuery &) { return json(200, data.applicationList()); };
    dataRoutes[u"/api/radios"_s] = [this, answered](const QUrlQuery &query) {
        QString problem;
        const std::optional<QJsonObject> page = data.radios(query, problem);
        return answered(page, problem);
    };
    dataRoutes[u"/api/radio"_s] = [this](const QUrlQuery &query) {
        const QString text = query.queryItemValue(u"esn"_s, QUrl::FullyDecoded);
        // Parsed here as well, because data.radio() returns nothing both for a malformed ESN and
        // for an unknown one, and the two are to get 400 and 404.
        if (!RadioRow::parseEsn(text))
            return error(400, u"esn: '%1' is not an ESN of 16 hex digits"_s.arg(text));
        const std::optional<QJsonObject> radio = data.radio(text);
        return radio ? json(200, *radio)
                     : error(404, u"no radio is known by ESN %1"_s.arg(text.toLower()));
    };
    dataRoutes[u"/api/log"_s] = [this, answered](const QUrlQuery &query) {
        QString problem;
        const std::optional<QJsonObject> records = data.log(query, problem);
        return answered(records, problem);
    };
}

// An empty configuration has two meanings that only the error tells apart: with no error the
// settings ask for no TLS, with one the start has to stop. Setting just one of certificate and key
// is an error, so a half-finished setup does not quietly fall back to plain HTTP.
QSslConfiguration ConsoleServer::loadTls(const Settings &settings, QString &error) const
{
    if (settings.certificate.isEmpty() && settings.key.isEmpty())
        return {};
    if (settings.certificate.isEmpty() || settings.key.isEmpty()) {
        error
            = QStringLiteral("Console TLS needs both consoleCertificate and consoleKey; only %1 "
                             "is set")
                  .arg(settings.certificate.isEmpty() ? u"consoleKey"_s : u"consoleCertificate"_s);
        return {};
    }
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(settings.certificate);
    // The first certificate is the server's own; those after it are the chain sent along with it.
    if (chain.isEmpty() || chain.first().isNull()) {
        error = QStringLiteral("Console certificate %1 cannot be read as a PEM certificate")
                    .arg(settings.certificate);
        return {};
    }
    QFile keyFile(settings.key);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("Console key %1 cannot be read: %2")
                    .arg(settings.key, keyFile.errorString());
        return {};
    }
    const QByteArray encoded = keyFile.readAll();
    // QSslKey has to be told the algorithm and gives a null key when it does not fit, so RSA is
    // tried first and EC second.
    QSslKey key(encoded, QSsl::Rsa);
    if (key.isNull())
        key = QSslKey(encoded, QSsl::Ec);
    if (key.isNull()) {
        error = QStringLiteral("Console key %1 cannot be read as an unencrypted PEM RSA or EC "
                               "private key")
                    .arg(settings.key);
        return {};
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(chain);
    tls.setPrivateKey(key);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    // Browsers are not asked for a certificate of their own: clients are told apart by login and
    // session.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    return tls;
}

// Returns an empty string once the console is listening, else the reason it is not. The steps that
// can fail come before the live side and the session timer are created, so a failed start leaves
// neither of them behind.
QString ConsoleServer::start(const Settings &settings)
{
    QString error = access.prepare(settings.dataDirectory, settings.passwordFile);
    QSslConfiguration tls;
    // TLS is not looked at after a failed preparation, so the first error is the one reported.
    if (error.isEmpty())
        tls = loadTls(settings, error);
    if (!error.isEmpty()) {
        logError(QStringLiteral("Console not started: %1").arg(error));
        return error;
    }
    sockets = new ConsoleSockets(tls, this);
    listener = std::make_unique<HttpListener>(u"Console"_s, u"Console connection"_s,
        MaximumConnections, *sockets, [this](int descriptor, const QHostAddress &) -> QObject * {
            return sockets->take(descriptor);
        });
    // Unlike the errors above, this one is only returned and not logged here.
    if (!listener->listen(settings.address, settings.port))
        return QStringLiteral("Console %1 port %2 (TCP) cannot be listened on")
            .arg(settings.address.toString())
            .arg(settings.port);
    bind(sockets);
    // The live side is used without a null check by logout and by new WebSockets, so it has to
    // exist before the event loop delivers the first request.
    live = std::make_unique<ConsoleLive>(
        registry, applications, data.logRecords(), [this] { return data.overview(); });
    // A session can go idle while its page only listens on its WebSocket, which asks nothing of
    // the session: the look for sessions gone idle comes from here too.
    sessionCheck.start(SessionCheckMs);
    logInformation(QStringLiteral("Console: %1://%2:%3/")
                       .arg(sockets->encrypted() ? u"https"_s : u"http"_s,
                           HttpListener::urlHost(settings.address))
                       .arg(listener->port()));
    return {};
}

quint16 ConsoleServer::port() const
{
    // Zero stands for a console that has no listener yet.
    return listener ? listener->port() : 0;
}

ConsoleServer::Response ConsoleServer::json(int status, const QJsonObject &body)
{
    return { status, JsonType, QJsonDocument(body).toJson(QJsonDocument::Compact), {} };
}

ConsoleServer::Response ConsoleServer::error(int status, const QString &text)
{
    return json(status, QJsonObject { { u"error"_s, text } });
}

// Writes one whole response; each answer of the server, refused upgrades included, goes out
// through here and so carries the security headers.
void ConsoleServer::send(
    const QHttpServerRequest &request, QTcpSocket *socket, const Response &response)
{
    QHttpServerResponder responder = makeResponder(request, socket);
    responder.writeStatusLine(QHttpServerResponder::StatusCode(response.status));
    for (const auto &[name, value] : HttpSecurityHeaders::all())
        responder.writeHeader(name, value);
    // API replies carry live data and CSRF tokens, so no cache may keep them. The reply to a login
    // is covered too, its path being under /api/.
    if (request.url().path().startsWith(u"/api/"))
        responder.writeHeader("Cache-Control", "no-store");
    for (const auto &[name, value] : response.headers)
        responder.writeHeader(name, value);
    // A redirect has no body and no type, so this header is left out for it.
    if (!response.contentType.isEmpty())
        responder.writeHeader("Content-Type", response.contentType);
    // Taken from the body itself, so the client knows where the response ends on a connection that
    // stays open.
    responder.writeHeader("Content-Length", QByteArray::number(response.body.size()));
    responder.writeBody(response.body);
}

bool ConsoleServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    // The HTTP server hands a WebSocket upgrade on once this returns true, having written
    // nothing; a refused one comes back through missingHandler, which answers it.
    // (An Upgrade header without "Connection: upgrade" is no upgrade: it is answered as the
    // request it is.)
    if (request.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0
        && request.value("connection").toLower().contains("upgrade"))
        return !upgradeRefusal(request);
    send(request, socket, answer(request));
    return true;
}

void ConsoleServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    // handleRequest() only tested whether there was a refusal, so it is worked out again here to
    // be sent. The 404 is for a request that has none.
    send(request, socket, upgradeRefusal(request).value_or(error(404, u"not found"_s)));
}

// Returns the response that refuses the upgrade, or nothing when it may go ahead. The path is
// checked first, then the session, then the origin, giving 404, 401 or 403.
std::optional<ConsoleServer::Response> ConsoleServer::upgradeRefusal(
    const QHttpServerRequest &request)
{
    if (request.url().path() != u"/api/live")
        return error(404, u"no WebSocket is served there"_s);
    if (!session(request))
        return error(401, u"login required"_s);
    // A page of another site may open a WebSocket with the browser's cookie; only pages of
    // this server may.
    const QByteArray scheme = sockets->encrypted() ? "https://" : "http://";
    if (request.value("origin") != scheme + request.value("host"))
        return error(403, u"the Origin is not this console"_s);
    return std::nullopt;
}

// Returns null without a valid login. The session belongs to access, so the pointer is for use
// within the request and not to be kept.
const ConsoleAccess::Session *ConsoleServer::session(const QHttpServerRequest &request)
{
    const ConsoleAccess::Session *found = access.find(
        cookie(request.value("cookie"), SessionCookie), registry.clockSource().nowMsecs());
    // Looking up a session can show that it has ended, so its live clients are closed right away
    // and need not wait for the timer.
    closeEndedSessions();
    return found;
}

// Taking the ids also empties the list. While there is no live side no client can be open, and the
// ids are just dropped.
void ConsoleServer::closeEndedSessions()
{
    // As a logout does: the pages of a session that has ended go to the login.
    for (const QByteArray &id : access.takeEnded())
        if (live)
            live->endSession(id);
}

// The order of the checks is what protects the routes: public paths, then the session, then the
// CSRF token for a POST, then the method. A new route belongs below the checks it relies on.
ConsoleServer::Response ConsoleServer::answer(const QHttpServerRequest &request)
{
    const QString path = request.url().path();
    const QHttpServerRequest::Method method = request.method();
    const bool get = method == QHttpServerRequest::Method::Get;
    const bool post = method == QHttpServerRequest::Method::Post;
    const bool api = path.startsWith(u"/api/");
    if (isPublic(path, method))
        return post ? login(request) : resource(path);
    const ConsoleAccess::Session *current = session(request);
    if (!current) {
        // A script can act on a 401, while a browser opening a page is better sent to the login.
        if (api)
            return error(401, u"login required"_s);
        Response redirect { 303, {}, {}, {} };
        // Only path and query are kept, so the way back stays on this server: "/radio?esn=00"
        // becomes "/login?next=/radio%3Fesn%3D00". Encoding the '?' and '=' keeps the inner query
        // from mixing with the outer one. Status 303 makes the browser fetch the login with GET
        // whatever the method was.
        const QString next = request.url().toString(QUrl::RemoveScheme | QUrl::RemoveAuthority);
        redirect.headers.emplace_back(
            "Location", "/login?next=" + QUrl::toPercentEncoding(next, "/"));
        return redirect;
    }
    if (post) {
        // The browser adds the cookie to a request by itself, so the cookie does not show that a
        // console page sent it. The token in the header does, as a page has to read it from a
        // reply first.
        if (!ConsoleAccess::csrfMatches(*current, request.value("x-csrf-token")))
            return error(403, u"missing or wrong CSRF token"_s);
        return action(path, request, *current);
    }
    if (!get) {
        // HEAD ends here too; a 405 has to name the allowed methods in Allow.
        Response refusal = error(405, u"only GET and POST are served"_s);
        refusal.headers.emplace_back("Allow", "GET, POST");
        return refusal;
    }
    // A page loaded with an existing cookie has not seen the login's reply, so it gets the token
    // for its POSTs here.
    if (path == u"/api/session")
        return json(200, QJsonObject { { u"csrf"_s, QString::fromLatin1(current->csrf) } });
    if (path == u"/api/live")
        return error(400, u"/api/live is a WebSocket: it needs an upgrade"_s);
    if (const auto route = dataRoutes.find(path); route != dataRoutes.end())
        return route->second(request.query());
    // An unknown API path gets its 404 as JSON, like the other API errors, and not the plain text
    // of resource().
    if (api)
        return error(404, QStringLiteral("%1 is no route of the console").arg(path));
    return resource(path);
}

ConsoleServer::Response ConsoleServer::login(const QHttpServerRequest &request)
{
    QJsonObject body;
    // The field's name follows the kind of secret in use, and the error texts below use the same
    // word.
    const QString field = access.usesPassword() ? u"password"_s : u"token"_s;
    if (!bodyObject(request, body) || !body.value(field).isString())
        return error(400,
            QStringLiteral("the body is to be a JSON object with the %1 as "
                           "\"%1\"")
                .arg(field));
    ConsoleAccess::Session opened;
    const ConsoleAccess::Login outcome = access.login(body.value(field).toString().toUtf8(),
        request.remoteAddress(), registry.clockSource().nowMsecs(), opened);
    // Done for each outcome, before the result is looked at, so that sessions ended during the
    // call do not keep their clients.
    closeEndedSessions();
    switch (outcome) {
    case ConsoleAccess::Login::Limited:
        return error(429, u"too many wrong logins from this address: wait a minute"_s);
    case ConsoleAccess::Login::Wrong:
        return error(401, QStringLiteral("wrong %1").arg(field));
    case ConsoleAccess::Login::Accepted:
        break;
    }
    // The token goes in the body for scripts to read, the session id only in the cookie, which
    // HttpOnly hides from them.
    Response accepted = json(200, QJsonObject { { u"csrf"_s, QString::fromLatin1(opened.csrf) } });
    QByteArray setCookie = SessionCookie + '=' + opened.id + "; HttpOnly; SameSite=Strict; Path=/";
    // Browsers keep Secure cookies for HTTPS, so setting it on plain HTTP could make the login
    // fail to stick.
    if (sockets->encrypted())
        setCookie += "; Secure";
    accepted.headers.emplace_back("Set-Cookie", setCookie);
    return accepted;
}

// Called from answer() after the session and the CSRF token have been checked; neither is checked
// again here.
ConsoleServer::Response ConsoleServer::action(
    const QString &path, const QHttpServerRequest &request, const ConsoleAccess::Session &current)
{
    if (path == u"/api/logout") {
        // The live clients are closed first, while the session that current refers to is still
        // held by access.
        live->endSession(current.id);
        access.logout(current.id);
        Response done = json(200, {});
        // Max-Age=0 makes the browser drop the cookie. The path has to be the one set at login, or
        // the browser would take it for a different cookie.
        done.headers.emplace_back(
            "Set-Cookie", SessionCookie + "=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
        return done;
    }
    QJsonObject body;
    // The result is not acted on at once: each action reports a bad body in its own words, and an
    // unknown path still gets a 404 whatever its body.
    const bool parsed = bodyObject(request, body);
    if (path == u"/api/probing") {
        if (!parsed || !body.value(u"paused").isBool())
            return error(400, u"the body is to be {\"paused\":true} or {\"paused\":false}"_s);
        service.setProbingPaused(body.value(u"paused").toBool());
        // Answers with the state read back from the registry, not with the value asked for.
        return json(200, QJsonObject { { u"paused"_s, registry.probingPaused() } });
    }
    if (path == u"/api/radio/probe") {
        const std::optional<Esn> esn = RadioRow::parseEsn(body.value(u"esn").toString());
        if (!parsed || !esn)
            return error(400, u"the body is to be {\"esn\":\"<16 hex digits>\"}"_s);
        const RadioPointer radio = registry.findRadio(*esn);
        if (!radio)
            return error(404, u"no radio is known by ESN %1"_s.arg(RadioRow::esnText(*esn)));
        registry.rediscoverRadio(*esn, radio->primary.ipAddress);
        // Status 202 says the probe has been asked for; its outcome is not part of this reply.
        return json(202, {});
    }
    return error(404, QStringLiteral("%1 is no action of the console").arg(path));
}

// Maps a path to one file of the built-in resources. Page paths go through the table; for
// "/static/login.js" the 8 characters of "/static/" are cut off, leaving "login.js". Any other
// path leaves the name empty and gets the 404.
ConsoleServer::Response ConsoleServer::resource(const QString &path)
{
    QString name;
    if (const auto page = pages().find(path); page != pages().end())
        name = page->second;
    else if (path.startsWith(u"/static/"))
        name = path.mid(8);
    // A name is one file of the folder: no way up or into another.
    if (name.isEmpty() || name.contains(u'/') || name.startsWith(u'.'))
        return { 404, "text/plain; charset=utf-8", "not found\n", {} };
    QFile file(u":/console/"_s + name);
    if (!file.open(QIODevice::ReadOnly))
        return { 404, "text/plain; charset=utf-8", "not found\n", {} };
    return { 200, contentTypeOf(name), file.readAll(), {} };
}

void ConsoleServer::webSocketConnected()
{
    // One signal may stand for several waiting sockets, so the queue is emptied each time.
    while (std::unique_ptr<QWebSocket> socket = nextPendingWebSocketConnection()) {
        // The address and port name the connection to the socket server, and are read before the
        // socket is moved away below.
        sockets->upgraded(socket->peerAddress(), socket->peerPort());
        // The upgrade was let through with this cookie's session: the client lives as long.
        const QByteArray session = cookie(socket->request().rawHeader("Cookie"), SessionCookie);
        live->add(std::move(socket), session);
    }
}

} // namespace TVL
