#pragma once

#include <QString>

#include "qtservice/ServiceInstaller.h"

class QtServiceBase;
struct ServiceCommandLine;

// The service object's framework state and the command line's dispatch: each option to its
// work, the service run itself to ServiceRunner.
class QtServiceBasePrivate
{
public:
    QtServiceBasePrivate(QtServiceBase *q, int argc, char **argv, const QString &name);

    int exec();

    QString name;
    QString description;
    QString versionLine;
    QString controlSocketName;
    QString lockFileName;
    bool foreground = false;
    // --config, absolute; empty when not given.
    QString configurationFile;

private:
    int run(bool foreground);
    // -version and --status: exits 0 when the service runs, 1 when it runs without all of its
    // job done, StandbyStatus when it stands by for another instance, 3 when it does not run, 4
    // when that cannot be told.
    int printStatus(bool json) const;
    static constexpr int StandbyStatus = 150;
    // --lookup, --list and --reload: the request checked, sent and its answer printed.
    int query(const ServiceCommandLine &commandLine, const QString &program) const;
    int install(const ServiceCommandLine &commandLine) const;
    int uninstall() const;
    // Refuses while the service answers on its control socket or holds the instance lock, else
    // runs the service's hook with the lock held.
    int restore(const QString &path, bool dropBadRows) const;

    // The control socket's path, or empty when the service has none.
    QString controlPath() const;
    // "<NAME><suffix>", NAME being the service name in capitals: the framework's variables.
    QString variableName(const char *suffix) const;
    // The folder for the unit: $<NAME>_UNIT_DIR, or empty for systemd's own.
    QString unitDirectory() const;
    QString unitName() const;
    // The installer for the unit: the local folder as above; the package's folder from
    // $<NAME>_PACKAGE_UNIT_DIR, else systemd's (/usr/lib/systemd/system) when the local
    // folder is systemd's too.
    ServiceInstaller installer() const;
    // The unit's Description=: the description, its version line and its text made one sentence.
    QString unitDescription() const;

    QtServiceBase *q;
    // QCoreApplication keeps a reference to the count for its lifetime.
    int argc;
    char **argv;
};
