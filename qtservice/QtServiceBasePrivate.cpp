#include "qtservice/QtServiceBasePrivate.h"

#include "qtservice/ControlRequest.h"
#include "qtservice/EventLog.h"
#include "qtservice/InstanceLock.h"
#include "qtservice/QtService.h"
#include "qtservice/ServiceCommandLine.h"
#include "qtservice/ServiceController.h"
#include "qtservice/ServiceInstaller.h"
#include "qtservice/ServiceRunner.h"
#include "qtservice/UnitFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

// systemd's folder for the units of installed packages (below /usr on a merged /usr).
const QString PackageUnitFolder = QStringLiteral("/usr/lib/systemd/system");

void print(const QString &text)
{
    std::fputs(qPrintable(text + u'\n'), stdout);
}

// "3725 s (1 h 2 min 5 s)", leaving out the larger units that are zero.
QString uptimeText(qint64 seconds)
{
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds);
    QStringList parts;
    if (seconds >= 86400)
        parts.append(QStringLiteral("%1 d").arg(seconds / 86400));
    if (seconds >= 3600)
        parts.append(QStringLiteral("%1 h").arg(seconds / 3600 % 24));
    if (seconds >= 60)
        parts.append(QStringLiteral("%1 min").arg(seconds / 60 % 60));
    parts.append(QStringLiteral("%1 s").arg(seconds % 60));
    return QStringLiteral("%1 s (%2)").arg(seconds).arg(parts.join(u' '));
}

} // namespace

QtServiceBasePrivate::QtServiceBasePrivate(
    QtServiceBase *q, int argc, char **argv, const QString &name)
    : name(name), q(q), argc(argc), argv(argv)
{
}

int QtServiceBasePrivate::exec()
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const ServiceCommandLine commandLine = ServiceCommandLine::parse(arguments);
    // As if the variable were set: every command, the service run included, sees the one root.
    if (!commandLine.dataRoot.isEmpty())
        qputenv(qPrintable(variableName("_DATA_ROOT")),
            QFile::encodeName(QFileInfo(commandLine.dataRoot).absoluteFilePath()));
    if (!commandLine.configFile.isEmpty())
        configurationFile = QFileInfo(commandLine.configFile).absoluteFilePath();
    const QString program
        = argc > 0 ? QFileInfo(QString::fromLocal8Bit(argv[0])).fileName() : name.toLower();

    switch (commandLine.action) {
    case ServiceCommandLine::Help:
        std::fputs(qPrintable(ServiceCommandLine::usage(program)), stdout);
        return 0;
    case ServiceCommandLine::Invalid:
        std::fputs(qPrintable(QStringLiteral("%1: %2\n").arg(program, commandLine.error)), stderr);
        std::fputs(qPrintable(ServiceCommandLine::usage(program)), stderr);
        return 2;
    case ServiceCommandLine::Run:
        return run(false);
    case ServiceCommandLine::Exec:
        return run(true);
    default:
        break;
    }

    q->createApplication(argc, argv);
    const ServiceController controller(name, controlPath());
    switch (commandLine.action) {
    case ServiceCommandLine::Install:
        return install(commandLine);
    case ServiceCommandLine::Uninstall:
        return uninstall();
    case ServiceCommandLine::Terminate:
        return controller.request({ ControlRequest::Terminate });
    case ServiceCommandLine::Pause:
        return controller.request({ ControlRequest::Pause });
    case ServiceCommandLine::Resume:
        return controller.request({ ControlRequest::Resume });
    case ServiceCommandLine::Command:
        return controller.request({ ControlRequest::Command, commandLine.code });
    case ServiceCommandLine::Backup: {
        const QString target = QFileInfo(commandLine.file).absoluteFilePath();
        return controller.backup(target, [&](const ServiceController::BackupConnector &connect) {
            return q->receiveBackup(target, connect);
        });
    }
    case ServiceCommandLine::Restore:
        return restore(QFileInfo(commandLine.file).absoluteFilePath(), commandLine.dropBadRows);
    case ServiceCommandLine::CopyDatabase:
        return q->copyDatabase(commandLine.file, commandLine.target, commandLine.replace);
    case ServiceCommandLine::CheckConfig:
        return q->checkConfiguration(commandLine.file.isEmpty()
                ? QString()
                : QFileInfo(commandLine.file).absoluteFilePath());
    case ServiceCommandLine::Metrics:
        return controller.printMetrics();
    case ServiceCommandLine::ConsoleToken:
        return q->printConsoleToken();
    case ServiceCommandLine::Lookup:
    case ServiceCommandLine::List:
    case ServiceCommandLine::Reload:
        return query(commandLine, program);
    default:
        if (commandLine.gnuVersion) {
            print(versionLine.isEmpty() ? name : versionLine);
            return 0;
        }
        return printStatus(commandLine.json);
    }
}

