#include "service/ActiveStandby.h"

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace TVL {

ActiveStandby::ActiveStandby(
    std::unique_ptr<Leadership> leadership, ActiveRole::Settings settings, const QString &instance)
    : role(settings), instance(instance), thread(std::move(leadership), Period)
{
    monotonic.start();
    expiry.setInterval(std::chrono::milliseconds(250));
    connect(&expiry, &QTimer::timeout, this, &ActiveStandby::expire);
    // Queued: the thread's signals come from its own thread.
    connect(&thread, &LeadershipThread::taken, this, &ActiveStandby::take, Qt::QueuedConnection);
    connect(&thread, &LeadershipThread::lost, this, &ActiveStandby::lose, Qt::QueuedConnection);
    connect(
        &thread, &LeadershipThread::proved, this, [this] { role.proved(now()); },
        Qt::QueuedConnection);
}

ActiveStandby::~ActiveStandby()
{
    thread.stop();
}

void ActiveStandby::start()
{
    thread.start();
    expiry.start();
}

std::optional<QString> ActiveStandby::stop()
{
    expiry.stop();
    const bool wasActive = role.isActive();
    thread.stop();
    if (!wasActive)
        return std::nullopt;
    return role.handOver();
}

QString ActiveStandby::startOver()
{
    QFile file(QStringLiteral("/proc/self/cmdline"));
    if (!file.open(QIODevice::ReadOnly))
        return file.errorString();
    QList<QByteArray> arguments = file.readAll().split('\0');
    if (!arguments.isEmpty() && arguments.last().isEmpty())
        arguments.removeLast();
    std::vector<char *> argv;
    for (QByteArray &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The program that comes back stands by whatever the store's state: a store away for a
    // moment (its primary failing over) must not end it as it ends a first start.
    ::setenv(StartedOverVariable, "1", 1);
    // Every descriptor the service opens is closed on exec: the sockets, the store's and the
    // lock's connections, the instance lock; standard error stays the log.
    ::execv("/proc/self/exe", argv.data());
    return QString::fromLocal8Bit(std::strerror(errno));
}

void ActiveStandby::take(const QString &predecessor, qint64 ageMilliseconds)
{
    // This instance led last and was started again, not over after a lost lead: a restart,
    // after which nobody can say what happened meanwhile, as at any start.
    if (predecessor == instance && !qEnvironmentVariableIsSet(StartedOverVariable)) {
        role.take(std::nullopt, now());
        Q_EMIT activated(ActiveRole::Load::StartupRules,
            QStringLiteral("Took the lead of the store; the last to lead on it was this instance, "
                           "%1, whose last heartbeat was %2 s ago: it was started again, so the "
                           "start-up rules apply.")
                .arg(instance, QString::number(double(ageMilliseconds) / 1000.0, 'f', 1)));
        return;
    }
    std::optional<Heartbeat> before;
    if (!predecessor.isEmpty())
        before = Heartbeat { predecessor, ageMilliseconds };
    const ActiveRole::Takeover takeover = role.take(before, now());
    Q_EMIT activated(takeover.load, takeover.record);
}

void ActiveStandby::lose(const QString &reason)
{
    if (const std::optional<QString> record = role.lost(reason))
        Q_EMIT steppedDown(*record);
}

void ActiveStandby::expire()
{
    if (const std::optional<QString> record = role.expire(now())) {
        // The thread may still wait for a heartbeat's answer: it lets the lock go when it is
        // back, and tries again only a period later.
        thread.stepDown();
        Q_EMIT steppedDown(*record);
    }
}

} // namespace TVL
