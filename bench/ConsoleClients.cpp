/*
 * Plays console pages against the service from one thread: serve() logs each client in, opens its
 * two WebSockets, then runs an event loop whose handlers answer messages and timers with blocking
 * HTTP requests. Sockets, timers and the Page records belong to that thread alone. Other threads
 * see just the atomic counters, through waitReady(), totals() and cpuSeconds(), and end the loop
 * by way of stopping, which the destructor sets before it joins.
 */
#include "ConsoleClients.h"

#include "BenchClock.h"
#include "ConsoleHttp.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QTimer>
#include <QWebSocket>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace Bench {

namespace {

constexpr int RequeryMs = 1000;
constexpr int RequeryCostFactor = 20;
constexpr int HistoryRefreshMs = 5000;

// The first page of the radios table, as the page asks for it.
const std::string FirstPage = "/api/radios?sort=esn&order=asc&offset=0&limit=50";

} // namespace

// The thread is the last member declared, so the token and the counters exist before serve() uses
// them.
ConsoleClients::ConsoleClients(uint16_t port, std::string token, int clients)
    : port(port), token(std::move(token)), clients(clients), thread([this] { serve(); })
{
}

// serve() looks at stopping only from a timer in its loop, so the join also waits for logins and
// requests under way.
ConsoleClients::~ConsoleClients()
{
    stopping = true;
    thread.join();
}

bool ConsoleClients::waitReady(double timeoutSeconds) const
{
    const int64_t deadline = nowNs() + int64_t(timeoutSeconds * NsPerSecond);
    // Every client has two pages, and each adds one to ready at its first update: 3 clients need
    // 6. A refused login leaves the sum short, so the wait runs to its time-out.
    while (ready.load() < 2 * clients) {
        if (nowNs() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The counters are read one after another while the thread may still add to them, so they need not
// belong to one moment.
ConsoleClients::Totals ConsoleClients::totals() const
{
    return { connected.load(), updates.load(), resyncs.load(), rows.load(), queries.load(),
        failedQueries.load() };
}

void ConsoleClients::serve()
{
    QEventLoop loop;
    const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(port);
    QJsonArray watched;
    // The index fills the last eight hex digits: radio 10 is be4ec4000000000a.
    for (uint32_t i = 0; i < WatchedRadios; ++i)
        watched.append(QStringLiteral("be4ec400%1").arg(i, 8, 16, QLatin1Char('0')));
    const QString watch = QString::fromUtf8(QJsonDocument(
        QJsonObject { { QStringLiteral("watch"),
            watched } }).toJson(QJsonDocument::Compact));

    // Handlers keep a plain pointer to their Page; each is allocated on its own so that it stays
    // put as pages grows.
    struct Page
    {
        std::unique_ptr<QWebSocket> socket;
        std::string cookie;
        bool radios = false;
        bool updated = false;
        QByteArray lastCounts;
        int64_t lastQueryStart = 0;
        int64_t lastQueryCost = 0;
    };
    std::vector<std::unique_ptr<Page>> pages;
    // A page's GET, blocking this thread as long as it takes: the pages are the one load here.
    const auto get = [this](Page &page, const std::string &path) {
        const int64_t start = nowNs();
        const ConsoleHttp::Reply reply
            = ConsoleHttp::request(port, "GET", path, "Cookie: " + page.cookie + "\r\n");
        page.lastQueryStart = start;
        page.lastQueryCost = nowNs() - start;
        ++queries;
        if (reply.status != 200)
            ++failedQueries;
    };
    // The interval runs from the start of the last query and is the longer of 1 s and 20 times its
    // cost: after 80 ms it is 1.6 s, after 10 ms still 1 s. Slow answers thus thin out the load.
    const auto requeryDue = [](const Page &page) {
        const int64_t interval = std::max<int64_t>(
            int64_t(RequeryMs) * NsPerMs, RequeryCostFactor * page.lastQueryCost);
        return nowNs() - page.lastQueryStart >= interval;
    };

    for (int client = 0; client < clients; ++client) {
        const std::string cookie = ConsoleHttp::login(port, token);
        if (cookie.empty()) {
            std::fprintf(stderr, "console client %d: the login was refused\n", client);
            continue;
        }
        for (const bool radios : { true, false }) {
            auto page = std::make_unique<Page>();
            page->cookie = cookie;
            page->radios = radios;
            page->socket = std::make_unique<QWebSocket>();
            Page *opened = page.get();
            QObject::connect(page->socket.get(), &QWebSocket::connected, [this, opened, watch] {
                ++connected;
                if (opened->radios)
                    opened->socket->sendTextMessage(watch);
            });
            QObject::connect(page->socket.get(), &QWebSocket::textMessageReceived,
                [this, opened, get, requeryDue](const QString &text) {
                    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
                    const QString type = message.value(QStringLiteral("type")).toString();
                    // A resync counts neither as an update nor towards ready.
                    if (type == QStringLiteral("resync")) {
                        ++resyncs;
                        get(*opened, opened->radios ? FirstPage : "/api/overview");
                        return;
                    }
                    ++updates;
                    if (!opened->updated) {
                        opened->updated = true;
                        ++ready;
                    }
                    rows += uint64_t(message.value(QStringLiteral("radios")).toArray().size());
                    if (!opened->radios)
                        return;
                    const QJsonObject overview
                        = message.value(QStringLiteral("overview")).toObject();
                    const QByteArray counts
                        = QJsonDocument(QJsonArray { overview.value(QStringLiteral("counts")),
                                            overview.value(QStringLiteral("radios")) })
                              .toJson(QJsonDocument::Compact);
                    // lastCounts starts empty, so the first update always differs and only the
                    // interval can hold its query back.
                    if (counts != opened->lastCounts && requeryDue(*opened))
                        get(*opened, FirstPage);
                    opened->lastCounts = counts;
                });
            QNetworkRequest upgrade(QUrl(QStringLiteral("ws://127.0.0.1:%1/api/live").arg(port)));
            upgrade.setRawHeader("Cookie", QByteArray::fromStdString(cookie));
            upgrade.setRawHeader("Origin", origin.toLatin1());
            // open() only begins the connection; the handlers run once loop.exec() does, since the
            // requests here block the thread without handling events.
            page->socket->open(upgrade);
            // What the page loads before it listens.
            get(*page, radios ? FirstPage : "/api/overview");
            if (!radios)
                get(*page, "/api/history");
            pages.push_back(std::move(page));
        }
    }

    QTimer history;
    QObject::connect(&history, &QTimer::timeout, [&pages, get] {
        for (const auto &page : pages)
            if (!page->radios)
                get(*page, "/api/history");
    });
    history.start(HistoryRefreshMs);
    // Stores the thread's CPU time where others can read it and notices stopping within about 50
    // ms, unless a request blocks the loop.
    QTimer watchStop;
    QObject::connect(&watchStop, &QTimer::timeout, [this, &loop] {
        threadCpu = threadCpuSeconds();
        if (stopping)
            loop.quit();
    });
    watchStop.start(50);
    loop.exec();
    for (const auto &page : pages)
        page->socket->close();
    threadCpu = threadCpuSeconds();
}

} // namespace Bench
