#pragma once

#include <QString>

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

private:
    int run(bool foreground);
    // -version and --status: exits 0 when the service runs, 3 when it does not, 4 when that
    // cannot be told.
    int printStatus(bool json) const;
    int install(const ServiceCommandLine &commandLine) const;
    int uninstall() const;
    // Refuses while the service answers on its control socket, else runs the service's hook.
    int restore(const QString &path) const;

    // The control socket's path, or empty when the service has none.
    QString controlPath() const;
    // "<NAME><suffix>", NAME being the service name in capitals: the framework's variables.
    QString variableName(const char *suffix) const;
    // The folder for the unit: $<NAME>_UNIT_DIR, or empty for systemd's own.
    QString unitDirectory() const;
    QString unitName() const;

    QtServiceBase *q;
    // QCoreApplication keeps a reference to the count for its lifetime.
    int argc;
    char **argv;
};
