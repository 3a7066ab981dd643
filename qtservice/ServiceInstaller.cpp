#include "qtservice/ServiceInstaller.h"

#include "qtservice/PrivateDirectory.h"
#include "qtservice/UnitFile.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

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

struct Account
{
    uid_t uid;
    gid_t gid;
};

// The user and primary group of a named account, or nothing when the system has none by that
// name (or the user database cannot be read, which is as good as none for a service to run as).
std::optional<Account> lookUp(const QString &name)
{
    const QByteArray encoded = name.toLocal8Bit();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size_t(size > 0 ? size : 16384));
    passwd entry {};
    passwd *found = nullptr;
    while (
        ::getpwnam_r(encoded.constData(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!found)
        return std::nullopt;
    return Account { found->pw_uid, found->pw_gid };
}

// Hands path to the account without following a symbolic link, so that a link planted in the
// data directory cannot give the account a file elsewhere.
bool handOver(const QString &path, const Account &account)
{
    return ::fchownat(AT_FDCWD, QFile::encodeName(path).constData(), account.uid, account.gid,
               AT_SYMLINK_NOFOLLOW)
        == 0;
}

// The data directory and what lies directly in it (the database and its journal files, the
// configuration, the control socket), which an earlier run as another user may have made.
bool handOverDataDirectory(const QString &directory, const Account &account)
{
    if (!handOver(directory, account))
        return false;
    QDirIterator entries(
        directory, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (entries.hasNext()) {
        if (!handOver(entries.next(), account))
            return false;
    }
    return true;
}

} // namespace

ServiceInstaller::ServiceInstaller(
    const QString &unitName, const QString &unitDirectory, const QString &packageDirectory)
    : name(unitName),
      directory(unitDirectory.isEmpty() ? SystemFolder : unitDirectory),
      packageDirectory(packageDirectory),
      systemFolder(unitDirectory.isEmpty())
{
}

QString ServiceInstaller::unitPath() const
{
    return directory + u'/' + name;
}

QString ServiceInstaller::installedPath() const
{
    if (QFileInfo::exists(unitPath()))
        return unitPath();
    const QString packaged = packageDirectory + u'/' + name;
    if (!packageDirectory.isEmpty() && QFileInfo::exists(packaged))
        return packaged;
    return QString();
}

int ServiceInstaller::install(const UnitFile &unit) const
{
    std::optional<Account> account;
    if (!unit.account.isEmpty()) {
        account = lookUp(unit.account);
        if (!account) {
            printError(QStringLiteral("There is no account '%1' on this system; create it first "
                                      "(useradd --system %1) or name another")
                           .arg(unit.account));
            return 1;
        }
    }
    QSaveFile file(unitPath());
    if (!QDir().mkpath(directory) || !file.open(QIODevice::WriteOnly)
        || file.write(unit.text().toUtf8()) < 0 || !file.commit()) {
        printError(QStringLiteral("Cannot write %1: %2").arg(unitPath(), file.errorString()));
        return 1;
    }
    QFile::setPermissions(
        unitPath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    print(QStringLiteral("Installed %1").arg(unitPath()));
    if (!unit.dataDirectory.isEmpty()) {
        // Private as the service makes them; the folders made here above the data directory go
        // to the account too, which could not reach the directory through a private folder of
        // root's.
        QStringList made;
        if (!PrivateDirectory::create(unit.dataDirectory, &made)) {
            printError(
                QStringLiteral("Cannot create the data directory %1").arg(unit.dataDirectory));
            return 1;
        }
        made.removeAll(QDir::cleanPath(QFileInfo(unit.dataDirectory).absoluteFilePath()));
        // The service opens its database as the account; a directory left to another user
        // would stop it at its first start.
        if (account && (!std::all_of(made.begin(), made.end(), [&](const QString &folder) {
                return handOver(folder, *account);
            }) || !handOverDataDirectory(unit.dataDirectory, *account))) {
            printError(QStringLiteral("Cannot give the data directory %1 to %2: %3")
                           .arg(unit.dataDirectory, unit.account,
                               QString::fromLocal8Bit(std::strerror(errno))));
            return 1;
        }
    }
    if (!reloadSystemd())
        return 1;
    const QString service = QFileInfo(name).completeBaseName();
    print(QStringLiteral("Start it with: systemctl start %1").arg(service));
    print(QStringLiteral("Start it at every boot with: systemctl enable %1").arg(service));
    return 0;
}

int ServiceInstaller::uninstall() const
{
    const int links = disable();
    if (links < 0)
        return 1;
    const QString installed = installedPath();
    if (installed.isEmpty() && links == 0) {
        printError(QStringLiteral("Not installed: there is no %1").arg(unitPath()));
        return 1;
    }
    if (installed == unitPath()) {
        if (!QFile::remove(unitPath())) {
            printError(QStringLiteral("Cannot remove %1").arg(unitPath()));
            return 1;
        }
        print(QStringLiteral("Removed %1").arg(unitPath()));
    } else if (!installed.isEmpty()) {
        print(QStringLiteral("%1 belongs to its package and stays until the package is removed")
                  .arg(installed));
    }
    return reloadSystemd() ? 0 : 1;
}

int ServiceInstaller::disable() const
{
    int removed = 0;
    const QStringList folders = QDir(directory).entryList(
        { QStringLiteral("*.wants"), QStringLiteral("*.requires") }, QDir::Dirs | QDir::Hidden);
    for (const QString &folder : folders) {
        const QFileInfo link(directory + u'/' + folder + u'/' + name);
        if (!link.isSymLink())
            continue;
        if (!QFile::remove(link.filePath())) {
            printError(QStringLiteral("Cannot remove %1").arg(link.filePath()));
            return -1;
        }
        print(QStringLiteral("Disabled: removed %1").arg(link.filePath()));
        ++removed;
    }
    return removed;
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