int QtServiceBasePrivate::run(bool foreground)
{
    this->foreground = foreground;
    EventLog::setDestination(foreground ? EventLog::StandardError : EventLog::serviceDestination(),
        name, qEnvironmentVariable(qPrintable(variableName("_JOURNAL_SOCKET"))));
    q->createApplication(argc, argv);
    const QString directory = q->controlDirectory();
    ServiceRunner runner(q, controlPath(),
        directory.isEmpty() || lockFileName.isEmpty() ? QString() : directory + u'/' + lockFileName,
        foreground);
    return runner.run();
}

int QtServiceBasePrivate::restore(const QString &path, bool dropBadRows) const
{
    const ServiceController controller(name, controlPath());
    const auto refuse = [&](const QString &why) {
        std::fputs(qPrintable(QStringLiteral("%1 %2: stop it (%3 -terminate) before restoring "
                                             "%4; nothing was changed\n")
                                  .arg(name, why, name.toLower(), path)),
            stderr);
        return 1;
    };
    // A running service holds the database open and would go on writing into the file being
    // replaced; while anything answers on the socket, nothing is touched.
    if (controller.isRunning())
        return refuse(QStringLiteral("is running"));
    // The socket can be gone while the service runs (removed by hand, or by a cleaner): the
    // instance lock, which the kernel holds for the process itself, says whether it runs. Held
    // for the whole restore, it also keeps a service from starting on the data directory
    // meanwhile.
    const QString directory = q->controlDirectory();
    InstanceLock lock;
    if (!directory.isEmpty() && !lockFileName.isEmpty()) {
        const QString lockPath = directory + u'/' + lockFileName;
        switch (lock.acquire(lockPath)) {
        case InstanceLock::Acquired:
            break;
        case InstanceLock::HeldByAnother:
            return refuse(lock.holder()
                    ? QStringLiteral("is running (process %1 holds %2)")
                          .arg(lock.holder())
                          .arg(lockPath)
                    : QStringLiteral("is running (another process holds %1)").arg(lockPath));
        case InstanceLock::Failed:
            // Without the lock, nothing tells that the service is stopped.
            std::fputs(qPrintable(QStringLiteral("Cannot restore %1: the instance lock cannot be "
                                                 "taken (%2); nothing was changed\n")
                                      .arg(path, lock.problem())),
                stderr);
            return 1;
        }
    }
    return q->restore(path, dropBadRows);
}

int QtServiceBasePrivate::printStatus(bool json) const
{
    const ServiceController controller(name, controlPath());
    const ServiceInstaller installer = this->installer();
    const ServiceController::Status status = controller.query();
    const QString installed = installer.installedPath();
    const bool running = status.state == ServiceController::Status::Running;
    // What the running service could not do since its start: a listener not bound, a data
    // directory refused.
    const QJsonArray problems = status.report.value(u"problems"_s).toArray();
    // A standby runs and is sound, but answers nobody: a floating address that follows exit 0
    // must not come to it.
    const bool standby = running && status.report.value(u"state"_s) == u"standby"_s;
    // The LSB's status codes: 0 running, 1 running without all of its job done, 3 not
    // running, 4 unknown; and of the range the LSB leaves to programs, 150 standing by.
    const int code = standby                                    ? StandbyStatus
        : running                                               ? (problems.isEmpty() ? 0 : 1)
        : status.state == ServiceController::Status::NotRunning ? 3
                                                                : 4;

    if (json) {
        QJsonObject report = status.report;
        report.insert(u"service"_s, name);
        report.insert(u"version"_s, versionLine);
        report.insert(u"running"_s, running);
        report.insert(u"controlSocket"_s, controlPath());
        if (!running)
            report.insert(u"problem"_s, status.problem);
        report.insert(u"unit"_s,
            QJsonObject { { u"installed"_s, !installed.isEmpty() },
                { u"path"_s, installed.isEmpty() ? installer.unitPath() : installed } });
        std::fputs(QJsonDocument(report).toJson(QJsonDocument::Indented).constData(), stdout);
        return code;
    }

    print(QStringLiteral("Service: %1").arg(name));
    if (!versionLine.isEmpty())
        print(QStringLiteral("Version: %1").arg(versionLine));
    switch (status.state) {
    case ServiceController::Status::Running:
        // A paused service runs, and its state line says both.
        print(QStringLiteral("Status: %1 (process %2)")
                  .arg(!problems.isEmpty()                                 ? u"degraded"_s
                          : standby                                        ? u"standby"_s
                          : status.report.value(u"state"_s) == u"paused"_s ? u"running, paused"_s
                                                                           : u"running"_s)
                  .arg(status.report.value(u"pid"_s).toInteger()));
        for (const QJsonValue &problem : problems)
            print(QStringLiteral("Problem: %1").arg(problem.toString()));
        break;
    case ServiceController::Status::NotRunning:
        print(QStringLiteral("Status: not running (%1)").arg(status.problem));
        break;
    case ServiceController::Status::Unknown:
        print(QStringLiteral("Status: unknown (%1)").arg(status.problem));
        break;
    }
    if (installed.isEmpty())
        print(QStringLiteral("Unit: not installed (%1)").arg(installer.unitPath()));
    else
        print(QStringLiteral("Unit: installed (%1)").arg(installed));
    if (running) {
        print(QStringLiteral("Uptime: %1")
                  .arg(uptimeText(status.report.value(u"uptimeSeconds"_s).toInteger())));
        std::fputs(qPrintable(q->statusText(status.report)), stdout);
    }
    return code;
}

