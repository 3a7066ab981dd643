#pragma once

#include "console/ConsoleAccess.h"
#include "console/ConsoleData.h"
#include "http/HttpListener.h"

#include <QAbstractHttpServer>
#include <QHostAddress>
#include <QJsonObject>
#include <QTimer>
#include <QUrlQuery>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace TVL {

class ApplicationManager;
class ConsoleLive;
class ConsoleSockets;
class Registry;

// The web console: pages and their files from the program's resources, a JSON API over the
// registry and the service, and live updates over a WebSocket, all on one port and all behind
// a login (ConsoleAccess). While it lives it keeps the recent changes of each radio, the last
// log records and the rates of the last hour in memory, bounded. Every answer carries the security
// headers of the service's HTTP endpoints, and those of the API are never cached. It asks the
// registry nothing an application could not: a probe again is the application interface's
// rediscovery request.
class ConsoleServer : public QAbstractHttpServer
{
    Q_OBJECT

public:
    static constexpr int MaximumConnections = 64;
    // How often sessions are looked at for having gone idle: a page only listening on its
    // WebSocket is sent to the login within this of its session's end.
    static constexpr int SessionCheckMs = 60 * 1000;

    struct Settings
    {
        QHostAddress address = QHostAddress(QHostAddress::LocalHost);
        quint16 port = 0;
        // TLS when both name files.
        QString certificate;
        QString key;
        // The password file instead of the token, when set.
        QString passwordFile;
        QString dataDirectory;
    };
    // What the service tells and does for the console: the facts of its overview, and
    // pausing and resuming probing.
    struct Service
    {
        ConsoleOverview::Facts facts;
        std::function<void(bool paused)> setProbingPaused;
    };

    // The registry and the manager outlive the server.
    ConsoleServer(Registry &registry, ApplicationManager &applications, Service service);
    ~ConsoleServer() override;

    // Makes or reads the secret, loads the certificate and listens; an empty text, or why the
    // console does not run (each reason logged as an Error).
    QString start(const Settings &settings);
    quint16 port() const;

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    struct Response
    {
        int status = 200;
        QByteArray contentType;
        QByteArray body;
        QList<std::pair<QByteArray, QByteArray>> headers;
    };
    using DataRoute = std::function<Response(const QUrlQuery &query)>;
    static Response json(int status, const QJsonObject &body);
    static Response error(int status, const QString &text);
    void send(const QHttpServerRequest &request, QTcpSocket *socket, const Response &response);
    Response answer(const QHttpServerRequest &request);
    Response login(const QHttpServerRequest &request);
    Response action(const QString &path, const QHttpServerRequest &request,
        const ConsoleAccess::Session &session);
    // A page or a static file from the resources; 404 when there is none of that name.
    static Response resource(const QString &path);
    // The session the request's cookie names, or null.
    const ConsoleAccess::Session *session(const QHttpServerRequest &request);
    // Why a WebSocket upgrade is refused: not /api/live, no session, or an Origin that is not
    // this server; nothing when it may go on.
    std::optional<Response> upgradeRefusal(const QHttpServerRequest &request);
    // The upgrades that went through, to the live side.
    void webSocketConnected();
    // Closes the live WebSockets of the sessions that ended by themselves.
    void closeEndedSessions();
    QSslConfiguration loadTls(const Settings &settings, QString &error) const;

    // The GET routes of the API that answer from the registry, the rings and the service.
    void addDataRoutes();

    Registry &registry;
    ApplicationManager &applications;
    const Service service;
    ConsoleAccess access;
    ConsoleData data;
    ConsoleSockets *sockets = nullptr;
    std::unique_ptr<HttpListener> listener;
    std::unique_ptr<ConsoleLive> live;
    std::map<QString, DataRoute> dataRoutes;
    QTimer sessionCheck;
};

} // namespace TVL
