#include "ServiceInstaller.h"

#include "UnitFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>

#include <cstdio>

namespace {

const QString SystemFolder = QStringLiteral("/etc/systemd/system");

void print(const QString &text)
{
    std::fputs(qPrintable(text + u'\n'), stdout);
}

void printError(const QString &text)
{
    std::fputs(qPrintable(text + u'\n'), stderr);
}

} // namespace

ServiceInstaller::ServiceInstaller(const QString &unitName, const QString &unitDirectory)
    : name(unitName),
      directory(unitDirectory.isEmpty() ? SystemFolder : unitDirectory),
      systemFolder(unitDirectory.isEmpty())
{
}

QString ServiceInstaller::unitPath() const
{
    return directory + u'/' + name;
}

bool ServiceInstaller::isInstalled() const
{
    return QFileInfo::exists(unitPath());
}

int ServiceInstaller::install(const UnitFile &unit) const
{
    QSaveFile file(unitPath());
    if (!QDir().mkpath(directory) || !file.open(QIODevice::WriteOnly)
        || file.write(unit.text().toUtf8()) < 0 || !file.commit()) {
        printError(QStringLiteral("Cannot write %1: %2").arg(unitPath(), file.errorString()));
        return 1;
    }
    QFile::setPermissions(
        unitPath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    if (!unit.dataDirectory.isEmpty() && !QDir().mkpath(unit.dataDirectory))
        printError(QStringLiteral("Cannot create the data directory %1").arg(unit.dataDirectory));
    print(QStringLiteral("Installed %1").arg(unitPath()));
    if (!reloadSystemd())
        return 1;
    const QString service = QFileInfo(name).completeBaseName();
    print(QStringLiteral("Start it with: systemctl start %1").arg(service));
    print(QStringLiteral("Start it at every boot with: systemctl enable %1").arg(service));
    return 0;
}

int ServiceInstaller::uninstall() const
{
    if (!isInstalled()) {
        printError(QStringLiteral("Not installed: there is no %1").arg(unitPath()));
        return 1;
    }
    if (!QFile::remove(unitPath())) {
        printError(QStringLiteral("Cannot remove %1").arg(unitPath()));
        return 1;
    }
    print(QStringLiteral("Removed %1").arg(unitPath()));
    return reloadSystemd() ? 0 : 1;
}

bool ServiceInstaller::reloadSystemd() const
{
    if (!systemFolder || !QFileInfo::exists(QStringLiteral("/run/systemd/system")))
        return true;
    if (QProcess::execute(QStringLiteral("systemctl"), { QStringLiteral("daemon-reload") }) != 0) {
        printError(QStringLiteral("systemctl daemon-reload failed"));
        return false;
    }
    return true;
}
