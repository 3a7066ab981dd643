/*
 * Drives one service through its life on the event loop. run() queues begin(), which takes the
 * lock, opens the control socket, starts the service and reports READY; from then on signals,
 * control requests and two timers call in. The flags started and stopping gate those calls, so
 * that pause, resume, reload, commands, queries and backups reach the service only between its
 * start and its stop. Both terminate() and fail() go through stopService() before they end the
 * loop, and run() calls it once more after the loop.
 */
#include "qtservice/ServiceRunner.h"

#include "qtservice/ControlRequest.h"
#include "qtservice/EventLog.h"
#include "qtservice/PrivateDirectory.h"
#include "qtservice/QtService.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <time.h>

namespace {

// The longest a changed status normally waits; reload, pause and resume call pollStatus()
// themselves and do not wait for the timer.
constexpr int StatusPollMs = 2000;

QString monotonicMicroseconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return QString::number(qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
}

} // namespace

ServiceRunner::ServiceRunner(
    QtServiceBase *service, const QString &controlPath, const QString &lockPath, bool foreground)
    : service(service),
      controlPath(controlPath),
      lockPath(lockPath),
      foreground(foreground),
      notifier(qgetenv("NOTIFY_SOCKET"))
{
    // These two need no queued connection: SignalWatcher emits them from its socket notifier,
    // already on the event loop, and no request waits for an answer.
    connect(&signalWatcher, &SignalWatcher::terminateRequested, this, &ServiceRunner::terminate);
    connect(&signalWatcher, &SignalWatcher::reloadRequested, this, &ServiceRunner::reload);
    // Queued, so that each request's connection has its answer before the work starts.
    connect(&control, &ControlServer::terminateRequested, this, &ServiceRunner::terminate,
        Qt::QueuedConnection);
    connect(&control, &ControlServer::pauseRequested, this, &ServiceRunner::pause,
        Qt::QueuedConnection);
    connect(&control, &ControlServer::resumeRequested, this, &ServiceRunner::resume,
        Qt::QueuedConnection);
    connect(&control, &ControlServer::commandRequested, this, &ServiceRunner::processCommand,
        Qt::QueuedConnection);
    connect(&control, &ControlServer::backupRequested, this, &ServiceRunner::backup,
        Qt::QueuedConnection);

    control.setReporter([this] { return report(); });
    // Before the start has finished the service is not asked for metrics and the answer is empty.
    // Here this->service names the member, since the constructor's parameter of the same name
    // hides it.
    control.setMetrics(
        [this] { return started ? this->service->metricsExposition() : QByteArray(); });
    control.setQueries([this](const ControlRequest &request) { return query(request); });
    control.setCommandFilter([service](int code) { return service->acceptsCommand(code); });
    // Uptime counts from the runner's construction, so it includes the time the start itself
    // takes.
    uptime.start();

    statusTimer.setInterval(StatusPollMs);
    connect(&statusTimer, &QTimer::timeout, this, &ServiceRunner::pollStatus);
    // The keep-alive comes from the event loop itself, so a loop that stalls misses it.
    watchdogTimer.setInterval(ServiceNotifier::watchdogInterval(
        qgetenv("WATCHDOG_USEC"), qgetenv("WATCHDOG_PID"), QCoreApplication::applicationPid()));
    connect(&watchdogTimer, &QTimer::timeout, this, [this] {
        notifier.send(ServiceNotifier::encode({ { "WATCHDOG", "1" } }));
    });
}

int ServiceRunner::run()
{
    // begin() has to run inside the loop: the exit(1) in fail() has no effect on a loop that has
    // not been entered yet.
    QTimer::singleShot(0, this, &ServiceRunner::begin);
    const int code = service->executeApplication();
    // Covers a loop that ended without terminate() or fail(); after either of them the stopping
    // flag makes this call do nothing.
    stopService();
    return code;
}

void ServiceRunner::begin()
{
    // A stop request can arrive before this first turn; the service is then never started. The
    // lock comes before the control socket and start(), so a process that loses it touches
    // neither.
    if (stopping || !lockDataDirectory())
        return;
    if (!controlPath.isEmpty()) {
        PrivateDirectory::create(QFileInfo(controlPath).path());
        control.listen(controlPath, service->serviceName());
    }
    service->start();
    // Set before the failure check, so that fail() finds a started service and stopService() calls
    // its stop() to undo what a partial start has set up.
    started = true;
    if (const QString failure = service->startFailure(); !failure.isEmpty() && !foreground) {
        fail(QStringLiteral("Start failed, the process ends: %1").arg(failure));
        return;
    }
    // Remembered as already sent, so the first poll does not repeat the status that goes out with
    // READY.
    lastStatus = service->serviceStatus();
    QList<ServiceNotifier::Assignment> assignments = { { "READY", "1" } };
    if (!lastStatus.isEmpty())
        assignments.append({ "STATUS", lastStatus });
    notifier.send(ServiceNotifier::encode(assignments));
    if (notifier.isActive())
        statusTimer.start();
    // An interval of 0 means the watchdog is off. Started with it, the timer would fire on every
    // turn of the loop.
    if (notifier.isActive() && watchdogTimer.interval() > 0)
        watchdogTimer.start();
}

void ServiceRunner::terminate()
{
    // The service is stopped while the loop still exists; quit() then lets run() return.
    stopService();
    QCoreApplication::quit();
}

void ServiceRunner::reload()
{
    if (!started || stopping)
        return;
    // The manager takes the service as reloading from this message until the READY below, so both
    // must be sent, in this order, around the reload. The time stamp is taken before the reload
    // begins.
    notifier.send(ServiceNotifier::encode(
        { { "RELOADING", "1" }, { "MONOTONIC_USEC", monotonicMicroseconds() } }));
    service->reloadConfiguration();
    notifier.send(ServiceNotifier::encode({ { "READY", "1" } }));
    pollStatus();
}

