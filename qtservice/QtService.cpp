/*
 * Forms the public face of a service over a private object, d, which keeps the settings and
 * carries out the command line. The setters only store values that exec() reads when it runs, so
 * they belong before it. Event calls go straight to EventLog and need no service object. The hooks
 * defined here are the answers of a service that overrides none of them: most refuse, with an exit
 * code of 1, an "error" object or a reason.
 */
#include "qtservice/QtService.h"

#include "qtservice/ControlServer.h"

#include "qtservice/EventLog.h"
#include "qtservice/QtServiceBasePrivate.h"

#include <QJsonDocument>

#include <cstdio>

namespace {

QtServiceBase *serviceInstance = nullptr;

} // namespace

// The derived service is not built yet when d receives this, so d's constructor may only keep the
// pointer and must call no hook.
QtServiceBase::QtServiceBase(int argc, char **argv, const QString &name)
    : d(new QtServiceBasePrivate(this, argc, argv, name))
{
    serviceInstance = this;
}

QtServiceBase::~QtServiceBase()
{
    // With A built and then B, destroying A must leave B registered.
    if (serviceInstance == this)
        serviceInstance = nullptr;
    delete d;
}

QString QtServiceBase::serviceName() const
{
    return d->name;
}

QString QtServiceBase::serviceDescription() const
{
    return d->description;
}

void QtServiceBase::setServiceDescription(const QString &description)
{
    d->description = description;
}

void QtServiceBase::setVersionLine(const QString &line)
{
    d->versionLine = line;
}

void QtServiceBase::setControlSocketName(const QString &name)
{
    d->controlSocketName = name;
}

void QtServiceBase::setLockFileName(const QString &name)
{
    d->lockFileName = name;
}

int QtServiceBase::exec()
{
    return d->exec();
}

void QtServiceBase::logMessage(
    const QString &message, MessageType type, int, uint, const QByteArray &)
{
    EventLog::write(type, message);
}

bool QtServiceBase::runsInForeground() const
{
    return d->foreground;
}

QString QtServiceBase::configurationFile() const
{
    return d->configurationFile;
}

int QtServiceBase::checkConfiguration(const QString &)
{
    std::fputs(
        qPrintable(QStringLiteral("%1 has no configuration to check\n").arg(d->name)), stderr);
    return 1;
}

int QtServiceBase::printConsoleToken()
{
    std::fputs(qPrintable(QStringLiteral("%1 has no console\n").arg(d->name)), stderr);
    return 1;
}

// The "error" key marks the answer as a refusal, which the command turns into exit code 1.
QJsonObject QtServiceBase::answerQuery(const ControlRequest &)
{
    return QJsonObject { { QStringLiteral("error"),
        QStringLiteral("%1 answers no such request").arg(d->name) } };
}

QString QtServiceBase::queryProblem(const ControlRequest &) const
{
    // Empty means no objection, so the request goes on to answerQuery(), which refuses it by
    // default.
    return QString();
}

QString QtServiceBase::queryText(const ControlRequest &, const QJsonObject &answer) const
{
    // Indented JSON already ends in a line feed, as the command's output must.
    return QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Indented));
}

void QtServiceBase::backup(int connection, const QString &path)
{
    Q_UNUSED(path);
    ControlServer::refuse(connection, QStringLiteral("this service makes no backups"));
}

QString QtServiceBase::receiveBackup(
    const QString &path, const std::function<int(QString &problem)> &connect)
{
    Q_UNUSED(path);
    Q_UNUSED(connect);
    // A text that is not empty means failure here; connect is never called, so the service is not
    // contacted.
    return QStringLiteral("this service makes no backups");
}

int QtServiceBase::restore(const QString &path, bool dropBadRows)
{
    Q_UNUSED(dropBadRows);
    std::fputs(
        qPrintable(
            QStringLiteral("%1 restores no backups; %2 was not used\n").arg(serviceName(), path)),
        stderr);
    return 1;
}

QtServiceBase *QtServiceBase::instance()
{
    return serviceInstance;
}

void QtServiceBase::writeEvent(MessageType type, const QString &message)
{
    EventLog::write(type, message);
}

void QtServiceBase::flushEvents()
{
    EventLog::flush();
}

void QtServiceBase::setLogSink(LogSink sink)
{
    EventLog::setSink(std::move(sink));
}

QString QtServiceBase::typeName(MessageType type)
{
    switch (type) {
    case Success:
        return QStringLiteral("Success");
    case Error:
        return QStringLiteral("Error");
    case Warning:
        return QStringLiteral("Warning");
    case Information:
        // Information shares the return after the switch, so a value outside the enum gets a word
        // too.
        break;
    }
    return QStringLiteral("Information");
}