int QtServiceBasePrivate::query(const ServiceCommandLine &commandLine, const QString &program) const
{
    ControlRequest request;
    request.kind = commandLine.action == ServiceCommandLine::Lookup ? ControlRequest::Lookup
        : commandLine.action == ServiceCommandLine::List            ? ControlRequest::List
                                                                    : ControlRequest::Reload;
    request.key = commandLine.key;
    request.state = commandLine.state;
    if (commandLine.limit > 0)
        request.limit = commandLine.limit;
    // What the service would not understand is a usage error, told without asking it.
    QString problem = request.argumentProblem();
    if (problem.isEmpty())
        problem = q->queryProblem(request);
    if (!problem.isEmpty()) {
        std::fputs(qPrintable(QStringLiteral("%1: %2\n").arg(program, problem)), stderr);
        return 2;
    }
    const ServiceController controller(name, controlPath());
    return controller.ask(request, commandLine.json,
        [&](const QJsonObject &answer) { return q->queryText(request, answer); });
}

int QtServiceBasePrivate::install(const ServiceCommandLine &commandLine) const
{
    UnitFile unit;
    unit.description = unitDescription();
    unit.documentation = QStringLiteral("man:%1(8)").arg(name.toLower());
    unit.executable = QCoreApplication::applicationFilePath();
    unit.account = commandLine.account;
    unit.dataRootVariable = variableName("_DATA_ROOT");
    const QString dataRoot = qEnvironmentVariable(qPrintable(unit.dataRootVariable));
    // The unit's processes start in "/", so a relative root is made absolute here.
    if (!dataRoot.isEmpty())
        unit.dataRoot = QFileInfo(dataRoot).absoluteFilePath();
    if (const QString directory = q->controlDirectory(); !directory.isEmpty())
        unit.dataDirectory = QFileInfo(directory).absoluteFilePath();

    const int code = installer().install(unit);
    if (commandLine.passwordGiven)
        print(QStringLiteral("The password was ignored: a systemd service needs none."));
    return code;
}

int QtServiceBasePrivate::uninstall() const
{
    const ServiceController controller(name, controlPath());
    if (controller.isRunning()) {
        const int code = controller.request({ ControlRequest::Terminate });
        if (code != 0)
            return code;
    }
    return installer().uninstall();
}

QString QtServiceBasePrivate::controlPath() const
{
    const QString directory = q->controlDirectory();
    return directory.isEmpty() || controlSocketName.isEmpty()
        ? QString()
        : directory + u'/' + controlSocketName;
}

QString QtServiceBasePrivate::variableName(const char *suffix) const
{
    return name.toUpper() + QLatin1StringView(suffix);
}

QString QtServiceBasePrivate::unitDirectory() const
{
    return qEnvironmentVariable(qPrintable(variableName("_UNIT_DIR")));
}

ServiceInstaller QtServiceBasePrivate::installer() const
{
    const QString localFolder = unitDirectory();
    QString packageFolder = qEnvironmentVariable(qPrintable(variableName("_PACKAGE_UNIT_DIR")));
    // A folder given for the local unit stands for systemd's, so the machine's own package
    // unit is seen only beside systemd's own folder.
    if (packageFolder.isEmpty() && localFolder.isEmpty())
        packageFolder = PackageUnitFolder;
    return ServiceInstaller(unitName(), localFolder, packageFolder);
}

QString QtServiceBasePrivate::unitDescription() const
{
    if (description.isEmpty())
        return name;
    // A description that runs its version line straight into its text ("... Build 27Maintains
    // ...") is read by systemd in every "Started ..." line; there it becomes one sentence, the
    // version line its subject.
    if (versionLine.isEmpty() || !description.startsWith(versionLine)
        || description.size() == versionLine.size())
        return description;
    QString rest = description.mid(versionLine.size()).trimmed();
    if (rest.size() > 1 && rest.at(0).isUpper() && rest.at(1).isLower())
        rest[0] = rest.at(0).toLower();
    return versionLine + u' ' + rest;
}

QString QtServiceBasePrivate::unitName() const
{
    return name.toLower() + QStringLiteral(".service");
}