void ServiceRunner::pollStatus()
{
    const QString status = service->serviceStatus();
    if (status == lastStatus)
        return;
    // Kept even when the notifier is inactive and send() drops the message, so a status is
    // compared only with the one before it.
    lastStatus = status;
    notifier.send(ServiceNotifier::encode({ { "STATUS", status } }));
}

void ServiceRunner::pause()
{
    if (started && !stopping) {
        service->pause();
        pollStatus();
    }
}

void ServiceRunner::resume()
{
    if (started && !stopping) {
        service->resume();
        pollStatus();
    }
}

QByteArray ServiceRunner::report() const
{
    QJsonObject report = started ? service->statusReport() : QJsonObject();
    // In the foreground a start that could not do all of its job runs on: what it lacks makes
    // the state degraded, so that a check of the status does not take it for a healthy one.
    QJsonArray problems;
    // Asked only after the start; until then the report holds just an empty problem list, the
    // process id and the uptime.
    if (const QString problem = started ? service->startFailure() : QString(); !problem.isEmpty())
        problems.append(problem);
    report.insert(QStringLiteral("problems"), problems);
    // Only "running" turns into "degraded"; another state, or a report without one, is left as the
    // service gave it.
    if (!problems.isEmpty() && report.value(QStringLiteral("state")) == QStringLiteral("running"))
        report.insert(QStringLiteral("state"), QStringLiteral("degraded"));
    report.insert(QStringLiteral("pid"), QCoreApplication::applicationPid());
    // Whole seconds, rounded down: 125999 ms is reported as 125.
    report.insert(QStringLiteral("uptimeSeconds"), uptime.elapsed() / 1000);
    return QJsonDocument(report).toJson(QJsonDocument::Compact);
}

QByteArray ServiceRunner::query(const ControlRequest &request)
{
    // The answer is one line: whatever the service says goes on it without a line break.
    const auto error = [](QString text) {
        return "error " + text.replace(u'\n', u' ').replace(u'\r', u' ').toUtf8();
    };
    if (!started || stopping)
        return error(QStringLiteral("the service is %1")
                         .arg(stopping ? QStringLiteral("stopping") : QStringLiteral("starting")));
    // The check comes before the reload, so a reload request that the service refuses changes
    // nothing.
    if (const QString problem = service->queryProblem(request); !problem.isEmpty())
        return error(problem);
    if (request.kind == ControlRequest::Reload)
        reload();
    const QJsonObject answer = service->answerQuery(request);
    // The service can still refuse here by putting a string under "error"; that becomes an error
    // line instead of an answer. Compact JSON has no line breaks of its own, so the answer stays
    // on one line too.
    if (const QJsonValue refusal = answer.value(QStringLiteral("error")); refusal.isString())
        return error(refusal.toString());
    return "answer " + QJsonDocument(answer).toJson(QJsonDocument::Compact);
}

void ServiceRunner::processCommand(int code)
{
    if (started && !stopping)
        service->processCommand(code);
}

void ServiceRunner::backup(int connection, const QString &path)
{
    // The connection waits for a reply, so the request is refused openly, where a pause or a
    // command at such a time is just dropped.
    if (!started || stopping) {
        ControlServer::refuse(connection, QStringLiteral("the service is stopping"));
        return;
    }
    service->backup(connection, path);
}

bool ServiceRunner::lockDataDirectory()
{
    // Without a lock path there is nothing to hold, and any number of instances may start.
    if (lockPath.isEmpty())
        return true;
    const QString directory = QFileInfo(lockPath).path();
    PrivateDirectory::create(directory);
    // Each outcome but Acquired goes through fail(), in the foreground as well, so the caller only
    // has to return on false.
    switch (lock.acquire(lockPath)) {
    case InstanceLock::Acquired:
        return true;
    case InstanceLock::HeldByAnother:
        // Two processes on one database would each take the other's writes for damage.
        fail(QStringLiteral("Another instance of %1%2 holds the data directory %3; this one "
                            "does not start")
                 .arg(service->serviceName(),
                     lock.holder() ? QStringLiteral(" (process %1)").arg(lock.holder()) : QString(),
                     directory));
        return false;
    case InstanceLock::Failed:
        break;
    }
    // In the foreground too: without the lock, another instance, or a restore, could not tell
    // that this one runs, and would work on the same database beside it.
    fail(QStringLiteral("Start failed, the process ends: The instance lock cannot be taken (%1); "
                        "without it another instance, or a restore, could not tell that this one "
                        "runs")
             .arg(lock.problem()));
    return false;
}

void ServiceRunner::fail(const QString &reason)
{
    EventLog::write(QtServiceBase::Error, reason);
    // Sent before stopService(), so the manager has the reason before it hears STOPPING. When the
    // lock was not obtained the service has not started and no STOPPING follows.
    notifier.send(ServiceNotifier::encode({ { "STATUS", reason } }));
    stopService();
    QCoreApplication::exit(1);
}

void ServiceRunner::stopService()
{
    if (stopping)
        return;
    // Set before stop() is called, so a request or a second stop that comes in meanwhile is turned
    // away by the flag.
    stopping = true;
    statusTimer.stop();
    watchdogTimer.stop();
    if (!started)
        return;
    // Announced before stop(), which may take a while, so the manager knows that the end is
    // intended.
    notifier.send(ServiceNotifier::encode({ { "STOPPING", "1" } }));
    service->stop();
    control.close();
}
